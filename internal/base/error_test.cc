/*
 * Checks that messages and kinds survive being wrapped, joined and made from errno. Texts are
 * compared in full, since they are shown to the user, and kinds through the Is methods that
 * callers branch on.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace vellora {
namespace {

TEST(ErrorTest, WrapKeepsKindAndPrefixesContext) {
  Error e = Error::NotFound("no such photo").Wrap("open photo");
  EXPECT_EQ(e.message(), "open photo: no such photo");
  EXPECT_TRUE(e.IsNotFound());
  EXPECT_FALSE(e.IsCancelled());
  EXPECT_FALSE(Error("plain").IsNotFound());
}

TEST(ErrorTest, JoinPutsOneFailurePerLineAndKeepsAllKinds) {
  // The success in the middle must leave no blank line between the two messages.
  Status joined = JoinStatus({Fail("close failed"), Ok(), Fail(Error::Cancelled())});
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message(), "close failed\ncontext canceled");
  EXPECT_TRUE(joined.error().IsCancelled());
  EXPECT_TRUE(JoinStatus({Ok(), Ok()}));
  Status single = JoinStatus({Ok(), Fail("only")});
  EXPECT_EQ(single.error().message(), "only");
}

TEST(ErrorTest, DeadlineCountsAsCancelled) {
  EXPECT_TRUE(Error::DeadlineExceeded().IsCancelled());
  EXPECT_TRUE(Error::DeadlineExceeded().Is(ErrorKind::kDeadline));
  // The relation is one way: a deadline counts as cancelled, but a cancellation is no deadline.
  EXPECT_FALSE(Error::Cancelled().Is(ErrorKind::kDeadline));
}

TEST(ErrorTest, FromErrnoReadsLikeTheFileSystem) {
  EXPECT_EQ(Error::FromErrno("open", "/x/y", ENOENT).message(),
            "open /x/y: no such file or directory");
}

TEST(ErrorTest, AFullDiskIsOfItsOwnKindThroughWrapsAndJoins) {
  for (int full : {ENOSPC, EDQUOT}) {
    EXPECT_TRUE(Error::FromErrno("write", "x", full).IsNoSpace()) << full;
  }
  EXPECT_FALSE(Error::FromErrno("write", "x", EIO).IsNoSpace());
  EXPECT_FALSE(Error::FromErrno("write", "x", EFBIG).IsNoSpace()) << "one file too large";
  Error wrapped = Error::FromErrno("write", "x", ENOSPC).Wrap("copy");
  EXPECT_TRUE(wrapped.IsNoSpace());
  // Error("a") carries no kind, so the bit can only come from the second error, through both the
  // wrap and the join.
  EXPECT_TRUE(Error::Join({Error("a"), wrapped}).IsNoSpace());
}

}  // namespace
}  // namespace vellora
