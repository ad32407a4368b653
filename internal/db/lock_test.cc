#include "internal/db/lock.h"

#include <gtest/gtest.h>

namespace internal::db {
namespace {

// Runs of different builds must agree on the key, or they would migrate side by side.
TEST(MigrationLockKey, IsFixedPerDatabaseName) {
  EXPECT_EQ(MigrationLockKey("hourledger"), MigrationLockKey(std::string("hour") + "ledger"));
  EXPECT_NE(MigrationLockKey("hourledger"), MigrationLockKey("hourledger2"));
  EXPECT_NE(MigrationLockKey("a"), MigrationLockKey("A"));  // names are case-sensitive
  // FNV-1a 64 of "hourledger-migrate:" (empty name), as the server sees it: a signed bigint.
  EXPECT_EQ(MigrationLockKey(""), static_cast<std::int64_t>(0x62366d46326f2368ULL));
  // The key of the changes in flight is fixed the same way, and never the lock's own key.
  EXPECT_EQ(ChangeLockKey(""), static_cast<std::int64_t>(0xe1ef0a84b33f19fdULL));  // "hourledger-migrate-change:"
  EXPECT_EQ(ChangeLockKey("hourledger"), ChangeLockKey(std::string("hour") + "ledger"));
  EXPECT_NE(ChangeLockKey("hourledger"), MigrationLockKey("hourledger"));
  EXPECT_NE(ChangeLockKey("hourledger"), ChangeLockKey("hourledger2"));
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
