/*
 * Pins the exact strings that the default naming strategy and its embedding wrapper give for
 * tables, columns and constraint names. A test builds its own strategy and may change its fields
 * midway, so later expectations depend on the settings made above them. Column cases run from one
 * table of pairs; the object-name tests work at the edge of the length limit, where a name turns
 * from plain to hashed.
 */
#include "kiln/schema/naming.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kiln::schema {
namespace {

struct NameCase {
  std::string_view declared;
  std::string_view db_name;
};

const NameCase kDBNames[] = {
    {"ID", "id"},
    {"CreatedAt", "created_at"},
    {"OwnerUserID", "owner_user_id"},
    {"HTTPS", "http_s"},  // "HTTP" precedes "HTTPS" in the initialism table
    {"Foo_Bar", "foo_bar"},
    {"Foo_B", "foo__b"},  // the last capital does not look for an underscore
    {"SSLMode", "ssl_mode"},
    {"APIKey", "api_key"},
    {"UserIDs", "user_ids"},
    {"UTF8Name", "utf8_name"},
    {"aB", "a_b"},
    {"AB", "ab"},
    {"A", "a"},
    {"", ""},
    {"already_snake", "already_snake"},
};

TEST(NamingStrategy, ColumnNameSnakeCases) {
  NamingStrategy ns;
  for (const NameCase& c : kDBNames) {
    // Puts the declared name into a failure message, since the rows share one EXPECT line.
    SCOPED_TRACE(c.declared);
    EXPECT_EQ(ns.ColumnName("ignored", c.declared), c.db_name);
  }
}

// Returns an empty string for "Drop" so that the fallback to the declared name can be tested.
struct Suffixer : Replacer {
  std::string Replace(std::string_view name) const override {
    return name == "Drop" ? "" : std::string(name) + "Suffix";
  }
};

TEST(NamingStrategy, ReplacerAndNoLowerCase) {
  NamingStrategy ns;
  ns.NameReplacer = std::make_shared<Suffixer>();
  // The replacement runs before snake-casing: UserID becomes UserIDSuffix, then user_id_suffix.
  EXPECT_EQ(ns.ColumnName("", "UserID"), "user_id_suffix");
  EXPECT_EQ(ns.ColumnName("", "Drop"), "Drop");  // an empty replacement keeps the name as given
  ns.NoLowerCase = true;
  EXPECT_EQ(ns.ColumnName("", "UserID"), "UserIDSuffix");
}

TEST(NamingStrategy, TableNames) {
  NamingStrategy ns;
  EXPECT_EQ(ns.TableName("Role"), "roles");
  EXPECT_EQ(ns.TableName("Policy"), "policies");
  EXPECT_EQ(ns.TableName("TimeEntry"), "time_entries");
  EXPECT_EQ(ns.TableName("EntityBase"), "entity_bases");
  EXPECT_EQ(ns.JoinTableName("user_roles"), "user_roles");
  EXPECT_EQ(ns.JoinTableName("UserRole"), "user_roles");
  // The prefix stays set for the expectations below, and SingularTable is then added to it.
  ns.TablePrefix = "app_";
  EXPECT_EQ(ns.TableName("Company"), "app_companies");
  EXPECT_EQ(ns.JoinTableName("user_roles"), "app_user_roles");
  ns.SingularTable = true;
  EXPECT_EQ(ns.TableName("Company"), "app_company");
  ns.NoLowerCase = true;
  EXPECT_EQ(ns.JoinTableName("user_roles"), "app_user_roles");  // now through TableName, unchanged
}

TEST(NamingStrategy, ObjectNames) {
  NamingStrategy ns;
  ns.IdentifierMaxLength = 63;
  EXPECT_EQ(ns.RelationshipFKName("users", "Company"), "fk_users_company");
  EXPECT_EQ(ns.IndexName("time_entries", "UserID"), "idx_time_entries_user_id");
  EXPECT_EQ(ns.UniqueName("users", "Email"), "uni_users_email");
  EXPECT_EQ(ns.CheckerName("users", "NameCheck"), "chk_users_NameCheck");  // the column is kept
  EXPECT_EQ(ns.CheckerName("s.t", "c.d"), "chk_s_t_c_d");
}

TEST(NamingStrategy, LongObjectNamesAreHashed) {
  NamingStrategy ns;
  ns.IdentifierMaxLength = 63;
  // The prefix "chk_t_" takes 6 characters, so 57 more reach the limit of 63 exactly.
  std::string exact = "chk_t_" + std::string(57, 'c');
  EXPECT_EQ(ns.CheckerName("t", std::string(57, 'c')), exact);  // 63 characters: unchanged
  std::string long_name = "chk_t_" + std::string(58, 'c');      // 64 characters
  std::string hashed = ns.CheckerName("t", std::string(58, 'c'));
  // 55 kept characters and 8 hash digits make 63, so a shortened name fills the limit.
  EXPECT_EQ(hashed, long_name.substr(0, 55) + "4be3c1ad");  // first 8 hex digits of its SHA-1
  EXPECT_EQ(hashed.size(), 63u);

  ns.IdentifierMaxLength = 0;  // means 64
  EXPECT_EQ(ns.CheckerName("t", std::string(58, 'c')), long_name);
  // 6 + 59 is 65, one over the default limit, so the result is cut back to 64.
  EXPECT_EQ(ns.IndexName("t", std::string(59, 'c')).size(), 64u);
}

TEST(NamingStrategy, LimitCountsCodePoints) {
  NamingStrategy ns;
  ns.IdentifierMaxLength = 10;
  // 6 ASCII characters and 4 two-byte ones are 10 code points but 14 bytes; a byte count would
  // shorten this name.
  EXPECT_EQ(ns.CheckerName("t", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), "chk_t_\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
}

TEST(EmbeddedNamer, ForwardsAndCarriesTable) {
  auto ns = std::make_shared<NamingStrategy>();
  ns->TablePrefix = "p_";
  EmbeddedNamer embedded("users", ns);
  const Namer& namer = embedded;
  EXPECT_EQ(embedded.Table, "users");
  // The wrapper's own Table plays no part here: the name comes from the wrapped strategy, prefix
  // included.
  EXPECT_EQ(namer.TableName("EntityBase"), "p_entity_bases");
  EXPECT_EQ(namer.ColumnName("users", "CreatedAt"), "created_at");
  EXPECT_EQ(namer.RelationshipFKName("users", "Company"), "fk_users_company");
  EXPECT_EQ(namer.UniqueName("users", "Email"), "uni_users_email");
}

}  // namespace
}  // namespace kiln::schema
