#include "internal/db/lock.h"

#include <gtest/gtest.h>

namespace internal::db {
namespace {

// Runs of different builds must agree on the keys, or they would migrate side by side.
TEST(MigrationLockKey, IsFixedPerDatabaseAndSchema) {
  EXPECT_EQ(MigrationLockKey("hourledger"), MigrationLockKey(std::string("hour") + "ledger"));
  EXPECT_NE(MigrationLockKey("hourledger"), MigrationLockKey("hourledger2"));
  EXPECT_NE(MigrationLockKey("a"), MigrationLockKey("A"));  // names are case-sensitive
  // FNV-1a 64 as the server sees it, a signed bigint: "hourledger-migrate:" (the database's key of
  // an empty name), the same and a zero byte (a schema's), "hourledger-migrate-change:" and a zero
  // byte (the changes of a schema).
  EXPECT_EQ(MigrationLockKey(""), static_cast<std::int64_t>(0x62366d46326f2368ULL));
  EXPECT_EQ(SchemaLockKey("", ""), static_cast<std::int64_t>(0x519f1647b2d929b8ULL));
  EXPECT_EQ(ChangeLockKey("", ""), static_cast<std::int64_t>(0x2848dc7c943928e7ULL));
  // The zero byte keeps the two names apart: "ab" + "c" is not "a" + "bc".
  EXPECT_NE(SchemaLockKey("ab", "c"), SchemaLockKey("a", "bc"));
  EXPECT_NE(ChangeLockKey("ab", "c"), ChangeLockKey("a", "bc"));
  // Each tenant of a database has its own keys, none of them the database's or another kind's.
  EXPECT_NE(SchemaLockKey("hourledger", "tenant_a"), SchemaLockKey("hourledger", "tenant_b"));
  EXPECT_NE(SchemaLockKey("hourledger", "public"), MigrationLockKey("hourledger"));
  EXPECT_NE(ChangeLockKey("hourledger", "public"), SchemaLockKey("hourledger", "public"));
  EXPECT_NE(ChangeLockKey("hourledger", "tenant_a"), ChangeLockKey("hourledger", "tenant_b"));
}

struct TimeoutCase {
  std::string_view text;
  platform::Duration want;  // -1: an error
};

TEST(ParseLockTimeout, Cases) {
  const TimeoutCase cases[] = {
      {"", kDefaultLockTimeout}, {"2", 2 * platform::kSecond}, {"0", 0}, {"600", 600 * platform::kSecond},
      {"-1", -1},  {"2s", -1}, {" 2", -1}, {"1.5", -1}, {"abc", -1}, {"99999999999999999999", -1},
  };
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto [timeout, err] = ParseLockTimeout(c.text);
    if (c.want < 0) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find("DB_MIGRATE_LOCK_TIMEOUT"), std::string_view::npos);
      EXPECT_NE(err.Message().find(c.text), std::string_view::npos);
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(timeout, c.want);
    }
  }
}

}  // namespace
}  // namespace internal::db
