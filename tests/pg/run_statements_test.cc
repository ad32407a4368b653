// How a migration run's statements reach the server: a run in one transaction prepares each
// statement text once for the transaction's length and leaves nothing prepared when it commits.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/models/activity.h"
#include "internal/models/company.h"
#include "internal/models/customer.h"
#include "internal/models/project.h"
#include "internal/models/timeentry.h"
#include "internal/models/user.h"
#include "internal/permissions/roles.h"
#include "kiln/kiln.h"
#include "kiln/logger/logger.h"
#include "kiln/schema/descriptor.h"
#include "tests/pg/migrator_fixture.h"

namespace {

using kiln::schema::ModelRef;
namespace models = internal::models;
namespace permissions = internal::permissions;

kiln::Values entities() {
  return {ModelRef::New<models::Company>(),   ModelRef::New<models::User>(),     ModelRef::New<models::Customer>(),
          ModelRef::New<models::Project>(),   ModelRef::New<models::Activity>(), ModelRef::New<models::TimeEntry>(),
          ModelRef::New<permissions::Role>(), ModelRef::New<permissions::Policy>()};
}

using pgtest::PgMigratorTest;

// The statements this process has prepared on the session `db` runs on.
std::int64_t prepared(const std::shared_ptr<kiln::DB>& db) {
  std::int64_t n = -1;
  kiln::Error err = db->Raw("SELECT count(*) FROM pg_prepared_statements WHERE name LIKE ?",
                            {"kiln\\_" + std::to_string(::getpid()) + "\\_%"})
                        ->Scan(&n)
                        ->Error;
  EXPECT_FALSE(err) << err.Message();
  return n;
}

TEST_F(PgMigratorTest, ARunInOneTransactionPreparesEachTextOnceAndCommitsOnce) {
  std::shared_ptr<kiln::DB> db = Open();
  std::shared_ptr<kiln::DB> tx = db->Begin();
  ASSERT_FALSE(tx->Error) << tx->Error.Message();
  ASSERT_FALSE(tx->AutoMigrate(entities()));
  EXPECT_EQ(Count("information_schema.tables WHERE table_schema = '" + schema_ + "'"), "0");  // not yet committed
  ASSERT_FALSE(tx->AutoMigrate(entities()));  // now up to date: every catalogue read
  const std::int64_t texts = prepared(tx);
  ASSERT_FALSE(tx->AutoMigrate(entities()));  // the same reads again, on the statements already prepared
  EXPECT_EQ(prepared(tx), texts);
  EXPECT_GE(texts, 8);  // the distinct catalogue texts, not the 140 reads of a run
  ASSERT_FALSE(tx->Commit()->Error);
  EXPECT_EQ(Count("information_schema.tables WHERE table_schema = '" + schema_ + "'"), "8");

  if (auto [pool, err] = db->SqlDB(); !err) pool->SetMaxOpenConns(1);  // the session the transaction had
  EXPECT_EQ(prepared(db), 0);
}

// The migrator a handle gives serves the whole run: its own session, and the plain sessions made
// of it, give it back; a session that changes what its statements do gets its own.
TEST_F(PgMigratorTest, OneMigratorServesTheSessionsOfARun) {
  std::shared_ptr<kiln::DB> db = Open();
  std::shared_ptr<driver::postgres::Migrator> m = pgtest::PgMigrator(db);
  ASSERT_NE(m, nullptr);
  const std::shared_ptr<kiln::DB>& session = m->config().DB;
  EXPECT_EQ(session->Migrator(), m);
  EXPECT_EQ(session->Session(kiln::Session{})->Migrator(), m);
  kiln::Session dry;
  dry.DryRun = true;
  EXPECT_NE(session->Session(dry)->Migrator(), m);
  kiln::Session quiet;
  quiet.Logger = kiln::logger::Discard();
  EXPECT_NE(session->Session(quiet)->Migrator(), m);
  EXPECT_NE(session->Table("elsewhere")->Migrator(), m);  // a table of its own
  EXPECT_NE(db->Migrator(), m);                            // the handle makes one per run
}

}  // namespace
