/*
 * Checks how an error chain renders: its fatal text with no, one or several causes, its one-line
 * form, wrapping with context, and conversion from store errors.
 */
#include "edge/error_chain.h"

#include <gtest/gtest.h>

#include "store/types.h"

namespace orvod {
namespace {

TEST(ErrorChain, FatalTextWithoutCauses) {
  EXPECT_EQ(ErrorChain("HOME is not set").fatal_text(), "Error: HOME is not set\n");
}

TEST(ErrorChain, OneCauseIsIndentedWithoutNumber) {
  ErrorChain e("listen address localhost:1", {"invalid socket address syntax"});
  EXPECT_EQ(e.fatal_text(),
            "Error: listen address localhost:1\n\nCaused by:\n    invalid socket address syntax\n");
}

TEST(ErrorChain, TwoOrMoreCausesAreNumberedFromZero) {
  // context() pushes the old message down as cause 0, so the earlier cause "root" moves to index
  // 1.
  auto e = ErrorChain("inner", {"root"}).context("outer");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.fatal_text(), "Error: outer\n\nCaused by:\n    0: inner\n    1: root\n");
  EXPECT_EQ(e.one_line(), "outer: inner: root");
}

TEST(ErrorChain, StoreIoErrorKeepsTheSystemMessageAsCause) {
  auto e = ErrorChain::from_store(orvostore::Error::io_errno(ENOENT));
  EXPECT_EQ(e.message(), "i/o: No such file or directory");
  ASSERT_EQ(e.causes().size(), 1u);
  EXPECT_EQ(e.causes()[0], "No such file or directory");
  // already_exists is neither an i/o nor a database kind, so from_store adds no cause even if the
  // error has a detail.
  EXPECT_TRUE(ErrorChain::from_store(orvostore::Error::already_exists()).causes().empty());
}

}  // namespace
}  // namespace orvod
