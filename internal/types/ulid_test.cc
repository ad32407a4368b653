/*
 * Checks both identifier types against one sample identifier held as text and as raw bytes. The
 * tests cover scanning and binding, error messages and causes, ordering, and the points where the
 * two types differ. Failure cases start from the sample value and confirm that it survives.
 */
#include "internal/types/ulid.h"

#include <gtest/gtest.h>

namespace internal::types {
namespace {

// The same identifier twice: 26 characters here, 16 bytes below, so either form can check the
// other.
constexpr std::string_view kText = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
const kiln::Bytes kRaw = {0x01, 0x56, 0x3e, 0x3a, 0xb5, 0xd3, 0xd6, 0x76,
                          0x4c, 0x61, 0xef, 0xb9, 0x93, 0x02, 0xbd, 0x5b};

TEST(ULID, BytesAndTextScanToTheSameValue) {
  ULID from_bytes, from_text;
  ASSERT_FALSE(from_bytes.Scan(kRaw));
  ASSERT_FALSE(from_text.Scan(std::string(kText)));
  EXPECT_EQ(from_bytes, from_text);
  EXPECT_EQ(from_text.String(), kText);

  auto [value, err] = from_bytes.Value();
  EXPECT_FALSE(err);
  EXPECT_EQ(value, kiln::Value(kRaw));
  // The first six bytes are the time in milliseconds, big-endian: 0x01563e3ab5d3 is 1469922850259.
  EXPECT_EQ(from_bytes.Time(), 1469922850259u);
}

TEST(ULID, KilnValueBindsTheRawBytes) {
  ULID id;
  ASSERT_FALSE(id.Scan(kRaw));
  // KilnValue never looks at the handle, so stand-in storage serves for it.
  alignas(std::max_align_t) unsigned char handle[64] = {};
  kiln::clause::Expr expr = id.KilnValue(kiln::Context(), *reinterpret_cast<kiln::DB*>(handle));
  EXPECT_EQ(expr.SQL, "?");
  ASSERT_EQ(expr.Vars.size(), 1u);
  EXPECT_EQ(expr.Vars[0], kiln::Value(kRaw));
}

TEST(ULID, ScanErrors) {
  struct Case {
    kiln::Value source;
    std::string_view message;
    const platform::Sentinel* cause;
  };
  // Dropping the first character leaves 25, one short of the required length. Putting 8 in its
  // place restores the length but overflows: 26 characters carry 130 bits for a 128-bit value, so
  // the first may be at most 7.
  const Case cases[] = {
      {kiln::Bytes(15), "cannot scan []byte of length 15 into ULID", nullptr},
      {std::string(kText.substr(1)), "failed to parse ULID: ulid: bad data size when unmarshaling",
       &platform::ulid::ErrDataSize},
      {std::string("8") + std::string(kText.substr(1)), "failed to parse ULID: ulid: overflow when unmarshaling",
       &platform::ulid::ErrOverflow},
      {kiln::Value(), "cannot scan <nil> into ULID", nullptr},
      {kiln::Value(std::int64_t{7}), "cannot scan int64 into ULID", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ULID id;
    // Loaded first so that the last check can tell a kept value from a cleared one.
    ASSERT_FALSE(id.Scan(kRaw));
    platform::Error err = id.Scan(c.source);
    EXPECT_EQ(err.Message(), c.message);
    if (c.cause != nullptr) {
      EXPECT_TRUE(err.Is(*c.cause));
    }
    EXPECT_EQ(id.String(), kText);  // unchanged
  }
}

TEST(CodecULID, NullIsNoChangeAndErrorsAreTheCodecs) {
  CodecULID id;
  ASSERT_FALSE(id.Scan(std::string(kText)));
  EXPECT_FALSE(id.Scan(kiln::Value()));
  EXPECT_EQ(id.String(), kText);
  EXPECT_EQ(id.Value().first, kiln::Value(kRaw));

  // The codec's own size error comes through here, where ULID would report the length in its own
  // words.
  EXPECT_TRUE(id.Scan(kiln::Bytes(15)).Is(platform::ulid::ErrDataSize));
  platform::Error short_text = id.Scan(std::string(kText.substr(1)));
  EXPECT_EQ(short_text.Message(), "ulid: bad data size when unmarshaling");  // not wrapped
  EXPECT_TRUE(id.Scan(kiln::Value(true)).Is(platform::ulid::ErrScanValue));
  EXPECT_EQ(id.Scan(kiln::Value(1.5)).Message(), "ulid: source value must be a string or byte slice");
  EXPECT_EQ(id.String(), kText);

  CodecULID other;
  ASSERT_FALSE(other.Scan(kRaw));
  EXPECT_EQ(other, id);
  EXPECT_EQ(kiln::Value(other).Capability<kiln::KilnValuer>(), nullptr);  // binds through Value()
  EXPECT_NE(kiln::Value(ULID()).Capability<kiln::KilnValuer>(), nullptr);
}

TEST(ULID, CompareAndZero) {
  ULID zero, id;
  ASSERT_FALSE(id.Scan(kRaw));
  EXPECT_TRUE(zero.IsZero());
  // The sample starts with byte 0x01 and so sorts after the zero value.
  EXPECT_EQ(zero.Compare(id), -1);
  EXPECT_EQ(id.Compare(zero), 1);
  EXPECT_EQ(id.Compare(id), 0);
  EXPECT_EQ(kiln::Value(id).TypeName(), "types.ULID");
  EXPECT_EQ(kiln::Value(id).String(), kText);
}

}  // namespace
}  // namespace internal::types
