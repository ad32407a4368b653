/*
 * Pins down how a planned statement is read into a kind and a table, and how a list of such
 * changes becomes a JSON document. The first test runs a table of statements through the
 * classifier. The second parses the produced text back and compares values, so the order of keys
 * and the spacing don't matter.
 */
#include "cmd/migrate/plan_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace cmd::migrate {
namespace {

// Every template the migrator writes a change from, with what the plan says of it.
TEST(ClassifyChange, EveryStatementTemplate) {
  struct Case {
    std::string statement, kind, table;
  };
  // A table comes back without its SQL quoting: `"tenant_a"."we""ird"` gives tenant_a.we"ird, the
  // doubled quote made single and the schema kept. Where the statement names a column, as in OWNED
  // BY time_entries.id, only the table part is expected. A sequence's own name never counts as a
  // table, and an unlisted ALTER TABLE form is "other" but keeps its table.
  const Case cases[] = {
      {"CREATE TABLE \"companies\" (\"id\" bigserial,PRIMARY KEY (\"id\"))", "create table", "companies"},
      {"CREATE TABLE \"tenant_a\".\"we\"\"ird\" (\"id\" bigint)", "create table", "tenant_a.we\"ird"},
      {"CREATE INDEX IF NOT EXISTS \"idx_users_email\" ON \"users\" (\"email\")", "create index", "users"},
      {"CREATE UNIQUE INDEX CONCURRENTLY IF NOT EXISTS \"i\" ON \"logins\" USING btree(\"code\" desc)",
       "create index", "logins"},
      {"ALTER TABLE \"time_entries\" ADD \"description\" text", "add column", "time_entries"},
      {"ALTER TABLE \"time_entries\" ALTER COLUMN \"billable\" TYPE bigint USING \"billable\"::bigint", "alter type",
       "time_entries"},
      {"ALTER TABLE \"projects\" ALTER COLUMN \"name\" SET NOT NULL", "set not null", "projects"},
      {"ALTER TABLE \"users\" ALTER COLUMN \"hash\" DROP NOT NULL", "drop not null", "users"},
      {"ALTER TABLE \"projects\" ALTER COLUMN \"state\" SET DEFAULT 'open'", "set default", "projects"},
      {"ALTER TABLE time_entries ALTER COLUMN id SET DEFAULT nextval('time_entries_id_seq')", "set default",
       "time_entries"},
      {"ALTER TABLE \"projects\" ALTER COLUMN \"state\" DROP DEFAULT", "drop default", "projects"},
      {"ALTER TABLE \"users\" ADD CONSTRAINT \"uni_users_email\" UNIQUE (\"email\")", "add constraint", "users"},
      {"ALTER TABLE \"users\" DROP CONSTRAINT \"uni_users_email\"", "drop constraint", "users"},
      {"COMMENT ON COLUMN \"users\".\"email\" IS 'the login'", "comment", "users"},
      {"CREATE SEQUENCE IF NOT EXISTS time_entries_id_seq AS bigint", "create sequence", ""},
      {"ALTER SEQUENCE time_entries_id_seq OWNED BY time_entries.id", "alter sequence", "time_entries"},
      {"ALTER SEQUENCE IF EXISTS time_entries_id_seq AS bigint", "alter sequence", ""},
      {"DROP SEQUENCE IF EXISTS public.time_entries_id_seq", "drop sequence", ""},
      {"ALTER TABLE \"users\" RENAME COLUMN \"a\" TO \"b\"", "other", "users"},
      {"VACUUM", "other", ""},
  };
  for (const Case& c : cases) {
    // Puts the statement into each failure message; EXPECT_EQ doesn't stop the loop, so one run
    // reports every case that fails.
    SCOPED_TRACE(c.statement);
    const ChangeKind got = ClassifyChange(c.statement);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.table, c.table);
  }
}

TEST(PlanJSON, ChangesRisksAndSummary) {
  using nlohmann::json;
  // With no changes the list and the kinds are still present, empty rather than null.
  EXPECT_EQ(json::parse(PlanJSON({})), json::parse(R"({"changes":[],"summary":{"changes":0,"risky":0,"kinds":{}}})"));
  // Each entry is statement, risk, cost. The first and third share a kind, and the second names no
  // table.
  const json plan = json::parse(PlanJSON({
      {"ALTER TABLE \"projects\" ALTER COLUMN \"name\" SET NOT NULL", "will fail: 1 row of projects has NULL in name",
       "scans projects under ACCESS EXCLUSIVE (blocks reads and writes): about 1 row, 8 kB"},
      {"CREATE SEQUENCE IF NOT EXISTS s AS bigint", std::nullopt, std::nullopt},
      {"ALTER TABLE \"users\" ALTER COLUMN \"hash\" SET NOT NULL", std::nullopt, std::nullopt},
  }));
  // Comparing the whole object also catches a missing or extra key, and quotes lost from the
  // statement.
  EXPECT_EQ(plan["changes"][0],
            json::parse(R"({"statement":"ALTER TABLE \"projects\" ALTER COLUMN \"name\" SET NOT NULL",
                "table":"projects","kind":"set not null","risk":"will fail: 1 row of projects has NULL in name",
                "cost":"scans projects under ACCESS EXCLUSIVE (blocks reads and writes): about 1 row, 8 kB"})"));
  // On a const json, operator[] requires the key to exist, so these expect a key holding null, not
  // one left out.
  EXPECT_TRUE(plan["changes"][1]["table"].is_null());
  EXPECT_TRUE(plan["changes"][2]["risk"].is_null());
  EXPECT_TRUE(plan["changes"][2]["cost"].is_null());
  // Only the first change has a risk, hence risky 1; the kinds add up to the total, 2 + 1 = 3.
  EXPECT_EQ(plan["summary"], json::parse(R"({"changes":3,"risky":1,"kinds":{"set not null":2,"create sequence":1}})"));
}

}  // namespace
}  // namespace cmd::migrate
