// The bounded statement cache of a connection.

#include "platform/sql/stmt_cache.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

namespace platform::sql::detail {
namespace {

TEST(StmtCache, EvictsTheLeastRecentlyUsedAndGivesItsName) {
  StmtCache cache(2);
  std::string evicted;
  // Add returns a reference into the new entry, which an eviction or removal destroys, so the name
  // is copied for the later comparisons.
  const std::string a = cache.Add("SELECT 1", evicted);
  EXPECT_TRUE(evicted.empty());
  const std::string b = cache.Add("SELECT 2", evicted);
  // Both lookups promote "SELECT 1", which leaves "SELECT 2" at the back of a full cache for the
  // next Add to evict.
  ASSERT_NE(cache.Find("SELECT 1"), nullptr);  // a hit: "SELECT 2" is now the oldest
  EXPECT_EQ(*cache.Find("SELECT 1"), a);
  cache.Add("SELECT 3", evicted);
  EXPECT_EQ(evicted, b);
  EXPECT_EQ(cache.Find("SELECT 2"), nullptr);
  EXPECT_EQ(cache.size(), 2u);

  std::string dropped;
  cache.Remove("SELECT 1", &dropped);
  EXPECT_EQ(dropped, a);
  EXPECT_EQ(cache.Find("SELECT 1"), nullptr);
  EXPECT_EQ(cache.TakeAll().size(), 1u);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(StmtCache, ReAddingATextGivesItANewNameAndKeepsOneEntry) {
  // With room for four, the name reported by the second Add can only come from the replacement,
  // not from an eviction.
  StmtCache cache(4);
  std::string evicted;
  const std::string first = cache.Add("SELECT $1", evicted);
  const std::string second = cache.Add("SELECT $1", evicted);
  EXPECT_NE(first, second);
  EXPECT_EQ(evicted, first);  // the server still holds the first name
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(*cache.Find("SELECT $1"), second);
}

TEST(StmtCache, NamesCarryTheProcessAndNeverRepeat) {
  const std::string prefix = "kiln_" + std::to_string(::getpid()) + "_";
  std::set<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    std::string n = StmtCache::NewName();
    EXPECT_EQ(n.rfind(prefix, 0), 0u) << n;
    EXPECT_LE(n.size(), 63u);
    names.insert(std::move(n));
  }
  // The set drops duplicates, so one repeated name among the 1000 would make it smaller.
  EXPECT_EQ(names.size(), 1000u);
}

}  // namespace
}  // namespace platform::sql::detail
