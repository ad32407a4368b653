/*
 * Tests the identifier's text and binary forms, its error results and the entropy source. One
 * identifier, held as both text and bytes, is the reference for most conversion checks, so each
 * direction is tested against a constant and not against its own inverse. The entropy tests use
 * fixed seeds, which makes the sequences repeatable.
 */
#include "platform/ulid/ulid.h"

#include <gtest/gtest.h>

namespace platform::ulid {
namespace {

// The same identifier as kRaw; its first six bytes are the time 1469922850259 in milliseconds.
constexpr std::string_view kText = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr Raw kRaw = {0x01, 0x56, 0x3e, 0x3a, 0xb5, 0xd3, 0xd6, 0x76,
                      0x4c, 0x61, 0xef, 0xb9, 0x93, 0x02, 0xbd, 0x5b};

TEST(ULID, KnownValueInBothForms) {
  auto [id, err] = ParseStrict(kText);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(id.Bytes(), kRaw);
  EXPECT_EQ(id.Time(), 1469922850259u);
  EXPECT_EQ(ULID(kRaw).String(), kText);
  EXPECT_EQ(ULID(kRaw).MarshalBinary(), std::vector<std::uint8_t>(kRaw.begin(), kRaw.end()));
  auto entropy = id.Entropy();
  // The entropy starts at byte 6, right behind the time.
  EXPECT_TRUE(std::equal(entropy.begin(), entropy.end(), kRaw.begin() + 6));
  EXPECT_EQ(ULID().String(), "00000000000000000000000000");
}

TEST(ULID, ExtremesAndCase) {
  Raw ones;
  ones.fill(0xFF);
  // 128 one bits split into 3 for the first character, giving 7, and 25 groups of 5, each 31,
  // which is 'Z'.
  EXPECT_EQ(ULID(ones).String(), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  EXPECT_EQ(ParseStrict("7ZZZZZZZZZZZZZZZZZZZZZZZZZ").first.Bytes(), ones);
  EXPECT_EQ(ParseStrict("01arz3ndektsv4rrffq69g5fav").first.Bytes(), kRaw);
}

TEST(ULID, ParseErrors) {
  struct Case {
    std::string_view text;
    const Sentinel& lenient;  // kNone: no error
    const Sentinel& strict;
  };
  static constexpr Sentinel kNone{""};
  // The cases follow the order of the parser's checks: length, then first character, then
  // alphabet. That is why "Z1..." gives ErrOverflow in both parsers although Z is a valid
  // character.
  const Case cases[] = {
      {"01ARZ3NDEKTSV4RRFFQ69G5FA", ErrDataSize, ErrDataSize},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAVV", ErrDataSize, ErrDataSize},
      {"", ErrDataSize, ErrDataSize},
      {"81ARZ3NDEKTSV4RRFFQ69G5FAV", ErrOverflow, ErrOverflow},
      {"Z1ARZ3NDEKTSV4RRFFQ69G5FAV", ErrOverflow, ErrOverflow},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAU", kNone, ErrInvalidCharacters},  // U is not in the alphabet
      {"01ARZ3NDEKTSV4RRFFQ69G5FA!", kNone, ErrInvalidCharacters},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Error lenient = Parse(c.text).second;
    // Compares addresses, not messages: kNone is one static object and the cases hold references,
    // so only cases naming it match.
    if (&c.lenient == &kNone) {
      EXPECT_FALSE(lenient);
    } else {
      EXPECT_TRUE(lenient.Is(c.lenient)) << lenient.Message();
    }
    EXPECT_TRUE(ParseStrict(c.text).second.Is(c.strict));
  }
  EXPECT_EQ(std::string(Error(ErrOverflow).Message()), "ulid: overflow when unmarshaling");
  // The lenient parser reads an outside character as zero.
  EXPECT_EQ(Parse("01ARZ3NDEKTSV4RRFFQ69G5FA!").first, Parse("01ARZ3NDEKTSV4RRFFQ69G5FA0").first);
}

TEST(ULID, UnmarshalKeepsValueOnFailure) {
  ULID id(kRaw);
  EXPECT_TRUE(id.UnmarshalText("0123").Is(ErrDataSize));
  std::uint8_t fifteen[15] = {};
  EXPECT_TRUE(id.UnmarshalBinary(fifteen).Is(ErrDataSize));
  EXPECT_EQ(id.Bytes(), kRaw);
  // Moves the value to all ones and then back to kRaw, so the last check shows that a successful
  // UnmarshalBinary does write.
  EXPECT_FALSE(id.UnmarshalText("7ZZZZZZZZZZZZZZZZZZZZZZZZZ"));
  EXPECT_FALSE(id.UnmarshalBinary(kRaw));
  EXPECT_EQ(id.Bytes(), kRaw);
}

TEST(ULID, BufferSizes) {
  ULID id(kRaw);
  std::array<std::uint8_t, 15> small{};
  EXPECT_TRUE(id.MarshalBinaryTo(small).Is(ErrBufferSize));
  std::array<char, 26> text{};
  ASSERT_FALSE(id.MarshalTextTo(text));
  EXPECT_EQ(std::string_view(text.data(), text.size()), kText);
  // One character too many is refused as well: the size must match exactly, and a larger buffer is
  // not partly filled.
  std::array<char, 27> wide{};
  EXPECT_TRUE(id.MarshalTextTo(wide).Is(ErrBufferSize));
  std::uint8_t nine[9] = {};
  EXPECT_TRUE(id.SetEntropy(nine).Is(ErrDataSize));
}

TEST(ULID, TimeAndCompare) {
  ULID id;
  EXPECT_TRUE(id.SetTime(kMaxTime + 1).Is(ErrBigTime));
  ASSERT_FALSE(id.SetTime(kMaxTime));
  EXPECT_EQ(id.Time(), kMaxTime);
  // The time is checked first, so the error comes back even though no entropy source is given.
  EXPECT_EQ(New(kMaxTime + 1, nullptr).second.Message(), "ulid: time too big");
  EXPECT_EQ(ULID().Compare(id), -1);
  EXPECT_EQ(id.Compare(ULID()), 1);
  EXPECT_EQ(id.Compare(id), 0);
  EXPECT_TRUE(ULID().IsZero());
}

TEST(MonotonicEntropy, IncreasesWithinOneMillisecond) {
  // With inc 1 the step is drawn from [1, 1], so the second entropy can be predicted exactly.
  MonotonicEntropy entropy(42, 1);
  auto [a, err_a] = New(1000, &entropy);
  auto [b, err_b] = New(1000, &entropy);
  ASSERT_FALSE(err_a);
  ASSERT_FALSE(err_b);
  EXPECT_EQ(a.Time(), 1000u);
  Raw next = a.Bytes();
  // Adds one to the big-endian entropy by hand: the last byte is raised, and the loop goes on to
  // the left only while a byte wraps to 0. It stops at byte 6, so a carry cannot reach the time.
  for (std::size_t i = kBinarySize; i-- > 6 && ++next[i] == 0;) {
  }
  EXPECT_EQ(b.Bytes(), next);  // bound 1: exactly one more

  MonotonicEntropy wide(42, 0);  // bound 4294967295
  ULID prev = New(5, &wide).first;
  for (int i = 0; i < 100; ++i) {
    ULID cur = New(5, &wide).first;
    // Each identifier must be strictly below the next, so a repeated value would fail too.
    EXPECT_EQ(prev.Compare(cur), -1);
    prev = cur;
  }
}

TEST(MonotonicEntropy, SeedDecidesAndNewMillisecondStartsAfresh) {
  MonotonicEntropy a(7, 0), b(7, 0), c(8, 0);
  ULID first = New(1, &a).first;
  // Equal seeds give equal first identifiers, as the generator is the only source of randomness
  // here.
  EXPECT_EQ(first, New(1, &b).first);
  EXPECT_NE(first.Entropy(), New(1, &c).first.Entropy());
  ULID later = New(2, &a).first;
  EXPECT_EQ(later.Time(), 2u);
  // The new millisecond makes the source draw new entropy instead of stepping the old one.
  EXPECT_NE(later.Entropy(), first.Entropy());
}

}  // namespace
}  // namespace platform::ulid
