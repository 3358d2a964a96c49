/*
 * Sends paths through HandleRequest with a library and a small in-memory tree, and checks the
 * status, body and headers that come back. The headers show which step answered: the refused
 * package list lacks the security policy, photo image answers carry "no-store", and the static
 * file server's answers have the policy alone.
 */
#include "desktop/page.h"

#include <gtest/gtest.h>

#include "desktop/library.h"
#include "desktop/test_environment.h"
#include "internal/base/test_dir.h"

namespace vellora::desktop {
namespace {

class PageTest : public ::testing::Test {
 protected:
  shell::Response Get(std::string path, std::string method = "GET") {
    shell::Response res;
    HandleRequest(library, files, Context(), {.method = method, .path = path, .query = ""}, res);
    return res;
  }
  // Gives a missing header a text of its own, so a failed check can tell it from one that is
  // present but empty.
  static std::string Header(const shell::Response& r, std::string_view name) {
    const std::string* v = r.Header(name);
    return v ? *v : "(absent)";
  }

  // Library is handed the addresses of these two members, so they stand before it: members are
  // built in this order and destroyed in reverse.
  FakeDialogs dialogs;
  RecordedEvents events;
  Library library{{.dialogs = &dialogs, .events = &events, .program_dir = "/nonexistent"}};
  PageFiles files{{{"index.html", "<!doctype html>"},
                   {"assets/index.js", "console.log(1)"},
                   {"bundled-packages.json", "[]"}}};
};

TEST_F(PageTest, ServesTheTreeWithThePolicyOnEveryAnswer) {
  auto index = Get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<!doctype html>");
  EXPECT_EQ(Header(index, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Header(index, "content-security-policy"), kContentSecurityPolicy);

  auto script = Get("/assets/index.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(Header(script, "Content-Type"), "text/javascript; charset=utf-8");

  // The second path would name a real file if ".." were resolved. The 404 shows that paths are
  // looked up as they are written.
  for (std::string path : {"/missing.js", "/assets/../index.html", "/media/thumb/x"}) {
    auto missing = Get(path);
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.body, "404 page not found") << path;
    EXPECT_EQ(Header(missing, "Content-Security-Policy"), kContentSecurityPolicy) << path;
  }
  EXPECT_EQ(Get("/", "POST").status, 404);
}

TEST_F(PageTest, PackageListIsNeverServed) {
  // The fixture's tree does hold this file, so the 404 comes from the refusal and not from a
  // failed lookup.
  auto r = Get("/bundled-packages.json");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
  EXPECT_EQ(Header(r, "Content-Security-Policy"), "(absent)");
}

TEST_F(PageTest, MediaRequestsOfAnEmptyServiceAnswerNotFoundUncached) {
  const std::string id = "0b6f3c1e-8a52-4d3e-9f10-2c7a5e4b9d01";
  struct Case {
    // The second and third cases differ from the first in one point each: the method, and a
    // further path segment. "/media/" has nothing after the prefix but still counts as an image
    // request.
    std::string method, path;
  } cases[] = {
      {"GET", "/media/thumb/" + id},
      {"POST", "/media/thumb/" + id},
      {"GET", "/media/thumb/" + id + "/more"},
      {"GET", "/media/thumb/0B6F3C1E-8A52-4D3E-9F10-2C7A5E4B9D01"},
      {"GET", "/media/reference/00000000-0000-0000-0000-000000000000"},
      {"GET", "/media/"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path, c.method);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(Header(r, "Cache-Control"), "no-store") << c.path;
    EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(Header(r, "Cross-Origin-Resource-Policy"), "same-origin") << c.path;
    EXPECT_EQ(Header(r, "Content-Security-Policy"), kContentSecurityPolicy) << c.path;
  }
  // "/media" alone is not an image request: the file server answers it.
  EXPECT_EQ(Header(Get("/media"), "Cache-Control"), "(absent)");
}

}  // namespace
}  // namespace vellora::desktop
