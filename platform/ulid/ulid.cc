/*
 * Builds identifiers from a 48-bit millisecond time and ten entropy bytes, and converts them to
 * and from binary and text. Time sits in bytes 0 to 5 and entropy in bytes 6 to 15, both
 * big-endian, so comparing bytes orders by time first. Text conversion passes through one 128-bit
 * number, cut into 5-bit groups. New sets the time and then asks its source for entropy;
 * MonotonicEntropy remembers its last value and steps it while the millisecond stays the same.
 * Setters check their input before writing, so a refused value changes nothing.
 */
#include "platform/ulid/ulid.h"

#include <algorithm>
#include <cstring>

namespace platform::ulid {
namespace {

using U128 = unsigned __int128;

// Lies outside the 5-bit values 0..31, so it cannot be confused with a decoded character.
constexpr std::uint8_t kInvalid = 0xFF;

// Character to 5-bit value; upper and lower case letters of the alphabet, kInvalid elsewhere.
constexpr std::array<std::uint8_t, 256> makeDecoding() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::size_t i = 0; i < kEncoding.size(); ++i) {
    char c = kEncoding[i];
    // The cast matters where char is signed: a byte above 127 would otherwise give a negative
    // index.
    table[static_cast<unsigned char>(c)] = static_cast<std::uint8_t>(i);
    // In ASCII a lower case letter is 32 above its upper case one: 'A' is 65 and 'a' is 97.
    if (c >= 'A' && c <= 'Z') table[static_cast<unsigned char>(c + 32)] = static_cast<std::uint8_t>(i);
  }
  return table;
}
constexpr std::array<std::uint8_t, 256> kDecoding = makeDecoding();

U128 toNumber(const Raw& bytes) {
  U128 n = 0;
  for (std::uint8_t b : bytes) n = (n << 8) | b;
  return n;
}

Raw fromNumber(U128 n) {
  Raw bytes{};
  for (std::size_t i = kBinarySize; i > 0; --i) {
    bytes[i - 1] = static_cast<std::uint8_t>(n & 0xFF);
    n >>= 8;
  }
  return bytes;
}

std::pair<ULID, Error> parse(std::string_view text, bool strict) {
  if (text.size() != kEncodedSize) return {ULID(), ErrDataSize};
  // 26 characters hold 130 bits, two more than fit. Letters sort above digits in ASCII, so a
  // leading 'Z' also ends here, before the alphabet is looked at.
  if (text[0] > '7') return {ULID(), ErrOverflow};
  U128 n = 0;
  for (char c : text) {
    std::uint8_t v = kDecoding[static_cast<unsigned char>(c)];
    if (v == kInvalid) {
      if (strict) return {ULID(), ErrInvalidCharacters};
      v = 0;
    }
    n = (n << 5) | v;  // the first character's two top bits fall off: it is at most 7
  }
  return {ULID(fromNumber(n)), Error()};
}

}  // namespace

std::array<std::uint8_t, kEntropySize> ULID::Entropy() const {
  std::array<std::uint8_t, kEntropySize> e{};
  std::copy(bytes_.begin() + 6, bytes_.end(), e.begin());
  return e;
}

std::uint64_t ULID::Time() const {
  std::uint64_t ms = 0;
  for (std::size_t i = 0; i < 6; ++i) ms = (ms << 8) | bytes_[i];
  return ms;
}

Error ULID::SetTime(std::uint64_t ms) {
  // Without this check, bits above the 48th would be dropped silently by the loop.
  if (ms > kMaxTime) return ErrBigTime;
  for (std::size_t i = 6; i > 0; --i) {
    bytes_[i - 1] = static_cast<std::uint8_t>(ms & 0xFF);
    ms >>= 8;
  }
  return {};
}

Error ULID::SetEntropy(std::span<const std::uint8_t> entropy) {
  if (entropy.size() != kEntropySize) return ErrDataSize;
  std::copy(entropy.begin(), entropy.end(), bytes_.begin() + 6);
  return {};
}

Error ULID::MarshalBinaryTo(std::span<std::uint8_t> dst) const {
  if (dst.size() != kBinarySize) return ErrBufferSize;
  std::copy(bytes_.begin(), bytes_.end(), dst.begin());
  return {};
}

Error ULID::UnmarshalBinary(std::span<const std::uint8_t> data) {
  if (data.size() != kBinarySize) return ErrDataSize;
  std::copy(data.begin(), data.end(), bytes_.begin());
  return {};
}

std::string ULID::String() const {
  // The text already has the exact size, the one thing MarshalTextTo can refuse, so its result is
  // ignored.
  std::string text(kEncodedSize, '0');
  (void)MarshalTextTo(text);
  return text;
}

Error ULID::MarshalTextTo(std::span<char> dst) const {
  if (dst.size() != kEncodedSize) return ErrBufferSize;
  U128 n = toNumber(bytes_);
  // Filled from the last character back, taking the lowest 5 bits each time. The last 25
  // characters use 125 bits, which leaves 3 for the first, so it is '0' to '7'.
  for (std::size_t i = kEncodedSize; i > 0; --i) {
    dst[i - 1] = kEncoding[static_cast<std::size_t>(n & 31)];
    n >>= 5;
  }
  return {};
}

Error ULID::UnmarshalText(std::string_view text) {
  // Parsed into a separate value, so the current one survives a failure.
  auto [id, err] = Parse(text);
  if (err) return err;
  *this = id;
  return {};
}

int ULID::Compare(const ULID& other) const {
  int c = std::memcmp(bytes_.data(), other.bytes_.data(), kBinarySize);
  // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
  return (c > 0) - (c < 0);
}

std::pair<ULID, Error> Parse(std::string_view text) { return parse(text, false); }

std::pair<ULID, Error> ParseStrict(std::string_view text) { return parse(text, true); }

MonotonicEntropy::MonotonicEntropy(std::uint64_t seed, std::uint64_t inc)
    : rng_(seed), inc_(inc == 0 ? 4294967295u : inc) {}

Error MonotonicEntropy::Read(std::uint64_t ms, std::span<std::uint8_t, kEntropySize> out) {
  // All-zero entropy marks a source not yet read, so a first read at ms 0 is not taken for a
  // repeat. A different ms, even an earlier one, draws afresh.
  if ((hi_ != 0 || lo_ != 0) && ms == ms_) {
    std::uint64_t step = std::uniform_int_distribution<std::uint64_t>(1, inc_)(rng_);
    std::uint64_t lo = lo_ + step;
    // Unsigned addition wraps, so a smaller sum means a carry: 2^64 - 1 plus 1 gives 0 and carries
    // 1 into hi_.
    bool carry = lo < lo_;
    // Tested before anything is stored, so the previous entropy is kept when the 80 bits would
    // overflow.
    if (carry && hi_ == 0xFFFF) return ErrMonotonicOverflow;
    lo_ = lo;
    hi_ = static_cast<std::uint16_t>(hi_ + carry);
  } else {
    ms_ = ms;
    lo_ = rng_();
    hi_ = static_cast<std::uint16_t>(rng_());
  }
  // Written highest byte first, so a numerically larger entropy also compares larger byte by byte.
  out[0] = static_cast<std::uint8_t>(hi_ >> 8);
  out[1] = static_cast<std::uint8_t>(hi_);
  for (std::size_t i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(lo_ >> (56 - 8 * i));
  return {};
}

std::pair<ULID, Error> New(std::uint64_t ms, EntropySource* entropy) {
  ULID id;
  if (Error err = id.SetTime(ms)) return {ULID(), err};
  if (entropy == nullptr) return {id, Error()};
  std::array<std::uint8_t, kEntropySize> e{};
  // On failure the identifier that already has its time is discarded and a zero one returned.
  if (Error err = entropy->Read(ms, e)) return {ULID(), err};
  (void)id.SetEntropy(e);
  return {id, Error()};
}

}  // namespace platform::ulid
