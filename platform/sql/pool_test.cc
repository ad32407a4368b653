// Pool behaviour that needs no server.

#include <gtest/gtest.h>

#include "platform/sql/sql.h"

namespace platform::sql {
namespace {

TEST(Open, KnowsOnlyItsDriverNames) {
  auto [db, err] = Open("nosuchdriver", "host=h");
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(err.Message(), "sql: unknown driver \"nosuchdriver\"");
  for (std::string_view name : {"postgres", "pgclient"}) {
    // Nothing needs to listen on port 1: Open only parses the string and builds the pool, so it
    // succeeds without a server.
    auto [ok, none] = Open(name, "host=127.0.0.1 port=1");
    EXPECT_NE(ok, nullptr);
    EXPECT_FALSE(none);
  }
  // The quote is left open, so ParseConfig fails and Open returns before a pool exists.
  auto [bad, parse] = Open("postgres", "password='open");
  EXPECT_EQ(bad, nullptr);
  EXPECT_TRUE(parse);
}

TEST(OpenDB, ConnectsOnlyOnFirstUseAndHidesThePassword) {
  auto [cfg, err] = pgclient::ParseConfig("host=127.0.0.1 port=1 user=u password='hunter 2' dbname=d sslmode=disable");
  ASSERT_FALSE(err);
  std::shared_ptr<DB> db = OpenDB(cfg);  // nothing is dialled yet
  Error ping = db->PingContext(Context());
  ASSERT_TRUE(ping);
  EXPECT_NE(ping.Message().find("127.0.0.1"), std::string_view::npos) << ping.Message();
  EXPECT_EQ(ping.Message().find("hunter"), std::string_view::npos) << ping.Message();
  EXPECT_FALSE(ping.Message().ends_with("\n"));
  std::int64_t n = 0;
  // QueryRowContext has no error to return, so the failed connection travels inside the Row and
  // comes out of Scan.
  EXPECT_EQ(db->QueryRowContext(Context(), "SELECT 1", {})->Scan({&n}).Message(), ping.Message());
}

TEST(OpenDB, CloseEndsEveryLaterCall) {
  std::shared_ptr<DB> db = OpenDB(pgclient::Config());
  EXPECT_FALSE(db->Close());
  EXPECT_TRUE(db->PingContext(Context()).Is(ErrConnDone));
  EXPECT_TRUE(db->ExecContext(Context(), "SELECT 1", {}).second.Is(ErrConnDone));
  // BEGIN would wait for the first statement, but BeginTx takes its connection at once, so a
  // closed pool already fails here.
  EXPECT_TRUE(db->BeginTx(Context(), {}).second.Is(ErrConnDone));
}

}  // namespace
}  // namespace platform::sql
