/*
 * Checks the dialect's decisions without running a statement. The time zone cases go through the
 * client's real parser first, while Apply and Translate are called directly on a dialect that was
 * never initialized. The remaining tests go through kiln::Open, which runs Initialize, and then
 * look at the registered clause lists or at the error that comes back.
 */
#include "driver/postgres/postgres.h"

#include <gtest/gtest.h>

#include "kiln/schema/naming.h"
#include "platform/pgclient/pgclient.h"

namespace driver::postgres {
namespace {

platform::pgclient::Config parsed(const std::string& dsn) {
  auto [client, err] = platform::pgclient::ParseConfig(dsn);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns one.
  EXPECT_FALSE(err) << err.Message();
  return client;
}

TEST(TimeZoneOf, FirstKeyUpToAmpersandBlankOrEnd) {
  const std::string long_value(100000, 'x');
  struct Case {
    std::string dsn;
    std::optional<std::string> want;
  };
  // TimeZoneOf sees parsed parameters, not text, so quotes and escapes are settled before it runs.
  // In the row with it\'s, the escaped quote keeps the password open, so Mars belongs to the
  // password and the later UTC is the setting.
  const Case cases[] = {
      {"host=h port=5432 user=u password=p dbname=d sslmode=disable", std::nullopt},
      {"host=h TimeZone=Asia/Tokyo sslmode=disable", "Asia/Tokyo"},
      {"postgres://u@h/d?time_zone=UTC&sslmode=disable", "UTC"},
      {"host=h TimeZone=Europe/Paris", "Europe/Paris"},
      {"host=h time_zone=UTC TimeZone=Asia/Tokyo", "UTC"},
      {"host=h TimeZone=Asia/Tokyo time_zone=UTC", "Asia/Tokyo"},
      // A key inside another setting's value is part of that value, not a setting.
      {"host=h password='a TimeZone=Mars' dbname=d", std::nullopt},
      {"host=h password='it\\'s TimeZone=Mars' TimeZone=UTC", "UTC"},
      {"host=h password=a\\ TimeZone=Mars dbname=d", std::nullopt},
      {"host=h application_name = 'x time_zone=Mars'", std::nullopt},
      {"postgres://u:TimeZone=Mars@h/d?sslmode=disable", std::nullopt},
      {"postgres://u:p@h/d?application_name=a&time_zone=UTC", "UTC"},
      {"postgres://u:p@h/d?application_name=TimeZone=Mars", std::nullopt},
      // The value is read as the client reads it: unquoted, unescaped, percent-decoded.
      {"host=h TimeZone='Etc/GMT+3' dbname=d", "Etc/GMT+3"},
      {"postgres://u@h/d?TimeZone=Asia%2FTokyo", "Asia/Tokyo"},
      // Long values are no problem, inside another setting or as the zone itself.
      {"host=h password='TimeZone=" + long_value + "' dbname=d", std::nullopt},
      {"host=h TimeZone=" + long_value, long_value},
  };
  for (const Case& c : cases) {
    // Cut to 80 bytes so that the rows with the 100000-byte value do not flood the trace.
    SCOPED_TRACE(c.dsn.substr(0, 80));
    EXPECT_EQ(TimeZoneOf(parsed(c.dsn)), c.want);
  }
}

TEST(Dialector, ApplyGivesTheNamingStrategyIdentifierLength63UnlessPositive) {
  auto dialect = Open("host=127.0.0.1");
  kiln::Config none;
  ASSERT_FALSE(dialect->Apply(none));
  auto* made = dynamic_cast<kiln::schema::NamingStrategy*>(none.NamingStrategy.get());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->IdentifierMaxLength, 63);

  for (std::int64_t given : {30, 0, -1}) {
    kiln::Config config;
    auto strategy = std::make_shared<kiln::schema::NamingStrategy>();
    strategy->IdentifierMaxLength = given;
    config.NamingStrategy = strategy;
    ASSERT_FALSE(dialect->Apply(config));
    // Read through the test's own pointer, which shows that the caller's object was changed: 30
    // stays, while 0 and -1 become 63.
    EXPECT_EQ(strategy->IdentifierMaxLength, given > 0 ? given : 63);
    EXPECT_EQ(config.NamingStrategy.get(), strategy.get());  // changed in place
  }
}

TEST(Dialector, TranslatesTheFourServerCodesOnly) {
  auto dialect = Open("");
  // Translate looks only at Code; the severity and message merely complete the record.
  auto server = [](const char* code) {
    platform::pgclient::PgError e;
    e.Severity = "ERROR";
    e.Code = code;
    e.Message = "m";
    return platform::pgclient::MakePgError(e);
  };
  EXPECT_TRUE(dialect->Translate(server("23505")).Is(kiln::ErrDuplicatedKey));
  EXPECT_TRUE(dialect->Translate(server("23503")).Is(kiln::ErrForeignKeyViolated));
  EXPECT_TRUE(dialect->Translate(server("42703")).Is(kiln::ErrInvalidField));
  EXPECT_TRUE(dialect->Translate(server("23514")).Is(kiln::ErrCheckConstraintViolated));
  // A server error whose code is not in the table: the lookup fails and the same error comes back,
  // not a copy with other contents.
  const kiln::Error other = server("42P01");
  EXPECT_TRUE(dialect->Translate(other).SameAs(other));
  // This one carries no server record at all, so it is returned before a code is looked up.
  const kiln::Error plain = kiln::Error::New("{}");
  EXPECT_TRUE(dialect->Translate(plain).SameAs(plain));
  // An empty error must stay empty, or a success would turn into a failure.
  EXPECT_FALSE(dialect->Translate(kiln::Error()));
}

// A pool handed over ready-made: nothing is parsed or opened, and the chains are still registered.
std::shared_ptr<kiln::DB> openWithConn(bool without_returning) {
  Config config;
  // Initialize returns at the ready pool before it reads this text, so opening succeeds although
  // the text is no valid DSN.
  config.DSN = "this is not a connection string";
  config.WithoutReturning = without_returning;
  config.Conn = std::make_shared<kiln::SQLDBPool>(platform::sql::OpenDB(platform::pgclient::Config{}));
  auto cfg = std::make_shared<kiln::Config>();
  cfg->DisableAutomaticPing = true;
  cfg->Logger = kiln::logger::Discard();
  auto [db, err] = kiln::Open(New(config), {cfg});
  // The helper carries on after a failure here, so its callers check the handle for null before
  // using it.
  EXPECT_FALSE(err) << err.Message();
  return db;
}

TEST(Dialector, ClauseListsWithAndWithoutReturning) {
  using List = std::vector<std::string>;
  auto with = openWithConn(false);
  ASSERT_NE(with, nullptr);
  EXPECT_EQ(with->Callback().Create().Clauses, (List{"INSERT", "VALUES", "ON CONFLICT", "RETURNING"}));
  EXPECT_EQ(with->Callback().Update().Clauses, (List{"UPDATE", "SET", "FROM", "WHERE", "RETURNING"}));
  EXPECT_EQ(with->Callback().Delete().Clauses, (List{"DELETE", "FROM", "WHERE", "RETURNING"}));
  auto without = openWithConn(true);
  ASSERT_NE(without, nullptr);
  EXPECT_EQ(without->Callback().Create().Clauses, (List{"INSERT", "VALUES", "ON CONFLICT"}));
  EXPECT_EQ(without->Callback().Update().Clauses, (List{"UPDATE", "SET", "FROM", "WHERE"}));
  EXPECT_EQ(without->Callback().Delete().Clauses, (List{"DELETE", "FROM", "WHERE"}));
  // The dialect sets lists for create, update and delete only. The query list comes from the
  // default registration and has no RETURNING, whatever the setting.
  EXPECT_EQ(without->Callback().Query().Clauses,
            (List{"SELECT", "FROM", "WHERE", "GROUP BY", "ORDER BY", "LIMIT", "FOR"}));
}

TEST(Dialector, MalformedConnectionStringIsReturnedByOpen) {
  auto cfg = std::make_shared<kiln::Config>();
  cfg->Logger = kiln::logger::Discard();
  // The dialect's Open only stores the string, so the unclosed quote is not noticed until
  // Initialize parses it; kiln::Open then hands the error on.
  auto [db, err] = kiln::Open(Open("host='unterminated"), {cfg});
  // A handle comes back even on failure, so callers must test the error, not the pointer.
  EXPECT_NE(db, nullptr);
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace driver::postgres
