/*
 * Tests the text a plan produces, from a single change up to a whole run. The first two tests are
 * tables that feed changes and settings to ScriptEntry and ScriptPrologue and compare the exact
 * script text, line breaks included. The third gives a Plan a temporary file and reads it back
 * between calls, which shows when a plan writes as well as what. The last one records changes on a
 * plan without a file and checks the parsed JSON document.
 */
#include "internal/models/plan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace internal::models {
namespace {

using kiln::NoteKind;

// The schema argument is left empty, so a bare table name takes its schema from the plan's script
// settings, and a name with a dot brings its own.
kiln::Change change(std::string kind, std::string table) { return kiln::Change::On(std::move(kind), "", table); }

// A change as the script holds it: notes above, the statement commented out when it is refused.
TEST(ScriptEntry, NotesAboveAndRefusedStatementsCommentedOut) {
  // The timeout stands last with a default of 0, so a case that doesn't concern it can leave it
  // out.
  struct Case {
    const char* name;
    PlannedChange planned;
    std::string want;
    platform::Duration lock_timeout = 0;
  };
  // The line break inside the second note matters: written raw, it would end the "-- " comment and
  // leave "of x" to run as SQL.
  kiln::Change noted = change("set not null", "projects");
  noted.Note(NoteKind::kCost, "scans projects under ACCESS EXCLUSIVE").Note(NoteKind::kRisk, "will fail: 1 row\nof x");
  kiln::Change escaped = change("add constraint", "roles");
  // The name carries terminal escapes and a line break followed by DROP. The expected text spells
  // them out as visible characters, ESC as \x1b and the bell as \x07, so DROP stays inside the
  // comment line.
  escaped.Note(NoteKind::kRisk, "will fail: role \x1b[2K\x1b]0;title\a\r\nDROP");
  kiln::Change refused = change("alter type", "time_entries");
  // Only the reason is given here; the "will fail: " before it in the expected script comes from
  // Refuse or the plan.
  refused.Refuse("column time_entries.billable: 1 stored value would change");
  const Case cases[] = {
      {"bare", {change("create index", "users"), "CREATE INDEX i ON users (a)"}, "CREATE INDEX i ON users (a);\n"},
      {"several notes in order, each on one line",
       {noted, "ALTER TABLE projects ALTER COLUMN name SET NOT NULL"},
       "-- scans projects under ACCESS EXCLUSIVE\n-- will fail: 1 row\\nof x\n"
       "ALTER TABLE projects ALTER COLUMN name SET NOT NULL;\n"},
      {"a note holds no raw control character, whatever the catalogue holds",
       {escaped, "ALTER TABLE roles ADD CONSTRAINT u UNIQUE (name)"},
       "-- will fail: role \\x1b[2K\\x1b]0;title\\x07\\r\\nDROP\nALTER TABLE roles ADD CONSTRAINT u UNIQUE (name);\n"},
      {"refused: its reason, then every line commented out",
       {refused, "ALTER TABLE t\nALTER COLUMN b TYPE bigint"},
       "-- will fail: column time_entries.billable: 1 stored value would change\n"
       "-- ALTER TABLE t\n-- ALTER COLUMN b TYPE bigint;\n"},
      {"a lock timeout does not bound a concurrent build, as the run sends it",
       {change("create index", "users"), "CREATE INDEX CONCURRENTLY IF NOT EXISTS i ON users (a)"},
       "SET lock_timeout = 0;\nCREATE INDEX CONCURRENTLY IF NOT EXISTS i ON users (a);\nSET lock_timeout = '1s';\n",
       platform::kSecond},
      {"nor a concurrent drop",
       {change("drop index", "users"), "DROP INDEX CONCURRENTLY IF EXISTS i"},
       "SET lock_timeout = 0;\nDROP INDEX CONCURRENTLY IF EXISTS i;\nSET lock_timeout = '250ms';\n",
       250 * platform::kMillisecond},
      {"a statement in a transaction keeps it",
       {change("create index", "users"), "CREATE INDEX i ON users (a)"}, "CREATE INDEX i ON users (a);\n",
       platform::kSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptSettings settings;
    // The schema stays empty, so a wrong search path line in an entry would show up as a mismatch.
    settings.lock_timeout = c.lock_timeout;
    EXPECT_EQ(ScriptEntry(c.planned, settings), c.want);
  }
}

// A quote inside a schema name is doubled in the quoted form, and the prologue uses that form as
// given. The timeout takes the largest fitting unit: one second gives '1s', but 1500 milliseconds
// are no whole number of seconds and give '1500ms'.
TEST(ScriptPrologue, SchemaAndLockTimeoutAsTheRunHasThem) {
  struct Case {
    ScriptSettings settings;
    std::string want;
  };
  const Case cases[] = {
      {{"tenant_a", "\"tenant_a\"", platform::kSecond},
       "SET search_path TO \"tenant_a\";\nSET lock_timeout = '1s';\n"},
      {{"a\"b", "\"a\"\"b\"", 1500 * platform::kMillisecond},
       "SET search_path TO \"a\"\"b\";\nSET lock_timeout = '1500ms';\n"},
      {{"", "", 250 * platform::kMicrosecond}, "SET lock_timeout = '1ms';\n"},  // rounded up, never 0 (no limit)
      {{"public", "\"public\"", 0}, "SET search_path TO \"public\";\n"},
  };
  for (const Case& c : cases) {
    // The cases have no names, so the wanted text identifies a failing one.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ScriptPrologue(c.settings), c.want);
  }
}

// A SQL plan writes the prologue once, before its first change, and each change as it comes; a
// plan with no change writes nothing, so that a check of a current schema prints nothing.
TEST(Plan, WritesTheScriptAsChangesComeAndTheJsonDocumentAtTheEnd) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // Reading up to EOF leaves the position at the end of the file, so the plan's next write
  // appends. C also allows output right after input without a seek only when the input reached
  // EOF.
  auto read = [&out] {  // the file of the moment: the second half of the test reads another
    std::rewind(out);
    std::string text;
    for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) text += static_cast<char>(c);
    return text;
  };
  Plan sql(PlanFormat::kSql, out);
  sql.SetScript({"public", "\"public\"", platform::kSecond});
  // Finish has nothing to add to a SQL plan, and with no change recorded not even the settings may
  // appear.
  sql.Finish();
  EXPECT_EQ(read(), "");
  sql.Record(change("create index", "users"), "CREATE INDEX a");
  sql.Record(change("create index", "users"), "CREATE INDEX b");
  EXPECT_EQ(read(), "SET search_path TO \"public\";\nSET lock_timeout = '1s';\nCREATE INDEX a;\nCREATE INDEX b;\n");
  EXPECT_EQ(sql.Summary(), "Dry run complete: 2 schema changes planned");
  std::fclose(out);

  // A fresh file keeps the script written above out of what the JSON plan is compared with.
  out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  Plan json(PlanFormat::kJson, out);
  // Recording on a JSON plan only keeps the change; the file stays empty until Finish, since the
  // summary needs the complete list.
  json.Record(change("create index", "users"), "CREATE INDEX a");
  EXPECT_EQ(read(), "");
  json.Finish();
  EXPECT_EQ(read(), json.JSON() + "\n");
  EXPECT_EQ(json.Summary(), "Dry run complete: 1 schema change planned");
  std::fclose(out);
}

TEST(Plan, JsonNamesSchemaNotesAndRefusals) {
  using nlohmann::json;
  // With a null file the plan only keeps its changes, and JSON() can be asked at any moment, even
  // before SetScript, when the schema is null. Comparing parsed documents leaves key order and
  // spacing free.
  Plan plan(PlanFormat::kJson, nullptr);
  EXPECT_EQ(json::parse(plan.JSON()),
            json::parse(R"({"schema":null,"changes":[],"summary":{"changes":0,"risky":0,"kinds":{}}})"));
  plan.SetScript({"tenant_a", "\"tenant_a\"", platform::kSecond});
  kiln::Change risky = change("set not null", "projects");
  risky.Note(NoteKind::kCost, "scans projects").Note(NoteKind::kRisk, "will fail: a").Note(NoteKind::kRisk, "b");
  kiln::Change refused = kiln::Change::On("alter type", "", "archive.entries");
  refused.Refuse("no");
  plan.Record(risky, "ALTER TABLE projects ALTER COLUMN name SET NOT NULL");
  plan.Record(refused, "ALTER TABLE archive.entries ALTER COLUMN b TYPE bigint");
  plan.Record(change("create sequence", "time_entries"), "CREATE SEQUENCE s");
  const json got = json::parse(plan.JSON());
  EXPECT_EQ(got["schema"], "tenant_a");
  EXPECT_EQ(got["changes"][0], json::parse(R"({"statement":"ALTER TABLE projects ALTER COLUMN name SET NOT NULL",
      "schema":"tenant_a","table":"projects","kind":"set not null","risk":"will fail: a; b",
      "notes":[{"kind":"cost","text":"scans projects"},{"kind":"risk","text":"will fail: a"},{"kind":"risk","text":"b"}],
      "refused":null})"));
  EXPECT_EQ(got["changes"][1]["schema"], "archive");  // a qualified table keeps its own schema
  EXPECT_EQ(got["changes"][1]["table"], "entries");
  EXPECT_EQ(got["changes"][1]["risk"], "will fail: no");
  EXPECT_EQ(got["changes"][1]["refused"], "no");
  EXPECT_EQ(got["changes"][2]["table"], "time_entries");  // a sequence belongs to its table
  // The risky count is of changes, not notes: the first change has two risk notes but counts once,
  // the refused one counts through its reason, and the sequence has none, which gives 2 of 3.
  EXPECT_EQ(got["summary"],
            json::parse(R"({"changes":3,"risky":2,"kinds":{"set not null":1,"alter type":1,"create sequence":1}})"));
}

}  // namespace
}  // namespace internal::models
