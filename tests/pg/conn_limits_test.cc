// The pool's connections against the limits of the server that KILN_TEST_DSN names: the size of
// the start-up packet it accepts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/sql/sql.h"

namespace platform::sql {
namespace {

// Options of `packet` bytes in all, as the server counts its start-up packet (without the length
// word): the protocol version, user, database and options pairs, the terminator.
std::string optionsForPacket(const pgclient::Config& config, std::size_t packet) {
  const std::size_t fixed = 4 + 1 + (4 + config.User.size() + 2) + (8 + config.Database.size() + 2) + (7 + 2);
  const std::string prefix = "-c search_path=";
  return prefix + std::string(packet - fixed - prefix.size(), 's');
}

// The largest packet the server takes connects; one byte more is refused before connecting, with
// the reason, instead of the server's closed connection.
TEST(StartupPacket, TheServersLimitIsTheClientsLimit) {
  const char* dsn = std::getenv("KILN_TEST_DSN");
  if (dsn == nullptr || *dsn == '\0') GTEST_SKIP() << "KILN_TEST_DSN is not set";
  for (const char* name : {"PGOPTIONS", "PGAPPNAME", "PGCLIENTENCODING", "PGDATESTYLE", "PGTZ", "PGGEQO"}) {
    unsetenv(name);
  }
  auto [config, err] = pgclient::ParseConfig(dsn);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(config.User.empty() || config.Database.empty()) << "KILN_TEST_DSN names no user or database";
  for (std::size_t packet : {10000, 10001}) {
    SCOPED_TRACE(packet);
    pgclient::Config c = config;
    c.Settings["options"] = optionsForPacket(config, packet);
    const std::shared_ptr<DB> db = OpenDB(c);
    const Error ping = db->PingContext(Context());
    if (packet == 10000) {
      EXPECT_FALSE(ping) << ping.Message();
    } else {
      EXPECT_EQ(ping.Message().substr(0, 75),
                "the connection's start-up packet would be 10001 bytes, and the server accep");
    }
    (void)db->Close();
  }
}

}  // namespace
}  // namespace platform::sql
