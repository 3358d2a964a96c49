/*
 * Checks the built velloractl from outside: a child process gets a data folder through its
 * environment, and its exit status, stdout and stderr are compared with what is expected. Catalogs
 * are prepared in the test process through the catalog and library code, so a store left open
 * there plays the running desktop program and one that has gone out of scope plays a program that
 * has quit. That makes scope significant: commands that need the writer lock succeed only once the
 * test's own store is closed. One fixture works on a small catalog, another on a real library with
 * a model pack, and the last test drives the bash completion script instead of the tool.
 */
#include "cmd/velloractl/control.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/test_library.h"
#include "internal/base/json_value.h"
#include "internal/base/test_dir.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/history.h"
#include "internal/catalog/job_ends.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/statistics.h"
#include "internal/catalog/store.h"
#include "internal/library/import.h"
#include "internal/media/test_exiftool.h"
#include "internal/media/test_images.h"

// POSIX leaves the declaration of this variable to the program; RunTool reads it to hand the child
// a filtered copy.
extern char** environ;

namespace vellora::control {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// What one run left behind. The status stays -1 when the tool could not be started or was ended by
// a signal, a value that no normal exit (0 to 255) can give, so a crash cannot pass for an
// expected failure with status 1.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the built velloractl with the arguments and VELLORA_DATA_DIR set to
// data_dir (and the variables of `extra_env`, NAME=VALUE), its output going
// to files in scratch.
Outcome RunTool(const TestDir& scratch, const std::string& data_dir,
                const std::vector<std::string>& args,
                const std::vector<std::string>& extra_env = {}) {
  // The names are the same for every run in one scratch directory, so runs must follow one
  // another. The texts are read into the Outcome before returning, which lets a later run
  // overwrite the files.
  std::string out_path = scratch / "stdout", err_path = scratch / "stderr";
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // The redirections take effect in the child alone; the test's own stdout and stderr stay as they
  // are. O_TRUNC matters on reuse: without it a short output would keep the tail of a longer
  // earlier one.
  posix_spawn_file_actions_addopen(&files, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env_texts = {"VELLORA_DATA_DIR=" + data_dir};
  env_texts.insert(env_texts.end(), extra_env.begin(), extra_env.end());
  // The two variables the tool's behaviour hangs on are dropped from the inherited environment.
  // Otherwise a developer's own data folder could appear beside the test's, and an exported pack
  // key would reach runs that pass none and should use the built-in key.
  for (char** e = environ; *e; ++e) {
    std::string_view text(*e);
    if (!text.starts_with("VELLORA_DATA_DIR=") && !text.starts_with("VELLORA_TEST_PACK_KEY="))
      env_texts.push_back(*e);
  }
  // These vectors hold bare pointers into the strings of env_texts and arg_texts. Both must be
  // complete before the pointers are taken, since growing a vector moves its strings and would
  // leave the pointers dangling, and both must live until the spawn has returned.
  std::vector<char*> env, argv = {const_cast<char*>(VELLORACTL_PATH)};
  for (auto& t : env_texts) env.push_back(t.data());
  env.push_back(nullptr);
  // A modifiable copy, because argv takes char* and the elements of the const parameter give only
  // const char*.
  std::vector<std::string> arg_texts = args;
  for (auto& a : arg_texts) argv.push_back(a.data());
  // The null ends the list, as posix_spawn requires. For {"stats", "--json"} the child sees the
  // program path, "stats" and "--json", and its main drops the first of these.
  argv.push_back(nullptr);
  pid_t pid = -1;
  Outcome outcome;
  // posix_spawn returns an error number directly instead of setting errno, so 0 is success. It
  // takes the path as given, without searching PATH.
  if (posix_spawn(&pid, VELLORACTL_PATH, &files, nullptr, argv.data(), env.data()) == 0) {
    int status = 0;
    // Waiting for the exit also makes sure the output files are complete before they are read
    // below.
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&files);
  outcome.out = ReadFileForTest(out_path);
  outcome.err = ReadFileForTest(err_path);
  return outcome;
}

// Gives each test a new catalog holding one category of its own and one remembered search,
// "before". The store that makes them is local to SetUp, so the writer lock is free again when the
// test body begins.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_ / "data";
    auto store = catalog::Open(data_);
    ASSERT_TRUE(store) << store.error().message();
    // The name and query hold &, < and > so that the statistics test can see how the JSON output
    // escapes them.
    ASSERT_TRUE(catalog::SaveCategory(*store, {.id = "",
                                               .name = "Odds & ends",
                                               .query = "a <tagged> thing",
                                               .clip = 1.3,
                                               .siglip = 1.35,
                                               .count = 0,
                                               .examples = {}}));
    // Marks the state a backup captures; the restore test adds "after" later to tell the two
    // states apart.
    ASSERT_TRUE(catalog::Remember(*store, "before"));
  }
  Outcome Tool(const std::vector<std::string>& args) { return RunTool(scratch_, data_, args); }
  // The remembered searches in the order History gives them, newest first, each followed by a
  // semicolon: "before" and then "after" reads as "after;before;". It checks with EXPECT because
  // the fatal ASSERT macros can be used only in functions returning void.
  std::string Searches() {
    auto store = catalog::connect(data_, true);
    EXPECT_TRUE(store);
    auto history = catalog::History(*store);
    EXPECT_TRUE(history) << history.error().message();
    std::string texts;
    for (const auto& q : *history) texts += q.text + ";";
    return texts;
  }

  // The tool's output files go to a directory apart from the one with the data folder and backups,
  // so they cannot disturb checks on what the tool leaves there.
  TestDir dir_, scratch_;
  std::string data_;
};

TEST_F(ControlTest, CommandLineMistakesExitWithOne) {
  // The cases also fix the order of the checks. A wrong number of arguments gives the usage
  // message first; with two arguments the second is judged before the command name, so "stats
  // --yaml" is told about --json while "list --json" gets as far as the unknown name.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, std::string(kUsage)},
      {{"stats"}, std::string(kUsage)},
      {{"stats", "--json", "extra"}, std::string(kUsage)},
      {{"list", "--json"}, "unknown subcommand"},
      {{"stats", "--yaml"}, "use --json with stats or categories"},
      {{"restore-backup", dir_ / "missing.sqlite3"}, "no such file or directory"},
      {{"export-keywords", "--yaml"}, "use --json with stats or categories"},
      {{"export-keywords", "--json", "extra"}, std::string(kUsage)},
  };
  for (const Case& c : cases) {
    Outcome o = Tool(c.args);
    EXPECT_EQ(o.status, 1) << c.message;
    EXPECT_EQ(o.out, "");
    // Only a fragment is compared here, since a message such as the one for the missing backup may
    // carry more around it; the closing line feed is therefore checked on its own.
    EXPECT_THAT(o.err, HasSubstr(c.message));
    EXPECT_TRUE(o.err.ends_with("\n"));
  }
  // This path is deliberately not created, while the next one becomes a folder without a catalog.
  // The tool must tell the two situations apart in its message.
  const std::string absent = dir_ / "absent";
  const std::string empty = dir_ / "empty";
  std::filesystem::create_directory(empty);
  struct Place {
    std::string dir;
    std::vector<std::string> args;
    std::string message;
  } places[] = {
      {absent,
       {"stats", "--json"},
       "no Vellora data folder at " + absent +
           "; start Vellora once, or set VELLORA_DATA_DIR to the folder it uses\n"},
      {absent,
       {"restore-backup", dir_ / "backup.sqlite3"},
       "no Vellora data folder at " + absent +
           "; start Vellora once, or set VELLORA_DATA_DIR to the folder it uses\n"},
      {empty,
       {"categories", "--json"},
       "no Vellora catalog in " + empty +
           " (library.sqlite3 is missing); start Vellora once to make one\n"},
  };
  for (const Place& p : places) {
    Outcome o = RunTool(scratch_, p.dir, p.args);
    EXPECT_EQ(o.status, 1) << p.message;
    EXPECT_EQ(o.err, p.message);
  }
  // A failed command must leave no trace. A folder or catalog made by mistake at a mistyped path
  // would make the next run look like an empty library instead of reporting the error.
  EXPECT_FALSE(std::filesystem::exists(absent)) << "nothing is made where nothing was";
  EXPECT_FALSE(std::filesystem::exists(empty + "/library.sqlite3"));

  Outcome relative = RunTool(scratch_, "relative/dir", {"stats", "--json"});
  EXPECT_EQ(relative.status, 1);
  EXPECT_EQ(relative.err, "VELLORA_DATA_DIR must be absolute\n");
}

TEST_F(ControlTest, PrintsStatisticsAndCategoriesWhileTheDesktopProgramRuns) {
  // Kept open to the end of the test, so every run below happens while another process holds the
  // catalog's writer lock.
  auto desktop = catalog::Open(data_);
  ASSERT_TRUE(desktop) << desktop.error().message();
  for (std::string what : {"stats", "categories"}) {
    // The expected text comes from the same store and the same writers the program uses, so the
    // comparison is byte for byte without spelling out the whole JSON here.
    JsonWriter w;
    if (what == "stats") {
      auto stats = catalog::Stats(*desktop, Context());
      ASSERT_TRUE(stats);
      catalog::WriteStatistics(w, *stats);
    } else {
      auto categories = catalog::Categories(*desktop, Context());
      ASSERT_TRUE(categories);
      catalog::WriteCategories(w, *categories);
    }
    Outcome o = Tool({what, "--json"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    // Finish is called on an rvalue and uses the writer up, which is why each round makes a new
    // one. The line feed is the one main adds after the result.
    EXPECT_EQ(o.out, *std::move(w).Finish() + "\n");
  }
  Outcome categories = Tool({"categories", "--json"});
  EXPECT_THAT(
      categories.out,
      HasSubstr("\"name\":\"Odds \\u0026 ends\",\"query\":\"a \\u003ctagged\\u003e thing\""));
  // The count includes the category saved in SetUp; the other 35 are there from the catalog's
  // creation.
  EXPECT_THAT(Tool({"stats", "--json"}).out, HasSubstr("\"categories\":36,"));
}

// An import whose end the desktop program kept beside the catalog (its
// disk was full) shows as it ended, not as running.
TEST_F(ControlTest, StatisticsShowTheEndsTheDesktopProgramCouldNotRecord) {
  auto desktop = catalog::Open(data_);
  ASSERT_TRUE(desktop) << desktop.error().message();
  // Recorded in the catalog as running. The changes made to this object further down reach only
  // the file beside the catalog, so the row itself goes on saying "running".
  catalog::Job job{.id = "0f8fad5b-d9cb-469f-a165-70867728950e",
                   .kind = "import",
                   .target = "null",
                   .state = "running"};
  ASSERT_TRUE(catalog::StartJob(*desktop, job));
  // The starting point: without a kept end the tool reports the row as it stands, so the later
  // "partial" can only come from the file.
  EXPECT_THAT(Tool({"stats", "--json"}).out, HasSubstr("\"state\":\"running\""));
  job.state = "partial", job.failed = 3, job.detail = "a.jpg: database or disk is full";
  job.ended = 1700000000000;
  std::string kept = data_ + "/" + std::string(catalog::kUnrecordedJobsFile);
  // The file is reserved first and filled afterwards, and it lies in the data folder, where the
  // tool finds it without being told.
  ASSERT_TRUE(catalog::ReserveUnrecordedJobs(kept));
  ASSERT_TRUE(catalog::WriteUnrecordedJobs(kept, {job}));
  Outcome o = Tool({"stats", "--json"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("\"state\":\"partial\""));
  EXPECT_THAT(o.out, HasSubstr("\"detail\":\"a.jpg: database or disk is full\""));
  EXPECT_THAT(o.out, HasSubstr("\"ended\":1700000000000"));
}

TEST_F(ControlTest, SearchFindsByNameTagAndTextWhileTheConsoleCommandsAreOn) {
  auto desktop = catalog::Open(data_);
  ASSERT_TRUE(desktop) << desktop.error().message();
  {
    // The inner block gives the lease back before the store is used again for the settings below.
    auto lease = desktop->Acquire();
    ASSERT_TRUE(lease);
    // Two photos that match "quay" in different ways: the first through its file name, the second
    // only through its tag, as IMG_7.jpg does not hold the word. The rows are written directly, so
    // no picture files are needed.
    ASSERT_TRUE(lease->Script(
        "INSERT INTO photos (id, path, path_key, name, size, modified, digest, status, problem, "
        "metadata, processed) VALUES ('6f1c3a52-8a5e-4d43-9c1e-2f4b7d9e0a11', '/photos/Quay & "
        "boats.jpg', '/photos/Quay & boats.jpg', 'Quay & boats.jpg', 1, 1, '', 'ready', '', "
        "'{}', 1), ('0b7e2d44-31f6-4c8a-a9d2-5e6f7a8b9c0d', '/photos/IMG_7.jpg', "
        "'/photos/IMG_7.jpg', 'IMG_7.jpg', 1, 1, '', 'ready', '', '{}', 1);"
        "INSERT INTO tags (photo_id, source, name, confidence, text, box) VALUES "
        "('0b7e2d44-31f6-4c8a-a9d2-5e6f7a8b9c0d', 'classification', 'quay', 0.8, '', 'null');"));
  }
  // Lines that are no search keep the answers of the other commands.
  struct Case {
    // In "search --json" the option stands where the text belongs, so the line does not count as a
    // search and falls through to the answer for an unknown command.
    std::vector<std::string> args;
    std::string message;
  } mistakes[] = {
      {{"search", "--json"}, "unknown subcommand"},
      {{"search", "quay", "--yaml"}, std::string(kUsage)},
      {{"search", "quay", "--json", "extra"}, std::string(kUsage)},
  };
  for (const Case& c : mistakes) {
    Outcome o = Tool(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.message + "\n");
  }
  // With the catalog's console-commands setting off the tool knows only its
  // first three lines, whatever else is asked.
  ASSERT_TRUE(catalog::SetConsoleCommands(*desktop, Context(), false));
  // The answers follow from the older checks alone. "search QUAY" has two arguments and the second
  // is not --json, so it gets that hint; "export-keywords --json" passes that check and fails on
  // the name; lines of one or three arguments get the usage message, --help among them.
  struct Off {
    std::vector<std::string> args;
    std::string message;
  } off[] = {
      {{"search", "QUAY"}, "use --json with stats or categories"},
      {{"search", "quay", "--json"}, std::string(kUsage)},
      {{"export-keywords"}, std::string(kUsage)},
      {{"export-keywords", "--json"}, "unknown subcommand"},
      {{"--help"}, std::string(kUsage)},
  };
  for (const Off& c : off) {
    Outcome o = Tool(c.args);
    EXPECT_EQ(o.status, 1) << c.args[0];
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.message + "\n");
  }
  // A new catalog has it on; the desktop's search switch plays no part.
  ASSERT_TRUE(catalog::SetConsoleCommands(*desktop, Context(), true));
  ASSERT_TRUE(catalog::Set(*desktop, Context(), "desktop-search", ""));
  Outcome lines = Tool({"search", "QUAY"});
  EXPECT_EQ(lines.status, 0) << lines.err;
  // Capital letters in the query make no difference, and the name match comes before the tag
  // match. Paths are printed raw here, whereas the JSON below escapes the ampersand.
  EXPECT_EQ(lines.out, "/photos/Quay & boats.jpg\n/photos/IMG_7.jpg\n");
  Outcome json = Tool({"search", "quay", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  // The detail is empty for a match by name, as the name is already given, and holds the matching
  // tag for the second photo.
  EXPECT_EQ(json.out,
            "[{\"id\":\"6f1c3a52-8a5e-4d43-9c1e-2f4b7d9e0a11\",\"name\":\"Quay \\u0026 "
            "boats.jpg\",\"path\":\"/photos/Quay \\u0026 boats.jpg\",\"match\":\"name\","
            "\"detail\":\"\"},{\"id\":\"0b7e2d44-31f6-4c8a-a9d2-5e6f7a8b9c0d\",\"name\":"
            "\"IMG_7.jpg\",\"path\":\"/photos/IMG_7.jpg\",\"match\":\"tag\",\"detail\":"
            "\"quay\"}]\n");
  Outcome none = Tool({"search", "lighthouse"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "no photo matches\n");
  // With --json, finding nothing yields an empty array on stdout, where the plain form fails with
  // a message. A script can thus parse the output without treating no matches as a special case.
  EXPECT_EQ(Tool({"search", "lighthouse", "--json"}).out, "[]\n");
  EXPECT_EQ(Tool({"search", "--json"}).err, "unknown subcommand\n");
}

TEST_F(ControlTest, HelpNamesEveryCommand) {
  Outcome o = Tool({"--help"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, std::string(kHelp) + "\n");
  // The comparison above uses the same constant as the tool and would still hold if a command were
  // dropped from the text; this loop catches that.
  for (const char* command :
       {"stats", "categories", "search TEXT", "export-keywords", "restore-backup"})
    EXPECT_THAT(o.out, HasSubstr(command));
}

// A library of the real program with the colour pack (the words "red",
// "lime" and "blue" land where pictures of those colours do), searched by
// the built tool while the program runs.
class MeaningSearchTest : public desktop::LibraryFixture {
 protected:
  // The key travels in the environment, where main lets it replace the built-in one. The tool then
  // accepts packs signed with the matching private key.
  Outcome Tool(const std::vector<std::string>& args, const std::string& key) {
    return RunTool(scratch_, data_ / "data", args, {"VELLORA_TEST_PACK_KEY=" + key});
  }
  // Uses the fixture's own key, so the pack put in by InstallPack is accepted unless a test names
  // another key.
  Outcome Tool(const std::vector<std::string>& args) { return Tool(args, pack_key_->public_key()); }
  TestDir scratch_;
};

TEST_F(MeaningSearchTest, TextMatchesComeFirstThenThePhotosNearestInMeaning) {
  // "Blue hour.jpg" is red: found by its name; IMG_0002 is blue: by meaning.
  ImportPhotos({{"Blue hour.jpg", {230, 20, 20}},
                {"IMG_0001.jpg", {20, 230, 20}},
                {"IMG_0002.jpg", {20, 20, 230}}});
  const std::string named = PhotoNamed("Blue hour.jpg").path;
  const std::string blue = PhotoNamed("IMG_0002.jpg").path;
  EXPECT_EQ(Tool({"search", "blue"}).out, named + "\n") << "no pack: by text alone";

  InstallPack();
  EXPECT_EQ(Tool({"search", "blue"}).out, named + "\n") << "nothing indexed yet";
  // Installing the pack does not index the photos already in the library. The reindex job has to
  // be finished before meaning can find anything.
  ASSERT_EQ(Finish(library_->models().Reindex()).state, "completed");

  // Every photo within the model's limit is found by meaning, nearest first,
  // after the name match; the blue one is by far the nearest.
  Outcome lines = Tool({"search", "blue"});
  EXPECT_EQ(lines.status, 0) << lines.err;
  EXPECT_EQ(lines.err, "");
  // Only the start is compared, because the lime photo may follow if its distance also lies within
  // the model's limit.
  EXPECT_THAT(lines.out, ::testing::StartsWith(named + "\n" + blue + "\n"));
  Outcome json = Tool({"search", "blue", "--json"});
  auto parsed = ParseJson(json.out);
  // Fatal, since the lines below index the first two entries: the match by name and at least one
  // by meaning.
  ASSERT_TRUE(parsed && parsed->is_array() && parsed->size() >= 2) << json.out << json.err;
  EXPECT_EQ((*parsed)[0]["match"].get<std::string>(), "name");
  EXPECT_EQ((*parsed)[1]["path"].get<std::string>(), blue);
  double previous = 0;
  // Starts at 1 to pass over the name match, whose detail is empty and would make std::stod throw.
  // From there each distance must be at least the one before it, which shows that the nearest come
  // first.
  for (size_t i = 1; i < parsed->size(); ++i) {
    EXPECT_EQ((*parsed)[i]["match"].get<std::string>(), "meaning");
    double distance = std::stod((*parsed)[i]["detail"].get<std::string>());
    EXPECT_GE(distance, previous);
    EXPECT_LT(distance, vision::Models()[0].cutoff);
    previous = distance;
  }
  EXPECT_LT(std::stod((*parsed)[1]["detail"].get<std::string>()), 0.5);
  Outcome lime = Tool({"search", "lime"});
  EXPECT_THAT(lime.out, ::testing::StartsWith(PhotoNamed("IMG_0001.jpg").path + "\n"))
      << "no name holds the word: meaning finds it first";

  // A pack this key did not sign is not used: the text matches and a notice.
  vision::testing::KeyPair other;
  // The pack stays installed and indexed; only the key differs. The command still succeeds with
  // the text match, and the reason goes to stderr, so stdout remains usable by a script.
  Outcome untrusted = Tool({"search", "blue"}, other.public_key());
  EXPECT_EQ(untrusted.status, 0) << untrusted.err;
  EXPECT_EQ(untrusted.out, named + "\n");
  EXPECT_THAT(untrusted.err, ::testing::StartsWith("search by meaning is unavailable: "));
}

TEST_F(ControlTest, RestoreRoundTrip) {
  std::string backup = dir_ / "backup.sqlite3";
  {
    // The block closes the store before the restore, which needs the writer lock. The backup is
    // taken between the two remembered searches, so it holds "before" but not "after".
    auto store = catalog::Open(data_);
    ASSERT_TRUE(store);
    ASSERT_TRUE(catalog::Backup(*store, Context(), backup));
    ASSERT_TRUE(catalog::Remember(*store, "after"));
  }
  ASSERT_EQ(Searches(), "after;before;");
  Outcome o = Tool({"restore-backup", backup});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(o.out, MatchesRegex(data_ + "/before-restore-[0-9]+\\.sqlite3\n"));
  EXPECT_EQ(Searches(), "before;") << "the change is gone";
  // Cuts the line feed off to get the snapshot's path as a file name that can be opened.
  std::string before = o.out.substr(0, o.out.size() - 1);
  auto snapshot = catalog::connectFile(before, true);
  ASSERT_TRUE(snapshot);
  auto kept = catalog::History(*snapshot);
  ASSERT_TRUE(kept) << kept.error().message();
  // Both "before" and "after" are in the snapshot, so a restore made by mistake can itself be
  // undone.
  EXPECT_EQ(kept->size(), 2u) << "the replaced catalog is kept whole";
  // Working files with this prefix must not outlive a successful restore.
  for (const auto& entry : std::filesystem::directory_iterator(data_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".restore-"));
  }
  EXPECT_TRUE(catalog::Open(data_)) << "the restored catalog opens and migrates";
}

TEST_F(ControlTest, RestoreRefusedWhileTheDesktopProgramHoldsTheLock) {
  std::string backup = dir_ / "backup.sqlite3";
  auto desktop = catalog::Open(data_);
  ASSERT_TRUE(desktop);
  // The backup is valid, which leaves the lock held by the open store as the only reason for the
  // refusal.
  ASSERT_TRUE(catalog::Backup(*desktop, Context(), backup));
  Outcome o = Tool({"restore-backup", backup});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "another Vellora process is using this catalog; quit it first\n");
}

TEST_F(ControlTest, AFailureAfterTheSnapshotNamesIt) {
  std::string backup = dir_ / "backup.sqlite3";
  {
    auto store = catalog::Open(data_);
    ASSERT_TRUE(store);
    ASSERT_TRUE(catalog::Backup(*store, Context(), backup));
  }
  // A plain connection does not take the writer lock, so the restore gets past that check, takes
  // its snapshot and only then finds the catalog in use. The connection must stay in scope until
  // the tool has finished.
  auto reader = catalog::connect(data_, true);
  ASSERT_TRUE(reader);
  // SQLite can put off touching the database file until the first statement, so a read makes this
  // connection a real user of the catalog.
  ASSERT_TRUE(catalog::History(*reader));
  Outcome o = Tool({"restore-backup", backup});
  EXPECT_EQ(o.status, 1);
  // By this point the snapshot exists, so the message has to say where it is, or the user would
  // not know of the file.
  EXPECT_THAT(o.err, MatchesRegex("catalog is still in use; quit Vellora and desktop search "
                                  "\\(current catalog snapshot: " +
                                  data_ + "/before-restore-[0-9]+\\.sqlite3\\)\n"));
}

TEST_F(ControlTest, ExportKeywordsWritesTheSidecarsAnotherReaderSees) {
  ASSERT_FALSE(media::testing::CorpusDir().empty()) << media::testing::kMissingCorpus;
  // Resolved to its real path so that the comparisons with printed paths also hold when the
  // temporary directory is reached through a symbolic link.
  const std::string photos = std::filesystem::canonical(dir_.path()).string() + "/photos";
  std::filesystem::create_directory(photos);
  std::filesystem::copy_file(media::testing::CorpusDir() + "/orientation/Landscape_1.jpg",
                             photos + "/a.jpg");
  const std::string sidecar = photos + "/a.xmp";
  // A sidecar that already has a keyword from another program. The export has to add to it, not
  // replace it, which the list of subjects shows further down.
  media::testing::CommandOutput("exiftool -q -XMP-dc:Subject=Holiday " +
                                media::testing::Quoted(sidecar));
  {
    auto store = catalog::Open(data_);
    ASSERT_TRUE(store);
    auto root = catalog::AddRoot(*store, *catalog::RecognizePath(photos));
    ASSERT_TRUE(root);
    catalog::Job job{.id = "import", .kind = "import"};
    ASSERT_TRUE(library::Import(Context(), *store, job, [] {}, {*root}));
    auto photo = catalog::ByPath(*store, photos + "/a.jpg");
    ASSERT_TRUE(photo);
    auto categories = catalog::Categories(*store, Context());
    ASSERT_TRUE(categories);
    // Looked up by name, because the category was saved without an id and received one from the
    // catalog.
    auto odds = std::find_if(categories->begin(), categories->end(),
                             [](const catalog::Category& c) { return c.name == "Odds & ends"; });
    ASSERT_NE(odds, categories->end());
    ASSERT_TRUE(catalog::Assign(*store, photo->id, {.category = odds->id, .manual = true}, false));
    // While the desktop program holds the catalog, nothing is written.
    Outcome refused = Tool({"export-keywords"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "another Vellora process is using this catalog; quit it first\n");
  }
  // The block above has closed the store, so the same command that was just refused now gets the
  // lock.
  Outcome first = Tool({"export-keywords"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, sidecar + "\n1 sidecars written, 0 unchanged\n");
  JsonValue seen = media::testing::ExiftoolFields(sidecar);
  EXPECT_EQ(media::testing::ExiftoolList(seen, "XMP-dc:Subject"),
            (std::vector<std::string>{"Holiday", "Odds & ends"}));
  EXPECT_EQ(media::testing::ExiftoolList(seen, "XMP-lr:HierarchicalSubject"),
            (std::vector<std::string>{"Vellora|Category|Odds & ends"}));

  Outcome again = Tool({"export-keywords", "--json"});
  EXPECT_EQ(again.status, 0) << again.err;
  // Nothing changed since the first export, so the sidecar is counted but not written again.
  EXPECT_EQ(again.out, "{\"written\":[],\"unchanged\":1}\n");

  // With the file gone the next export has to write it anew. "Holiday" existed only in that file,
  // so the keywords reported below are just the two that come from the catalog.
  std::filesystem::remove(sidecar);
  Outcome json = Tool({"export-keywords", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  auto parsed = ParseJson(json.out);
  ASSERT_TRUE(parsed) << json.out;
  ASSERT_EQ((*parsed)["written"].size(), 1u);
  EXPECT_EQ((*parsed)["written"][0]["path"], sidecar);
  EXPECT_EQ((*parsed)["written"][0]["keywords"],
            JsonValue::parse(R"(["Odds & ends","Vellora|Category|Odds & ends"])"));

  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // tool starts.
  std::ofstream(sidecar) << "not xml at all";
  Outcome spoiled = Tool({"export-keywords"});
  EXPECT_EQ(spoiled.status, 1);
  EXPECT_EQ(spoiled.out, "");
  EXPECT_EQ(spoiled.err, "0 sidecars written, 1 failed: " + sidecar + ": not an XMP packet\n");
  // A sidecar that cannot be parsed is reported and left byte for byte as it was, so a user's file
  // is not lost to the export.
  EXPECT_EQ(ReadFileForTest(sidecar), "not xml at all");
}

TEST(ControlCompletionTest, CompletesTheCommandsAndTheirOptions) {
  const std::string completion =
      std::string(VELLORA_SOURCE_DIR) + "/desktop/install/velloractl.bash-completion";
  // Starts a new bash for each case, loads the script and sets the variables bash itself would set
  // when Tab is pressed. The script path is quoted for the inner bash and the whole command once
  // more for the outer shell.
  auto complete = [&](const std::string& words, int word) {
    return media::testing::CommandOutput(
        "bash -c " +
        media::testing::Quoted(". " + media::testing::Quoted(completion) + "; COMP_WORDS=(" +
                               words + "); COMP_CWORD=" + std::to_string(word) +
                               "; _velloractl; echo \"${COMPREPLY[*]}\""));
  };
  struct Case {
    std::string words;
    // Counts from 0 with the program name, so in "velloractl export-keywords ''" word 2 is the
    // empty one being completed. After "search" that place is free text and nothing is offered;
    // --json comes only after the text.
    int word;
    std::string reply;
  } cases[] = {
      {"velloractl ex", 1, "export-keywords"}, {"velloractl export-keywords ''", 2, "--json"},
      {"velloractl se", 1, "search"},          {"velloractl search harbour ''", 3, "--json"},
      {"velloractl search ''", 2, ""},         {"velloractl --h", 1, "--help"},
  };
  for (const Case& c : cases) EXPECT_EQ(complete(c.words, c.word), c.reply + "\n") << c.words;
}

}  // namespace
}  // namespace vellora::control
