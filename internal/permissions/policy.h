#pragma once

// Permission bits and the per-scope permission map that policies store in a jsonb column.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "kiln/clause/value.h"

namespace internal::permissions {

// A set of permission bits.
using Permission = std::uint64_t;

inline constexpr Permission PermRead = 1;
inline constexpr Permission PermWrite = 2;
inline constexpr Permission PermCreate = 4;
inline constexpr Permission PermList = 8;
inline constexpr Permission PermDelete = 16;
inline constexpr Permission PermModerate = 32;
inline constexpr Permission PermSuperadmin = 64;

// Scope name to permission bits, stored as a JSON object of unsigned numbers; an absent map is
// the JSON literal null.
class Scopes : public kiln::Valuer, public kiln::Scanner {
 public:
  Scopes() = default;
  explicit Scopes(std::map<std::string, Permission> entries) : Entries(std::move(entries)) {}

  std::optional<std::map<std::string, Permission>> Entries;

  std::string TypeName() const override { return "permissions.Scopes"; }
  // "map[name:bits ...]".
  std::string String() const override;
  // The JSON text as bytes.
  std::pair<kiln::Value, platform::Error> Value() const override;
  // Only JSON bytes; on failure the current map stays.
  platform::Error Scan(const kiln::Value& source) override;

  friend bool operator==(const Scopes& a, const Scopes& b) { return a.Entries == b.Entries; }
};

}  // namespace internal::permissions
