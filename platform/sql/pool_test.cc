// Pool behaviour that needs no server.

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/sql/sql.h"

namespace platform::sql {
namespace {

// Checks what the pool promises before any server answers: which driver names open, which silence
// limits are sent to the server, and how an unreachable or closed pool reports errors. Connection
// strings are parsed into a config, which goes either to ServerSilenceStatement or to OpenDB. The
// tests that open a pool aim at port 1 of the loopback host or close it before use, so they expect
// errors, not rows. The table test changes the process environment, which the other tests share.
TEST(Open, KnowsOnlyItsDriverNames) {
  auto [db, err] = Open("nosuchdriver", "host=h");
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(err.Message(), "sql: unknown driver \"nosuchdriver\"");
  for (std::string_view name : {"postgres", "pgclient"}) {
    auto [ok, none] = Open(name, "host=127.0.0.1 port=1");
    EXPECT_NE(ok, nullptr);
    EXPECT_FALSE(none);
  }
  // The quote is never closed, so a known driver name still gives an error and no pool when its
  // connection string does not parse.
  auto [bad, parse] = Open("postgres", "password='open");
  EXPECT_EQ(bad, nullptr);
  EXPECT_TRUE(parse);
}

// The server's end gets the client's silence limits, each unless the user's start-up options set
// it; none under a service file, which may set the connection's own.
TEST(ServerSilenceStatement, SetsWhatTheOptionsLeaveUnset) {
  // The comparison is exact, so the order must stay that of kSilenceLimits; the final true makes
  // each setting last only for the transaction.
  const std::string all =
      "SELECT set_config('tcp_keepalives_idle', '15', true), set_config('tcp_keepalives_interval', '5', true), "
      "set_config('tcp_keepalives_count', '3', true), set_config('tcp_user_timeout', '30000', true)";
  struct Case {
    const char* conn;        // connection string
    const char* pgoptions;   // PGOPTIONS; null: unset
    const char* pgservice;   // PGSERVICE; null: unset
    std::string want;
  };
  // In the fifth row the options setting replaces PGOPTIONS whole: idle=2 is ignored, so idle is
  // still set to 15 and only count is left out.
  const Case cases[] = {
      {"host=h", nullptr, nullptr, all},
      {"host=h", "-c lock_timeout=1s", nullptr, all},
      {"host=h", "-c tcp_keepalives_idle=2 --tcp-user-timeout=3000", nullptr,
       "SELECT set_config('tcp_keepalives_interval', '5', true), set_config('tcp_keepalives_count', '3', true)"},
      {"host=h", "-c tcp_keepalives_idle=2 -c tcp_keepalives_interval=1 -c tcp_keepalives_count=2 -c "
                 "tcp_user_timeout=3000", nullptr, ""},
      // The options setting wins over PGOPTIONS, as the client reads them; so does a run-time parameter.
      {"host=h options='-c tcp_keepalives_count=1'", "-c tcp_keepalives_idle=2", nullptr,
       "SELECT set_config('tcp_keepalives_idle', '15', true), set_config('tcp_keepalives_interval', '5', true), "
       "set_config('tcp_user_timeout', '30000', true)"},
      {"host=h tcp_keepalives_idle=2", nullptr, nullptr,
       "SELECT set_config('tcp_keepalives_interval', '5', true), set_config('tcp_keepalives_count', '3', true), "
       "set_config('tcp_user_timeout', '30000', true)"},
      {"host=h", nullptr, "mine", ""},
      {"service=mine", nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.conn) + " PGOPTIONS=" + (c.pgoptions ? c.pgoptions : "-"));
    // Each row sets or clears both variables before parsing, so nothing carries over from the row
    // before.
    c.pgoptions ? setenv("PGOPTIONS", c.pgoptions, 1) : unsetenv("PGOPTIONS");
    c.pgservice ? setenv("PGSERVICE", c.pgservice, 1) : unsetenv("PGSERVICE");
    auto [config, err] = pgclient::ParseConfig(c.conn);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ServerSilenceStatement(config), c.want);
  }
  // Keeps later tests independent of whichever row comes last.
  unsetenv("PGOPTIONS");
  unsetenv("PGSERVICE");
}

TEST(OpenDB, ConnectsOnlyOnFirstUseAndHidesThePassword) {
  auto [cfg, err] = pgclient::ParseConfig("host=127.0.0.1 port=1 user=u password='hunter 2' dbname=d sslmode=disable");
  ASSERT_FALSE(err);
  std::shared_ptr<DB> db = OpenDB(cfg);  // nothing is dialled yet
  Error ping = db->PingContext(Context());
  ASSERT_TRUE(ping);
  EXPECT_NE(ping.Message().find("127.0.0.1"), std::string_view::npos) << ping.Message();
  // Searching for part of the password also catches a message that quotes it only up to the space.
  EXPECT_EQ(ping.Message().find("hunter"), std::string_view::npos) << ping.Message();
  EXPECT_FALSE(ping.Message().ends_with("\n"));
  std::int64_t n = 0;
  // A failed query still returns a row object; its Scan reports the connection error.
  EXPECT_EQ(db->QueryRowContext(Context(), "SELECT 1", {})->Scan({&n}).Message(), ping.Message());
}

TEST(OpenDB, CloseEndsEveryLaterCall) {
  std::shared_ptr<DB> db = OpenDB(pgclient::Config());
  EXPECT_FALSE(db->Close());
  // ErrConnDone, not a connection failure, shows that the closed state decides the outcome.
  EXPECT_TRUE(db->PingContext(Context()).Is(ErrConnDone));
  EXPECT_TRUE(db->ExecContext(Context(), "SELECT 1", {}).second.Is(ErrConnDone));
  EXPECT_TRUE(db->BeginTx(Context(), {}).second.Is(ErrConnDone));
}

}  // namespace
}  // namespace platform::sql
