#pragma once

// The service's identifier: a ULID that binds as its 16 raw bytes (column type bytea) and reads
// itself back from bytes or from its 26-character text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/clause/clause.h"
#include "kiln/clause/value.h"
#include "platform/ulid/ulid.h"

namespace internal::types {

// The codec's operations on one value; the two identifier types below share them.
class ULIDOps {
 public:
  ULIDOps() = default;
  explicit ULIDOps(const platform::ulid::ULID& id) : id_(id) {}

  const platform::ulid::ULID& Codec() const { return id_; }
  const platform::ulid::Raw& Bytes() const { return id_.Bytes(); }
  std::array<std::uint8_t, platform::ulid::kEntropySize> Entropy() const { return id_.Entropy(); }
  std::uint64_t Time() const { return id_.Time(); }
  platform::Error SetTime(std::uint64_t ms) { return id_.SetTime(ms); }
  platform::Error SetEntropy(std::span<const std::uint8_t> entropy) { return id_.SetEntropy(entropy); }
  std::vector<std::uint8_t> MarshalBinary() const { return id_.MarshalBinary(); }
  platform::Error MarshalBinaryTo(std::span<std::uint8_t> dst) const { return id_.MarshalBinaryTo(dst); }
  platform::Error UnmarshalBinary(std::span<const std::uint8_t> data) { return id_.UnmarshalBinary(data); }
  std::string MarshalText() const { return id_.MarshalText(); }
  platform::Error MarshalTextTo(std::span<char> dst) const { return id_.MarshalTextTo(dst); }
  platform::Error UnmarshalText(std::string_view text) { return id_.UnmarshalText(text); }
  int Compare(const ULIDOps& other) const { return id_.Compare(other.id_); }
  bool IsZero() const { return id_.IsZero(); }
  friend bool operator==(const ULIDOps& a, const ULIDOps& b) { return a.id_ == b.id_; }

 protected:
  platform::ulid::ULID id_;
};

// The entities' identifier ("types.ULID").
class ULID : public ULIDOps, public kiln::Valuer, public kiln::KilnValuer, public kiln::Scanner, public kiln::Stringer {
 public:
  using ULIDOps::ULIDOps;

  std::string TypeName() const override { return "types.ULID"; }
  // The 26-character text.
  std::string String() const override { return id_.String(); }
  // The 16 raw bytes; never an error.
  std::pair<kiln::Value, platform::Error> Value() const override;
  // "?" bound to the 16 raw bytes.
  kiln::clause::Expr KilnValue(const kiln::Context& ctx, kiln::DB& db) const override;
  // Text (parsed leniently) or exactly 16 bytes; anything else, NULL included, is an error.
  platform::Error Scan(const kiln::Value& source) override;
};

// The codec's own identifier as the permission entities hold it: no expression of its own, and
// a NULL scans as "no change".
class CodecULID : public ULIDOps, public kiln::Valuer, public kiln::Scanner, public kiln::Stringer {
 public:
  using ULIDOps::ULIDOps;

  std::string TypeName() const override { return "ulid.ULID"; }
  std::string String() const override { return id_.String(); }
  std::pair<kiln::Value, platform::Error> Value() const override;
  // NULL leaves the value; text is parsed leniently, bytes must be 16; codec errors as they are.
  platform::Error Scan(const kiln::Value& source) override;
};

}  // namespace internal::types
