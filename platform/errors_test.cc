/*
 * Pins down which errors stay identifiable after joining and wrapping, how empty errors behave,
 * and that details are found through the chain of causes.
 */
#include "platform/errors.h"

#include <gtest/gtest.h>

#include "platform/fmt.h"

namespace platform {
namespace {

constexpr Sentinel kBadSize{"ulid: bad data size when unmarshaling"};
constexpr Sentinel kInvalidDB{"invalid db"};

TEST(Error, JoinKeepsOnlyTheNewCauseIdentifiable) {
  Error parse = Error::Wrap("failed to parse ULID: %w", kBadSize);
  Error joined = Error::Join(kInvalidDB, parse);
  EXPECT_EQ(joined.Message(), "invalid db; failed to parse ULID: ulid: bad data size when unmarshaling");
  EXPECT_TRUE(joined.Is(parse));
  // Converting kBadSize here makes a fresh node, so the match, two links down, rests on the
  // sentinel's address.
  EXPECT_TRUE(joined.Is(kBadSize));
  // The first error of a join contributes its text but no link.
  EXPECT_FALSE(joined.Is(kInvalidDB));
}

TEST(Error, EmptyAndJoinWithEmpty) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "");
  Error e = Error::New("x");
  // Joining with an empty error must return the other handle itself, not a copy of its text in a
  // new node.
  EXPECT_TRUE(Error::Join(none, e).SameAs(e));
  EXPECT_TRUE(Error::Join(e, none).SameAs(e));
  EXPECT_FALSE(e.Is(Error::New("x")));  // identity, not text
}

struct Code : ErrorDetail {
  explicit Code(std::string c) : code(std::move(c)) {}
  std::string code;
};

TEST(Error, DetailIsFoundThroughWrapping) {
  Error base = Error::WithDetail("boom", std::make_shared<Code>("23505"));
  Error wrapped = Errorf("outer: %w", base);
  // The outer node carries no detail of its own, so the search has to reach the cause.
  ASSERT_NE(wrapped.As<Code>(), nullptr);
  EXPECT_EQ(wrapped.As<Code>()->code, "23505");
  EXPECT_TRUE(wrapped.Is(base));
  EXPECT_EQ(Error::New("plain").As<Code>(), nullptr);
}

}  // namespace
}  // namespace platform
