/*
 * Runs downloads against a local HTTPS server and checks the result, the requests the server saw
 * and what is left on disk. The server calls handler_ for each request, so a test sets its answer
 * by assigning handler_ and then calls Fetch, which downloads into dir_ as spec_ describes and
 * records progress in ticks_. A partial file left by one attempt changes the next, so the case
 * tables that reach the server clear the folder first or check that it ends empty. The last test
 * covers the free function Download, which is given no spec.
 */
#include "internal/vision/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "internal/base/test_dir.h"
#include "internal/vision/pack.h"
#include "internal/vision/testing/https_server.h"
#include "internal/vision/testing/pack_builder.h"

namespace vellora::vision {
namespace {

namespace fs = std::filesystem;
using testing::Plain;
using testing::Request;
using testing::Response;

class DownloadTest : public ::testing::Test {
 protected:
  // The lambda looks up handler_ at each request, so a test can replace the handler while the
  // server keeps running.
  DownloadTest() : server_([this](const Request& r) { return handler_(r); }) {
    // The letters repeat every 26 bytes in a mixed order (a, p, e, ...), so a body joined at
    // offset 1000 with bytes from offset 0 would not match the digest.
    for (int i = 0; i < 5000; ++i) archive_ += char('a' + (i * 7919) % 26);
    spec_ = {"pack.zip", testing::Sha256Hex(archive_), int64_t(archive_.size()), 1000};
    options_.ca_file = server_.ca_file();
    options_.timeout = std::chrono::seconds(30);
    dir_ = tmp_ / "downloads";
  }

  Result<std::string> Fetch(const std::string& path = "/files/pack.zip") {
    return spec_.Download(Context(), server_.Url(path), dir_, ticks_fn_, options_);
  }

  // The answer of a server that honours ranges.
  Response Honest(const Request& r) {
    std::string range = r.Header("range");
    if (range.empty()) return Plain(200, archive_);
    // Skips the six characters of "bytes=", and stoul stops at the dash: "bytes=1000-" gives 1000.
    // The end 4999 and total 5000 below are fixed to the fixture's archive size.
    size_t from = std::stoul(range.substr(6));
    return Plain(206, archive_.substr(from),
                 {"Content-Range: bytes " + std::to_string(from) + "-4999/5000"});
  }

  // Plants a saved download as an earlier attempt would have left it; the folder has to exist
  // before the stream can create the file.
  void WritePartial(const std::string& bytes) {
    fs::create_directories(dir_);
    std::ofstream(spec_.PartialPath(dir_), std::ios::binary) << bytes;
  }

  TestDir tmp_;
  std::string dir_;
  std::string archive_;
  DownloadSpec spec_;
  // Declared before server_, so it is constructed first and destroyed last: the server does not
  // outlive the function it calls.
  std::function<Response(const Request&)> handler_ = [this](const Request& r) { return Honest(r); };
  testing::HttpsServer server_;
  HttpsClient::Options options_;
  std::vector<std::pair<int64_t, int64_t>> ticks_;
  ByteProgress ticks_fn_ = [this](int64_t n, int64_t total) { ticks_.push_back({n, total}); };
};

TEST_F(DownloadTest, AnInterruptedDownloadResumesFromItsLength) {
  handler_ = [this](const Request& r) {
    Response cut = Honest(r);
    cut.send_body_bytes = 1000;  // the connection drops after 1000 bytes
    return cut;
  };
  auto first = Fetch();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "unexpected EOF");
  // Progress takes this number from the file's length, which shows that the bytes of the failed
  // transfer were kept.
  EXPECT_EQ(spec_.Progress(dir_)->received, 1000);

  handler_ = [this](const Request& r) { return Honest(r); };
  ticks_.clear();
  auto second = Fetch();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(ReadFileForTest(*second), archive_);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("range"), "");
  EXPECT_EQ(requests[0].Header("accept-encoding"), "identity");
  EXPECT_EQ(requests[1].Header("range"), "bytes=1000-");
  ASSERT_FALSE(ticks_.empty());
  // The first tick comes from Download itself, before any request, and reports the saved 1000
  // bytes. The last comes from the write that completes the file.
  EXPECT_EQ(ticks_.front(), std::make_pair(int64_t(1000), int64_t(5000)));
  EXPECT_EQ(ticks_.back(), std::make_pair(int64_t(5000), int64_t(5000)));
}

TEST_F(DownloadTest, ServerAnswersAreCheckedAndThePartialFileKeptOrDropped) {
  struct Case {
    const char* name;
    std::string partial;
    std::function<Response(const Request&)> answer;
    const char* message;    // nullptr: success
    // -1 stands for no file at the end, which also covers answers refused before the file was
    // created.
    int64_t partial_after;  // -1: deleted
  } cases[] = {
      {"wrong content range", archive_.substr(0, 1000),
       [&](const Request&) {
         return Plain(206, archive_.substr(1000), {"Content-Range: bytes 1000-4999/5001"});
       },
       "model server returned an unexpected byte range", 1000},
      {"206 without a range request", "",
       [&](const Request&) { return Plain(206, archive_, {"Content-Range: bytes 0-4999/5000"}); },
       "model server returned an unexpected byte range", -1},
      {"200 to a range request restarts", "garbage!",
       [&](const Request&) { return Plain(200, archive_); }, nullptr, 5000},
      {"gzip", "", [&](const Request&) { return Plain(200, archive_, {"Content-Encoding: gzip"}); },
       "model server did not return the requested byte representation", -1},
      {"wrong stated length", "",
       [&](const Request&) { return Plain(200, archive_.substr(0, 4000)); },
       "model download size does not match the release", -1},
      {"more than announced", "",
       [&](const Request&) { return Plain(200, archive_ + "extra", {}, /*with_length=*/false); },
       "model server exceeded the advertised size", -1},
      {"missing", "", [&](const Request&) { return Plain(404, "no"); },
       "model download unavailable (HTTP 404)", -1},
      {"wrong content", "", [&](const Request&) { return Plain(200, std::string(5000, 'x')); },
       "model archive did not match its release checksum; download it again", -1},
  };
  for (const Case& c : cases) {
    // Without this, the complete file left by the restart case would be verified in the cases
    // after it, and their answers would not be requested at all.
    fs::remove_all(dir_);
    if (!c.partial.empty()) WritePartial(c.partial);
    handler_ = c.answer;
    auto result = Fetch();
    // A null message marks the one case that must succeed: its 8 saved bytes are truncated away by
    // the 200 answer, leaving 5000 bytes and not 5008.
    if (c.message) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.message) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    }
    std::string partial = spec_.PartialPath(dir_);
    if (c.partial_after < 0) {
      EXPECT_FALSE(fs::exists(partial)) << c.name;
    } else {
      EXPECT_EQ(int64_t(fs::file_size(partial)), c.partial_after) << c.name;
    }
  }
}

TEST_F(DownloadTest, ACompletePartialFileIsOnlyVerified) {
  WritePartial(archive_);
  auto done = Fetch();
  ASSERT_TRUE(done) << done.error().message();
  // A partial file of full length skips the transfer, so success here comes from hashing the file
  // on disk.
  EXPECT_TRUE(server_.requests().empty());

  // A corrupt complete file is deleted, so the next attempt starts over.
  WritePartial(std::string(5000, 'z'));
  // The length is right and the letters are wrong, so this fails at the digest and not at the size
  // check in Progress.
  auto corrupt = Fetch();
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().message(),
            "model archive did not match its release checksum; download it again");
  EXPECT_FALSE(fs::exists(spec_.PartialPath(dir_)));
  ASSERT_TRUE(Fetch());
  // No Range header proves that the corrupt file was gone before this request was built.
  EXPECT_EQ(server_.requests().back().Header("range"), "");
}

TEST_F(DownloadTest, UrlsAreCheckedBeforeAnyRequest) {
  // Each URL breaks one rule: file name, fragment, scheme, user information, and finally being a
  // URL at all. The spec itself is valid, so the refusal comes from the URL.
  for (std::string url :
       {server_.Url("/files/other.zip"), server_.Url("/files/pack.zip#part"),
        "http://127.0.0.1:" + std::to_string(server_.port()) + "/files/pack.zip",
        "https://user:pw@127.0.0.1:" + std::to_string(server_.port()) + "/files/pack.zip",
        std::string("not a url")}) {
    auto result = spec_.Download(Context(), url, dir_, nullptr, options_);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error().message(), "invalid model download URL") << url;
  }
  EXPECT_TRUE(server_.requests().empty());
  // The query is not part of the path, so the last path element is still "pack.zip".
  EXPECT_TRUE(spec_.Matches("https://example.org/a/b/pack.zip?x=1"));
}

TEST_F(DownloadTest, RedirectsStayOnTheSameHostOverHttps) {
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::string location;
    bool follows;
  } cases[] = {
      {"/files/pack.zip", true},
      {"https://127.0.0.1:" + port + "/files/pack.zip", true},
      {"https://localhost:" + port + "/files/pack.zip", false},
      {"http://127.0.0.1:" + port + "/files/pack.zip", false},
      {"https://u@127.0.0.1:" + port + "/files/pack.zip", false},
      {"/hop/1", false},  // a chain of five redirects
  };
  for (const Case& c : cases) {
    // A finished file from an earlier case would be accepted without a request, and the redirect
    // would go untested.
    fs::remove_all(dir_);
    handler_ = [&](const Request& r) {
      // The starting path ends in pack.zip because Download checks the first URL against the file
      // name before it sends anything.
      if (r.path == "/old/pack.zip") return Plain(302, "", {"Location: " + c.location});
      if (r.path.starts_with("/hop/")) {
        // Each hop leads to the next number without end, /hop/1 to /hop/2 and so on, so the chain
        // stops only when the client gives up.
        int n = std::stoi(r.path.substr(5));
        return Plain(301, "", {"Location: /hop/" + std::to_string(n + 1)});
      }
      return Honest(r);
    };
    auto result = Fetch("/old/pack.zip");
    if (c.follows) {
      EXPECT_TRUE(result) << c.location << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.location;
      EXPECT_EQ(result.error().message(), "unexpected download redirect") << c.location;
    }
  }
}

TEST_F(DownloadTest, CancellationInterruptsATransferPromptly) {
  std::string big(4 << 20, 'b');
  // The spec must describe the larger body, or its stated length would be refused before any data
  // arrived.
  spec_ = {"pack.zip", testing::Sha256Hex(big), int64_t(big.size()), 1};
  handler_ = [&](const Request&) {
    Response slow = Plain(200, big);
    slow.delay_ms = 100;  // about 6 seconds in all
    return slow;
  };
  // Cancelled from another thread once the first bytes have arrived, while
  // the client waits for more: the transfer must end then, not after the
  // rest of the body (or the 30-second limit).
  CancelScope scope;
  std::promise<void> first_bytes;
  bool announced = false;
  std::thread canceller([&] {
    first_bytes.get_future().wait();
    scope.Cancel();
  });
  auto result = spec_.Download(
      scope.context(), server_.Url("/pack.zip"), dir_,
      [&](int64_t received, int64_t) {
        // Download first reports 0 received bytes before the request, hence the test for more than
        // 0. The exchange lets set_value run once; a second call would throw.
        if (received > 0 && !std::exchange(announced, true)) first_bytes.set_value();
      },
      options_);
  // If the transfer failed before any data came, the canceller is still waiting and join would
  // hang, so it is released here.
  if (!announced) first_bytes.set_value();
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().IsCancelled()) << result.error().message();
  ASSERT_TRUE(fs::exists(spec_.PartialPath(dir_)));  // kept for the next attempt
  // A file shorter than the body shows that the transfer was cut off and did not run to its end.
  EXPECT_LT(fs::file_size(spec_.PartialPath(dir_)), big.size());
}

TEST_F(DownloadTest, ProgressReportsTheSavedStateAndItsSpaceNeeds) {
  DownloadSpec bad = spec_;
  bad.sha256 = "xyz";
  EXPECT_EQ(bad.Progress(dir_).error().message(), "invalid model download metadata");

  // Space is measured on the parent, the test's temporary folder, since dir_ has not been created.
  auto fresh = spec_.Progress(dir_);  // the folder does not exist yet
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->received, 0);
  EXPECT_EQ(fresh->required, 5000 + 1000 + (int64_t(128) << 20));
  EXPECT_GT(fresh->available, 0u);

  // One byte more than the release size, 5001 against 5000, cannot be a prefix of the archive. The
  // directory created below fails for another reason: it is not a regular file.
  WritePartial(archive_ + "x");
  EXPECT_EQ(spec_.Progress(dir_).error().message(), "invalid saved model download");
  fs::remove(spec_.PartialPath(dir_));
  fs::create_directory(spec_.PartialPath(dir_));
  EXPECT_EQ(spec_.Progress(dir_).error().message(), "invalid saved model download");
  fs::remove(spec_.PartialPath(dir_));

  WritePartial(archive_.substr(0, 10));
  DownloadProgress p = *spec_.Progress(dir_);
  // Real free space differs between machines, so a fixed value makes the JSON text predictable.
  // The required figure comes to 134223718.
  p.available = 7;
  JsonWriter w;
  p.Write(w);
  EXPECT_EQ(*std::move(w).Finish(),
            "{\"filename\":\"pack.zip\",\"sha256\":\"" + spec_.sha256 +
                "\",\"bytes\":5000,\"installedBytes\":1000,\"received\":10,\"required\":" +
                std::to_string(5000 + 1000 - 10 + (128 << 20)) + ",\"available\":7}");
}

TEST(DiskBudgetTest, MessageGivesBothSizesInGiB) {
  // Exactly enough space passes. In the next check 3 << 29 is one and a half times 1 << 30, hence
  // 1.50 GiB.
  EXPECT_TRUE(diskBudget(100, 100));
  EXPECT_EQ(diskBudget(uint64_t(3) << 29, int64_t(2) << 30).error().message(),
            "not enough space for this model: 2.00 GiB required, 1.50 GiB available");
}

TEST_F(DownloadTest, PlainDownloadWritesATemporaryArchive) {
  std::vector<std::pair<int64_t, int64_t>> mib;
  auto ok = Download(
      Context(), server_.Url("/any.zip"), dir_,
      [&](int64_t n, int64_t total) {
        mib.push_back({n, total});
      },
      options_);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ReadFileForTest(*ok), archive_);
  // The temporary name ends in .zip, unlike the .part files that DownloadSpec resumes.
  EXPECT_THAT(fs::path(*ok).filename().string(), ::testing::MatchesRegex("\\.download-.*\\.zip"));
  EXPECT_FALSE(mib.empty());
  // Removed so that the checks for an empty folder below see only what the failing calls leave
  // behind.
  fs::remove(*ok);

  struct Case {
    std::function<Response(const Request&)> answer;
    std::string url;
    const char* message;
  } cases[] = {
      {[](const Request&) { return Plain(404, "gone"); }, server_.Url("/a.zip"),
       "download unavailable (HTTP 404)"},
      {[&](const Request&) {
         Response cut = Plain(200, archive_);
         cut.send_body_bytes = 10;
         return cut;
       },
       server_.Url("/a.zip"), "unexpected EOF"},
      {nullptr, "http://127.0.0.1/a.zip",
       "this build has no HTTPS download for the selected model"},
  };
  for (const Case& c : cases) {
    // The last case has no answer of its own: its plain http URL is expected to be refused
    // whatever the handler would say.
    if (c.answer) handler_ = c.answer;
    auto failed = Download(Context(), c.url, dir_, nullptr, options_);
    ASSERT_FALSE(failed) << c.message;
    EXPECT_EQ(failed.error().message(), c.message);
    // A failed call leaves nothing here, even after 10 bytes had arrived; DownloadSpec::Download
    // would keep them.
    EXPECT_TRUE(fs::is_empty(dir_)) << c.message;
  }
}

}  // namespace
}  // namespace vellora::vision
