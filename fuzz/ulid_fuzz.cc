// Identifier text and bytes: the lenient and the strict parser agree where both succeed, a parsed
// identifier prints as text that parses back to it, and the service's type scans text and bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/pieces.h"
#include "internal/types/ulid.h"
#include "platform/ulid/ulid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ulid = platform::ulid;
  const std::string_view text = fuzz::Text(data, size);
  const auto [lenient, lenient_err] = ulid::Parse(text);
  const auto [strict, strict_err] = ulid::ParseStrict(text);
  if (!strict_err) fuzz::Check(!lenient_err && lenient == strict);
  if (!lenient_err) {
    const auto [again, again_err] = ulid::ParseStrict(lenient.String());
    fuzz::Check(!again_err && again == lenient);
  }

  internal::types::ULID from_text;
  const platform::Error text_err = from_text.Scan(kiln::Value(std::string(text)));
  if (!text_err) fuzz::Check(!lenient_err && from_text.Codec() == lenient);
  internal::types::ULID from_bytes;
  const platform::Error bytes_err = from_bytes.Scan(kiln::Value(kiln::Bytes(data, data + size)));
  fuzz::Check(!bytes_err == (size == ulid::kBinarySize));
  internal::types::CodecULID codec;
  (void)codec.Scan(kiln::Value(std::string(text)));
  return 0;
}
