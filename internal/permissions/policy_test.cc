/*
 * Checks the stored form of the permission map: exact JSON text, the round trip through Scan, the
 * difference between absent and empty maps, and the messages for refused input. Failure tests
 * start from a known map and compare it afterwards, since a failed Scan must leave it unchanged.
 */
#include "internal/permissions/policy.h"

#include <gtest/gtest.h>

#include <string>

namespace internal::permissions {
namespace {

kiln::Bytes bytesOf(std::string_view text) { return kiln::Bytes(text.begin(), text.end()); }

std::string textOf(const kiln::Value& value) {
  const auto* bytes = value.GetIf<kiln::Bytes>();
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<not bytes>";
}

TEST(Scopes, ValueEncodesBitsAndRoundTrips) {
  // Read and write combine as 1 | 2 = 3; names come out in sorted order, so the expected text is
  // stable.
  Scopes scopes({{"projects", PermRead | PermWrite}, {"users", PermSuperadmin}});
  auto [value, err] = scopes.Value();
  ASSERT_FALSE(err);
  EXPECT_EQ(textOf(value), R"({"projects":3,"users":64})");

  Scopes back;
  ASSERT_FALSE(back.Scan(value)) << "scan of the encoded bytes";
  EXPECT_EQ(back, scopes);
}

TEST(Scopes, AbsentAndEmptyMaps) {
  EXPECT_EQ(textOf(Scopes().Value().first), "null");
  EXPECT_EQ(textOf(Scopes(std::map<std::string, Permission>{}).Value().first), "{}");

  Scopes scopes({{"a", PermRead}});
  ASSERT_FALSE(scopes.Scan(bytesOf("null")));
  EXPECT_FALSE(scopes.Entries.has_value());
  ASSERT_FALSE(scopes.Scan(bytesOf(R"({"b": 8, "c": 0})")));
  EXPECT_EQ(scopes.Entries, (std::map<std::string, Permission>{{"b", PermList}, {"c", 0}}));  // replaced, not merged
}

TEST(Scopes, OnlyBytesAreScanned) {
  Scopes scopes({{"a", PermRead}});
  struct Case {
    kiln::Value source;
    std::string_view message;
  };
  // The string case holds valid JSON yet is refused, because Scan goes by the value's type and
  // takes kiln::Bytes only.
  const Case cases[] = {
      {kiln::Value(std::string(R"({"a":1})")), R"(Failed to unmarshal JSONB value:{"a":1})"},
      {kiln::Value(), "Failed to unmarshal JSONB value:<nil>"},
      {kiln::Value(std::int64_t{3}), "Failed to unmarshal JSONB value:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(scopes.Scan(c.source).Message(), c.message);
  }
  EXPECT_EQ(scopes, Scopes({{"a", PermRead}}));
}

TEST(Scopes, DecodingErrorsKeepTheMap) {
  Scopes scopes({{"a", PermRead}});
  // An unclosed brace fails in the parser; the array and the negative, quoted, fractional and null
  // bits are well-formed JSON and fail in decode.
  for (std::string_view bad : {"", "{", "[1]", R"({"a":-1})", R"({"a":"1"})", R"({"a":1.5})", R"({"b":1,"a":null})"}) {
    EXPECT_TRUE(scopes.Scan(bytesOf(bad))) << bad;
  }
  EXPECT_EQ(scopes, Scopes({{"a", PermRead}}));
}

TEST(Scopes, TextForms) {
  EXPECT_EQ(Scopes({{"b", 3}, {"a", 1}}).String(), "map[a:1 b:3]");
  EXPECT_EQ(Scopes().String(), "map[]");
  EXPECT_EQ(kiln::Value(Scopes()).TypeName(), "permissions.Scopes");
}

}  // namespace
}  // namespace internal::permissions
