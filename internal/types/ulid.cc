/*
 * Binds identifiers as raw bytes and reads them back from text or bytes. The two types differ in
 * what they accept and report: ULID refuses null and words its own errors, while CodecULID takes
 * null as no change and passes codec errors on.
 */
#include "internal/types/ulid.h"

#include "platform/fmt.h"

namespace internal::types {
namespace {

kiln::Bytes rawBytes(const platform::ulid::ULID& id) { return kiln::Bytes(id.Bytes().begin(), id.Bytes().end()); }

}  // namespace

std::pair<kiln::Value, platform::Error> ULID::Value() const { return {rawBytes(id_), platform::Error()}; }

kiln::clause::Expr ULID::KilnValue(const kiln::Context&, kiln::DB&) const {
  return kiln::clause::Expr("?", {kiln::Value(rawBytes(id_))});
}

platform::Error ULID::Scan(const kiln::Value& source) {
  if (const auto* text = source.GetIf<std::string>()) {
    auto [parsed, err] = platform::ulid::Parse(*text);
    // %w keeps the codec error as the cause, so callers can still test for it with Is.
    if (err) return platform::Errorf("failed to parse ULID: %w", err);
    id_ = parsed;
    return {};
  }
  if (const auto* bytes = source.GetIf<kiln::Bytes>()) {
    // Checked ahead of the codec so that the message can give the actual length, for example 15.
    if (bytes->size() != platform::ulid::kBinarySize) {
      return platform::Errorf("cannot scan []byte of length %d into ULID", bytes->size());
    }
    return id_.UnmarshalBinary(*bytes);
  }
  return platform::Errorf("cannot scan %s into ULID", source.TypeName());
}

std::pair<kiln::Value, platform::Error> CodecULID::Value() const { return {rawBytes(id_), platform::Error()}; }

platform::Error CodecULID::Scan(const kiln::Value& source) {
  if (source.IsNull()) return {};
  if (const auto* text = source.GetIf<std::string>()) return id_.UnmarshalText(*text);
  if (const auto* bytes = source.GetIf<kiln::Bytes>()) return id_.UnmarshalBinary(*bytes);
  return platform::ulid::ErrScanValue;
}

}  // namespace internal::types
