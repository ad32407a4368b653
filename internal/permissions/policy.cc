/*
 * Converts a scope permission map to and from JSON bytes for storage, and to a short text for
 * display. Writing keeps an absent map (null) apart from an empty one ({}). Reading parses first
 * and then checks the types, and the object's map is replaced only after both succeed.
 */
#include "internal/permissions/policy.h"

#include <nlohmann/json.hpp>

#include "platform/fmt.h"

namespace internal::permissions {
namespace {

using Json = nlohmann::json;
using Map = std::map<std::string, Permission>;

// Reads one JSON object of unsigned numbers (or null, for an absent map) into `out`.
platform::Error decode(const Json& json, std::optional<Map>& out) {
  if (json.is_null()) {
    out.reset();
    return {};
  }
  if (!json.is_object()) return platform::Errorf("json: cannot unmarshal %s into permissions.Scopes", json.type_name());
  // Collected apart from `out`, so a bad entry halfway leaves the caller's map untouched.
  Map entries;
  for (const auto& [name, bits] : json.items()) {
    // The parser marks non-negative integers as unsigned, so 3 passes, while -1, 1.5, "3" and
    // integers too large for 64 bits, which become floating point, are refused.
    if (!bits.is_number_unsigned()) {
      return platform::Errorf("json: cannot unmarshal %s %s into permissions.Permission", bits.type_name(),
                              bits.dump());
    }
    entries[name] = bits.get<Permission>();
  }
  out = std::move(entries);
  return {};
}

}  // namespace

std::string Scopes::String() const {
  std::string out = "map[";
  // Absent and empty maps both print as map[].
  if (Entries) {
    bool first = true;
    for (const auto& [name, bits] : *Entries) {
      if (!first) out += " ";
      first = false;
      out += name + ":" + std::to_string(bits);
    }
  }
  return out + "]";
}

std::pair<kiln::Value, platform::Error> Scopes::Value() const {
  Json json = nullptr;
  if (Entries) {
    json = Json::object();
    for (const auto& [name, bits] : *Entries) json[name] = bits;
  }
  // Invalid UTF-8 in a name is replaced rather than failing the encoding.
  std::string text = json.dump(-1, ' ', false, Json::error_handler_t::replace);
  return {kiln::Bytes(text.begin(), text.end()), platform::Error()};
}

platform::Error Scopes::Scan(const kiln::Value& source) {
  const auto* bytes = source.GetIf<kiln::Bytes>();
  if (bytes == nullptr) return platform::Error::New("Failed to unmarshal JSONB value:" + source.String());
  Json json;
  try {
    json = Json::parse(bytes->begin(), bytes->end());
  } catch (const Json::parse_error& e) {
    // Drops the library's bracketed tag and the two characters that end it, leaving the text from
    // "parse error at" on; without a tag the whole message is used.
    std::string_view what = e.what();  // "[json.exception.parse_error.101] parse error at ..."
    std::size_t tag_end = what.find("] ");
    return platform::Errorf("json: %s", tag_end == std::string_view::npos ? what : what.substr(tag_end + 2));
  }
  std::optional<Map> decoded;
  if (platform::Error err = decode(json, decoded)) return err;
  Entries = std::move(decoded);
  return {};
}

}  // namespace internal::permissions
