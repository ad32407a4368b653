#pragma once

// Universally unique lexicographically sortable identifiers: 16 bytes, big-endian, a 48-bit
// millisecond time stamp followed by 80 bits of entropy; as text, 26 characters of Crockford
// base 32 whose first character carries the top 3 bits.

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace platform::ulid {

inline constexpr Sentinel ErrDataSize{"ulid: bad data size when unmarshaling"};
inline constexpr Sentinel ErrInvalidCharacters{"ulid: bad data characters when unmarshaling"};
inline constexpr Sentinel ErrBufferSize{"ulid: bad buffer size when marshaling"};
inline constexpr Sentinel ErrBigTime{"ulid: time too big"};
inline constexpr Sentinel ErrOverflow{"ulid: overflow when unmarshaling"};
inline constexpr Sentinel ErrMonotonicOverflow{"ulid: monotonic entropy overflow"};
inline constexpr Sentinel ErrScanValue{"ulid: source value must be a string or byte slice"};

inline constexpr std::string_view kEncoding = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kEncodedSize = 26;
inline constexpr std::size_t kBinarySize = 16;
inline constexpr std::size_t kEntropySize = 10;
inline constexpr std::uint64_t kMaxTime = (std::uint64_t{1} << 48) - 1;

using Raw = std::array<std::uint8_t, kBinarySize>;

// One identifier; the default value is all zero.
class ULID {
 public:
  ULID() = default;
  explicit ULID(const Raw& bytes) : bytes_(bytes) {}

  const Raw& Bytes() const { return bytes_; }
  std::array<std::uint8_t, kEntropySize> Entropy() const;
  // The time stamp in milliseconds since the Unix epoch.
  std::uint64_t Time() const;
  // ErrBigTime when `ms` does not fit in 48 bits.
  Error SetTime(std::uint64_t ms);
  // ErrDataSize unless `entropy` holds exactly 10 bytes.
  Error SetEntropy(std::span<const std::uint8_t> entropy);

  std::vector<std::uint8_t> MarshalBinary() const { return {bytes_.begin(), bytes_.end()}; }
  // ErrBufferSize unless `dst` holds exactly 16 bytes.
  Error MarshalBinaryTo(std::span<std::uint8_t> dst) const;
  // ErrDataSize unless `data` holds exactly 16 bytes.
  Error UnmarshalBinary(std::span<const std::uint8_t> data);

  // The 26-character text.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // ErrBufferSize unless `dst` holds exactly 26 characters.
  Error MarshalTextTo(std::span<char> dst) const;
  // Parses leniently (see Parse); on failure the value is unchanged.
  Error UnmarshalText(std::string_view text);

  // -1, 0 or 1 by byte-wise comparison.
  int Compare(const ULID& other) const;
  bool IsZero() const { return *this == ULID(); }
  friend bool operator==(const ULID&, const ULID&) = default;

 private:
  Raw bytes_{};
};

// The lenient parser: exactly 26 characters (ErrDataSize), a first character not above '7'
// (ErrOverflow); any other character outside the alphabet counts as zero. Lower case is accepted.
std::pair<ULID, Error> Parse(std::string_view text);
// Like Parse, but a character outside the alphabet gives ErrInvalidCharacters.
std::pair<ULID, Error> ParseStrict(std::string_view text);

// Where New takes the ten entropy bytes of an identifier created at `ms`.
class EntropySource {
 public:
  virtual ~EntropySource() = default;
  virtual Error Read(std::uint64_t ms, std::span<std::uint8_t, kEntropySize> out) = 0;
};

// Entropy from a pseudo-random generator seeded with `seed`. Within one millisecond each read
// adds a random amount in [1, inc] to the previous entropy (inc 0 means 4294967295), so that
// identifiers of one source sort in creation order; ErrMonotonicOverflow when 80 bits overflow.
class MonotonicEntropy : public EntropySource {
 public:
  MonotonicEntropy(std::uint64_t seed, std::uint64_t inc);
  Error Read(std::uint64_t ms, std::span<std::uint8_t, kEntropySize> out) override;

 private:
  std::mt19937_64 rng_;
  std::uint64_t inc_;
  std::uint64_t ms_ = 0;
  std::uint16_t hi_ = 0;  // the top 16 of the 80 entropy bits
  std::uint64_t lo_ = 0;
};

// A new identifier at `ms` with entropy from `entropy` (all zero when it is null).
std::pair<ULID, Error> New(std::uint64_t ms, EntropySource* entropy);

}  // namespace platform::ulid
