/*
 * Checks Error chaining. Error::wrap substitutes the cause's message for %w and keeps the cause
 * linked, so is() and find() can reach an error kind, and its limit, through any number of wraps.
 * cause() gives the directly wrapped error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace verdok {
namespace {

TEST(Error, WrappingKeepsTheCauseAndItsKindReachable) {
  Error big = Error::tooLarge("http: request body too large", 1 << 30);
  // Two wraps deep: outer wraps read, and read wraps big. Both the message and the RequestTooLarge
  // kind must survive both layers.
  Error read = Error::wrap("couldn't read \"a.pdf\": %w", big);
  Error outer = Error::wrap("merge failed: %w", read);

  EXPECT_EQ(outer.message(), "merge failed: couldn't read \"a.pdf\": http: request body too large");
  ASSERT_TRUE(is(outer, ErrorKind::RequestTooLarge));
  // find returns the error in the chain that has the kind, so its limit of 1 << 30 is still
  // reachable from the outer error.
  EXPECT_EQ(find(outer, ErrorKind::RequestTooLarge)->limit(), 1 << 30);
  // cause() gives only the immediate cause (read), not the innermost error.
  EXPECT_EQ(outer.cause()->message(), read.message());
  EXPECT_FALSE(is(Error("plain"), ErrorKind::RequestTooLarge));
}

TEST(Error, WrapWithoutPlaceholderStillChainsTheCause) {
  Error cause("no such file", ErrorKind::NotFound);
  // Without %w in the format, the message stays literal and the cause's text is not appended. The
  // kind is still found through the chain.
  Error e = Error::wrap("the converter produced no output", cause);
  EXPECT_EQ(e.message(), "the converter produced no output");
  EXPECT_TRUE(is(e, ErrorKind::NotFound));
}

}  // namespace
}  // namespace verdok
