#include "kiln/schema/settings.h"

#include <gtest/gtest.h>

namespace kiln::schema {
namespace {

struct SettingsCase {
  std::string_view input;
  TagSettings want;
};

const SettingsCase kSettingsCases[] = {
    {"column: name", {{"COLUMN", " name"}}},     // the value keeps its blank
    {" not null ", {{"NOT NULL", "NOT NULL"}}},  // a bare flag holds its key
    {"default:'a:b'", {{"DEFAULT", "'a:b'"}}},   // later colons stay in the value
    {"a\\;b;c", {{"A;B", "A;B"}, {"C", "C"}}},   // "\;" is a literal separator
    {"default:a\\;b\\;c;x", {{"DEFAULT", "a;b;c"}, {"X", "X"}}},
    {"a\\b;c", {{"A\\B", "A\\B"}, {"C", "C"}}},  // elsewhere a backslash is ordinary
    {"x\\", {{"X\\", "X\\"}}},                   // a trailing one has nothing to join
    {";;", {}},
    {"", {}},
    {"  ;\t", {}},
    {"x;X:1", {{"X", "1"}}},  // of two equal keys the later wins
    {"column:id;primaryKey;type:bytea", {{"COLUMN", "id"}, {"PRIMARYKEY", "PRIMARYKEY"}, {"TYPE", "bytea"}}},
};

TEST(ParseTagSetting, Cases) {
  for (const SettingsCase& c : kSettingsCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ParseTagSetting(c.input, ';'), c.want);
  }
}

TEST(ParseTagSetting, CommaSeparator) {
  EXPECT_EQ(ParseTagSetting("OnDelete:CASCADE, class:btree", ','),
            (TagSettings{{"ONDELETE", "CASCADE"}, {"CLASS", "btree"}}));
}

TEST(CheckTruth, FalseAndEmptyAreOff) {
  for (std::string_view off : {"false", "FALSE", "False", ""}) EXPECT_FALSE(CheckTruth(off)) << off;
  for (std::string_view on : {"no", "0", "true", "PRIMARYKEY"}) EXPECT_TRUE(CheckTruth(on)) << on;
  EXPECT_TRUE(CheckTruth("", "false", "x"));  // any one value suffices
  EXPECT_FALSE(CheckTruth("", "false"));
  EXPECT_FALSE(CheckTruth({}));
}

TEST(ToColumns, TrimsAndKeepsEmptyPieces) {
  EXPECT_EQ(toColumns(" a , b,,c "), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_TRUE(toColumns("").empty());
  EXPECT_EQ(toColumns(" "), (std::vector<std::string>{""}));
}

TEST(RemoveSettingFromTag, Cases) {
  struct Case {
    std::string_view settings;
    std::initializer_list<std::string_view> names;
    std::string_view want;
  };
  const Case cases[] = {
      {"column:id;primaryKey;index", {"column", "index"}, "primaryKey;"},
      {"COLUMN:x;type:bytea", {"column"}, "type:bytea"},  // any case
      {"uniqueIndex;unique", {"unique"}, "uniqueIndex;"},  // "uniqueI..." is no whole setting
      {"type:bytea;uniqueIndex:idx_a", {"index"}, "type:bytea;unique"},  // also inside a longer key
      {"a;b;a", {"a"}, "b;a"},  // the first one only
      {"type:bytea", {"autoincrement"}, "type:bytea"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    EXPECT_EQ(removeSettingFromTag(c.settings, c.names), c.want);
  }
}

TEST(AppendSettingFromTag, PrependsUnlessPresent) {
  EXPECT_EQ(appendSettingFromTag("type:bytea", "primaryKey"), "primaryKey;type:bytea");
  EXPECT_EQ(appendSettingFromTag("type:bytea;primaryKey", "primaryKey"), "type:bytea;primaryKey");
  EXPECT_EQ(appendSettingFromTag("primarykey", "primaryKey"), "primaryKey;primarykey");  // case counts
}

}  // namespace
}  // namespace kiln::schema
