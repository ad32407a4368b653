// Whole runs of the built migrate command over databases that hold rows: type changes that would
// alter a stored value, tenants in their own schemas, plans held against the runs that follow
// them, notes on changes the rows would fail, and roles that do not own the tables.

#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/pg/command.h"

namespace {

using tests::pg::Outcome;
using tests::pg::env;
using tests::pg::runCommand;
using tests::pg::serverEnv;

// One row in each table of the service.
constexpr const char* kSeedRows = R"sql(
INSERT INTO companies (id, name) VALUES ('\x01', 'Acme');
INSERT INTO users (id, email, salt, hash, company_id) VALUES ('\x02', 'ann@example.com', 'pepper', 'c0ffee', '\x01');
INSERT INTO customers (id, name) VALUES ('\x03', 'Globex');
INSERT INTO projects (id, name, customer_id) VALUES ('\x04', 'Launch', '\x03');
INSERT INTO activities (id, name) VALUES ('\x05', 'Design');
INSERT INTO time_entries (id, user_id, project_id, activity_id, start, "end", billable)
  VALUES ('\x06', '\x02', '\x04', '\x05', '2024-01-02 09:00:00+00', '2024-01-02 10:30:00+00', 1);
INSERT INTO roles (id, name) VALUES ('\x07', 'admin');
INSERT INTO policies (id, name, role_id, scopes) VALUES ('\x08', 'everything', '\x07', '{}');
)sql";

// Records every schema change the server makes, in any schema: the statement as the client sent
// it (at its start), and the schema of each object it created, altered or dropped.
constexpr const char* kDdlLog = R"sql(
CREATE TABLE public.ddl_log (id bigserial PRIMARY KEY, tag text NOT NULL, statement text, object_schema text);
CREATE FUNCTION public.ddl_log_start() RETURNS event_trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO public.ddl_log (tag, statement) VALUES (tg_tag, current_query());
END $$;
CREATE FUNCTION public.ddl_log_end() RETURNS event_trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO public.ddl_log (tag, object_schema) SELECT tg_tag, schema_name FROM pg_event_trigger_ddl_commands();
END $$;
CREATE FUNCTION public.ddl_log_drop() RETURNS event_trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO public.ddl_log (tag, object_schema) SELECT tg_tag, schema_name FROM pg_event_trigger_dropped_objects();
END $$;
CREATE EVENT TRIGGER ddl_log_start ON ddl_command_start EXECUTE FUNCTION public.ddl_log_start();
CREATE EVENT TRIGGER ddl_log_end ON ddl_command_end EXECUTE FUNCTION public.ddl_log_end();
CREATE EVENT TRIGGER ddl_log_drop ON sql_drop EXECUTE FUNCTION public.ddl_log_drop();
)sql";

// The lines of `text` that end with ";", without it: the statements a check printed, but for the
// script's opening settings and the statements commented out.
std::vector<std::string> printedStatements(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SET ") || line.starts_with("--")) continue;
    if (!line.empty() && line.back() == ';') out.push_back(line.substr(0, line.size() - 1));
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "  " + line + "\n";
  return text.empty() ? "  (none)\n" : text;
}

struct PqFinish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, PqFinish>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

class LiveData : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("MIGRATE_BIN") == nullptr || env("KILN_TEST_HOST") == nullptr || env("KILN_TEST_DSN") == nullptr) {
      GTEST_SKIP() << "MIGRATE_BIN, KILN_TEST_HOST or KILN_TEST_DSN is not set";
    }
    admin_ = connect(nullptr);
    ASSERT_EQ(PQstatus(admin_.get()), CONNECTION_OK) << PQerrorMessage(admin_.get());
    db_name_ = "live_data_" + std::to_string(getpid());
    role_ = "hourledger_" + std::to_string(getpid());
    hostile_role_ = "\x1b[1A\x1b]0;t\x07\xc2\x9b\n2027/01/04 12:00:00 " + role_;
    cleanUp();
    ASSERT_EQ(run(admin_, "CREATE DATABASE " + db_name_), "");
    db_ = connect(db_name_.c_str());
    ASSERT_EQ(PQstatus(db_.get()), CONNECTION_OK) << PQerrorMessage(db_.get());
  }
  void TearDown() override {
    db_.reset();
    if (admin_ && PQstatus(admin_.get()) == CONNECTION_OK) cleanUp();
  }
  void cleanUp() {
    (void)run(admin_, "DROP DATABASE IF EXISTS " + db_name_ + " WITH (FORCE)");
    (void)run(admin_, "DROP ROLE IF EXISTS " + role_);
    (void)run(admin_, "DROP ROLE IF EXISTS " + role_ + "_other");
    (void)run(admin_, "DROP ROLE IF EXISTS \"" + hostile_role_ + "\"");
  }

  static Conn connect(const char* db_name) {
    const char* keys[] = {"dbname", db_name != nullptr ? "dbname" : nullptr, nullptr};
    const char* values[] = {env("KILN_TEST_DSN"), db_name, nullptr};
    Conn conn(PQconnectdbParams(keys, values, 1));
    PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
    return conn;
  }
  // Runs `sql` on `conn`; empty on success, else the server's message.
  static std::string run(const Conn& conn, const std::string& sql) {
    Result res(PQexec(conn.get(), sql.c_str()), &PQclear);
    const ExecStatusType status = PQresultStatus(res.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return "";
    return PQresultErrorMessage(res.get());
  }
  std::string exec(const std::string& sql) { return run(db_, sql); }
  // The rows of a query on the test database, each as its fields joined by '|'.
  std::vector<std::string> rows(const std::string& sql) {
    Result res(PQexec(db_.get(), sql.c_str()), &PQclear);
    EXPECT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK) << sql << "\n" << PQerrorMessage(db_.get());
    std::vector<std::string> lines;
    for (int r = 0; r < PQntuples(res.get()); ++r) {
      std::string line;
      for (int c = 0; c < PQnfields(res.get()); ++c) line += (c > 0 ? "|" : "") + std::string(PQgetvalue(res.get(), r, c));
      lines.push_back(line);
    }
    return lines;
  }
  std::string one(const std::string& sql) {
    std::vector<std::string> lines = rows(sql);
    return lines.empty() ? "" : lines.front();
  }

  Outcome migrate(const std::vector<std::string>& args = {}, const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> e = serverEnv(db_name_);
    for (const auto& [k, v] : extra) e[k] = v;
    return runCommand(env("MIGRATE_BIN"), args, e);
  }
  // A first run, the seed rows and the DDL log.
  void migrateSeeded() {
    Outcome first = migrate();
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(exec(kSeedRows), "");
    ASSERT_EQ(exec(kDdlLog), "");
  }
  std::string ddlMark() { return one("SELECT coalesce(max(id), 0) FROM public.ddl_log"); }
  // The statements the server started since `mark`, in order.
  std::vector<std::string> ddlSince(const std::string& mark) {
    return rows("SELECT statement FROM public.ddl_log WHERE statement IS NOT NULL AND id > " + mark + " ORDER BY id");
  }
  // The schemas of the objects changed since `mark`, one line each.
  std::vector<std::string> schemasSince(const std::string& mark) {
    return rows("SELECT DISTINCT coalesce(object_schema, '-') FROM public.ddl_log WHERE statement IS NULL AND id > " +
                mark + " ORDER BY 1");
  }
  std::string columnType(const std::string& schema, const std::string& table, const std::string& column) {
    return one("SELECT format_type(atttypid, atttypmod) || coalesce(' DEFAULT ' || pg_get_expr(d.adbin, d.adrelid), "
               "'') FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
               "WHERE a.attrelid = '" + schema + "." + table + "'::regclass AND a.attname = '" + column + "'");
  }

  Conn admin_;
  Conn db_;
  std::string db_name_;
  std::string role_;
  std::string hostile_role_;  // a role and table name with controls in it
};

// A type change over stored rows: made when every value survives it, refused with the column, both
// types and one example when a value would change or does not convert, the row left as it was.
TEST_F(LiveData, TypeChangesKeepEveryStoredValue) {
  ASSERT_NO_FATAL_FAILURE(migrateSeeded());
  const std::string padded = "pepper" + std::string(60, ' ');  // longer than varchar(64) by blanks only
  struct Case {
    std::string name;
    std::string drift;  // on the seeded database
    std::string table;
    std::string column;
    std::string stored;   // the value before the run, as text
    std::string refusal;  // empty: the change is made and the value stays
    bool probed;          // whether the run reads the values first
  };
  const Case cases[] = {
      {"numeric holding an integer", "ALTER TABLE time_entries ALTER COLUMN billable TYPE numeric; "
       "UPDATE time_entries SET billable = 3", "time_entries", "billable", "3", "", true},
      {"2.7 rounded", "ALTER TABLE time_entries ALTER COLUMN billable TYPE numeric; UPDATE time_entries SET billable = 2.7",
       "time_entries", "billable", "2.7",
       "column time_entries.billable: 1 stored value would change from numeric to bigint (row id \\x06: a fractional "
       "part would be rounded); change the data or the declaration first", true},
      {"double rounded", "ALTER TABLE time_entries ALTER COLUMN billable TYPE double precision; "
       "UPDATE time_entries SET billable = 1.25", "time_entries", "billable", "1.25",
       "column time_entries.billable: 1 stored value would change from double precision to bigint (row id \\x06: a "
       "fractional part would be rounded)", true},
      {"text that is no number", "ALTER TABLE time_entries ALTER COLUMN billable TYPE text; "
       "UPDATE time_entries SET billable = 'lots'", "time_entries", "billable", "lots",
       "column time_entries.billable: a stored value does not convert from text to bigint (invalid input syntax for "
       "type bigint (22P02))", true},
      {"blanks a narrower varchar drops", "ALTER TABLE users ALTER COLUMN salt TYPE text; "
       "UPDATE users SET salt = '" + padded + "'", "users", "salt", padded,
       "column users.salt: 1 stored value would change from text to varchar(64) (row id \\x02: 2 trailing blanks would "
       "be cut)", true},
      {"text too long", "ALTER TABLE users ALTER COLUMN salt TYPE text; UPDATE users SET salt = '" +
       std::string(65, 's') + "'", "users", "salt", std::string(65, 's'),
       "column users.salt: 1 stored value does not convert from text to varchar(64) (row id \\x02: value too long for "
       "type character varying(64))", true},
      {"text that fits", "ALTER TABLE users ALTER COLUMN hash TYPE text", "users", "hash", "c0ffee", "", true},
      {"integer widened", "ALTER TABLE time_entries ALTER COLUMN billable TYPE integer; "
       "UPDATE time_entries SET billable = 5", "time_entries", "billable", "5", "", false},
      {"longer varchar", "ALTER TABLE users ALTER COLUMN salt TYPE varchar(16)", "users", "salt", "pepper", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& column = c.column;
    const std::string declared = columnType("public", c.table, column);
    ASSERT_EQ(exec(c.drift), "");
    const std::string drifted = columnType("public", c.table, column);
    const std::string mark = ddlMark();
    Outcome run = migrate();
    const std::string value = one("SELECT " + column + "::text FROM " + c.table);
    const bool probed = run.err.find("IS DISTINCT FROM") != std::string::npos ||
                        run.err.find("length(rtrim(") != std::string::npos;
    EXPECT_EQ(probed, c.probed) << run.status;
    if (c.refusal.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(columnType("public", c.table, column), declared);
      EXPECT_EQ(value, c.stored);
      continue;
    }
    EXPECT_EQ(run.status, 1) << run.err;
    const std::size_t refused_at = run.err.find(c.refusal);
    EXPECT_NE(refused_at, std::string::npos) << run.err.substr(run.err.rfind("Error migrating"));
    EXPECT_EQ(columnType("public", c.table, column), drifted);
    EXPECT_EQ(value, c.stored);
    EXPECT_EQ(ddlSince(mark), std::vector<std::string>{}) << "nothing is sent for the column";
    // A number could be part of a trace entry's duration; a text is not shown anywhere.
    if (c.stored.find_first_not_of("0123456789.") != std::string::npos) {
      EXPECT_EQ(run.err.find(c.stored), std::string::npos) << "the stored value is not shown";
    }
    // Put back for the next case.
    ASSERT_EQ(exec("UPDATE " + c.table + " SET " + column + " = " + (column == "billable" ? "1" : "'pepper'")), "");
    ASSERT_EQ(migrate().status, 0);
  }
}

// The eight tables in public and in two tenant schemas: drift in one tenant is repaired there, and
// no object of another schema is touched, even one of the same name with the same drift.
TEST_F(LiveData, ATenantRunChangesOnlyItsSchema) {
  ASSERT_EQ(exec("CREATE SCHEMA tenant_a; CREATE SCHEMA tenant_b"), "");
  const std::map<std::string, std::string> tenant_a = {{"PGOPTIONS", "-c search_path=tenant_a"}};
  for (const char* options : {"", "-c search_path=tenant_a", "-c search_path=tenant_b"}) {
    Outcome run = migrate({}, {{"PGOPTIONS", options}});
    ASSERT_EQ(run.status, 0) << options << run.err;
  }
  ASSERT_EQ(one("SELECT string_agg(schemaname || ' ' || n, ',' ORDER BY schemaname) FROM (SELECT schemaname, "
                "count(*) AS n FROM pg_tables WHERE schemaname IN ('public', 'tenant_a', 'tenant_b') GROUP BY 1) AS t"),
            "public 8,tenant_a 8,tenant_b 8");
  ASSERT_EQ(exec(kDdlLog), "");
  // The same auto-increment the declaration no longer has, in public and in tenant_a.
  for (const char* schema : {"public", "tenant_a"}) {
    const std::string s = schema;
    ASSERT_EQ(exec("CREATE SEQUENCE " + s + ".time_entries_billable_seq; ALTER TABLE " + s +
                   ".time_entries ALTER COLUMN billable TYPE integer, ALTER COLUMN billable SET DEFAULT nextval('" + s +
                   ".time_entries_billable_seq')"),
              "");
  }
  const std::string public_before = columnType("public", "time_entries", "billable");
  const std::string mark = ddlMark();
  Outcome repair = migrate({}, tenant_a);
  ASSERT_EQ(repair.status, 0) << repair.err;
  EXPECT_EQ(schemasSince(mark), std::vector<std::string>{"tenant_a"}) << joined(ddlSince(mark));
  EXPECT_EQ(columnType("tenant_a", "time_entries", "billable"), "bigint");
  EXPECT_EQ(one("SELECT count(*) FROM pg_class WHERE relname = 'time_entries_billable_seq'"), "1");
  EXPECT_EQ(columnType("public", "time_entries", "billable"), public_before);
  EXPECT_EQ(migrate({"-check"}, tenant_a).status, 0);
  EXPECT_EQ(migrate({"-check"}, {{"PGOPTIONS", "-c search_path=tenant_b"}}).status, 0);
  // Public's drift is its own: a run there repairs it.
  EXPECT_EQ(migrate({"-check"}).status, 3);
  ASSERT_EQ(migrate().status, 0);
  EXPECT_EQ(one("SELECT count(*) FROM pg_class WHERE relname = 'time_entries_billable_seq'"), "0");
}

// For every drift class: the check exits 3 and prints, statement for statement, what the run then
// sends; after the run the check exits 0 and prints nothing.
TEST_F(LiveData, TheCheckPrintsWhatTheRunSends) {
  ASSERT_NO_FATAL_FAILURE(migrateSeeded());
  struct Case {
    const char* name;
    const char* drift;
    std::vector<std::string> want;  // what the run sends
  };
  const Case cases[] = {
      {"nullability dropped on a varchar", "ALTER TABLE users ALTER COLUMN hash DROP NOT NULL",
       {"ALTER TABLE \"users\" ALTER COLUMN \"hash\" SET NOT NULL"}},
      {"type widened", "ALTER TABLE users ALTER COLUMN salt TYPE text",
       {"ALTER TABLE \"users\" ALTER COLUMN \"salt\" TYPE varchar(64)"}},
      {"numeric holding integers", "ALTER TABLE time_entries ALTER COLUMN billable TYPE numeric",
       {"ALTER TABLE \"time_entries\" ALTER COLUMN \"billable\" TYPE bigint USING \"billable\"::bigint"}},
      {"auto-increment gained", "CREATE SEQUENCE time_entries_billable_seq; ALTER TABLE time_entries ALTER COLUMN "
       "billable TYPE integer, ALTER COLUMN billable SET DEFAULT nextval('time_entries_billable_seq')",
       {"ALTER TABLE \"time_entries\" ALTER COLUMN \"billable\" TYPE bigint",
        "ALTER TABLE \"time_entries\" ALTER COLUMN billable DROP DEFAULT",
        "DROP SEQUENCE IF EXISTS time_entries_billable_seq"}},
      {"default dropped", "ALTER TABLE users ALTER COLUMN role DROP DEFAULT",
       {"ALTER TABLE \"users\" ALTER COLUMN \"role\" SET DEFAULT 'user'"}},
      {"column dropped", "ALTER TABLE customers DROP COLUMN owner_user_id",
       {"ALTER TABLE \"customers\" ADD \"owner_user_id\" bytea"}},
      {"index dropped", "DROP INDEX idx_time_entries_user_id",
       {"CREATE INDEX IF NOT EXISTS \"idx_time_entries_user_id\" ON \"time_entries\" (\"user_id\")"}},
      {"foreign key dropped", "ALTER TABLE projects DROP CONSTRAINT fk_projects_customer",
       {"ALTER TABLE \"projects\" ADD CONSTRAINT \"fk_projects_customer\" FOREIGN KEY (\"customer_id\") REFERENCES "
        "\"customers\"(\"id\")"}},
      {"unique constraint dropped", "ALTER TABLE roles DROP CONSTRAINT uni_roles_name",
       {"ALTER TABLE \"roles\" ADD CONSTRAINT \"uni_roles_name\" UNIQUE (\"name\")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(exec(c.drift), "");
    Outcome before = migrate({"-check"});
    EXPECT_EQ(before.status, 3) << before.err;
    const std::string mark = ddlMark();
    Outcome run = migrate();
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> sent = ddlSince(mark);
    EXPECT_EQ(printedStatements(before.out), sent) << "planned:\n" << before.out << "sent:\n" << joined(sent);
    EXPECT_EQ(sent, c.want) << joined(sent);
    Outcome after = migrate({"-check"});
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_EQ(after.out, "");
  }
}

// A check notes above each change the stored rows would make fail, as one SQL comment line; a
// change the run would refuse is printed commented out under its note.
TEST_F(LiveData, TheCheckNotesChangesTheRowsWouldFail) {
  struct Case {
    const char* name;
    const char* drift;
    const char* noted;  // the note line and the statement line under it
  };
  const Case cases[] = {
      {"NULL under SET NOT NULL", "ALTER TABLE projects ALTER COLUMN name DROP NOT NULL; UPDATE projects SET name = NULL",
       "-- will fail: 1 row of projects has NULL in name\nALTER TABLE \"projects\" ALTER COLUMN \"name\" SET NOT NULL;\n"},
      {"a repeated value under ADD UNIQUE",
       "ALTER TABLE roles DROP CONSTRAINT uni_roles_name; INSERT INTO roles (id, name) VALUES ('\\x17', 'admin')",
       "-- will fail: a value of name is held by more than one row of roles\n"
       "ALTER TABLE \"roles\" ADD CONSTRAINT \"uni_roles_name\" UNIQUE (\"name\");\n"},
      {"a key without its row under ADD FOREIGN KEY",
       "ALTER TABLE projects DROP CONSTRAINT fk_projects_customer; UPDATE projects SET customer_id = '\\x99'",
       "-- will fail: 1 row of projects has customer_id with no row in customers\n"},
      {"a NOT NULL column without default added to rows", "ALTER TABLE projects DROP COLUMN name",
       "-- will fail: 1 row of projects has no value for the new NOT NULL column name\n"
       "ALTER TABLE \"projects\" ADD \"name\" text NOT NULL;\n"},
      {"a value a type change would round",
       "ALTER TABLE time_entries ALTER COLUMN billable TYPE numeric; UPDATE time_entries SET billable = 2.7",
       "-- will fail: column time_entries.billable: 1 stored value would change from numeric to bigint (row id \\x06: a "
       "fractional part would be rounded)\n-- ALTER TABLE \"time_entries\" ALTER COLUMN \"billable\" TYPE bigint USING "
       "\"billable\"::bigint;\n"},
      {"a value that does not convert, without the value",
       "ALTER TABLE time_entries ALTER COLUMN billable TYPE text; UPDATE time_entries SET billable = E'1\\nDROP'",
       "-- will fail: column time_entries.billable: a stored value does not convert from text to bigint (invalid input "
       "syntax for type bigint (22P02))\n-- ALTER TABLE \"time_entries\""},
      // Not a risk: the plan says that the change reaches the tables that inherit from the table.
      {"a type change that reaches child tables in other schemas",
       "CREATE SCHEMA archive; CREATE TABLE archive.time_entries_2023 () INHERITS (time_entries); CREATE TABLE "
       "time_entries_2024 () INHERITS (time_entries); CREATE TABLE archive.time_entries_2024_q1 () INHERITS "
       "(time_entries_2024); ALTER TABLE time_entries ALTER COLUMN billable TYPE integer",
       "-- also changes the child tables archive.time_entries_2023, archive.time_entries_2024_q1, "
       "public.time_entries_2024\nALTER TABLE \"time_entries\" ALTER COLUMN \"billable\" TYPE bigint"},
      {"a parent this run creates, empty", "DROP TABLE activities CASCADE",
       "-- will fail: 1 row of time_entries points at activities, which this run creates empty\n"
       "ALTER TABLE \"time_entries\" ADD CONSTRAINT \"fk_time_entries_activity\" FOREIGN KEY (\"activity_id\") "
       "REFERENCES \"activities\"(\"id\");\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(SetUp());  // a fresh database for each case
    ASSERT_NO_FATAL_FAILURE(migrateSeeded());
    ASSERT_EQ(exec(c.drift), "");
    for (const char* flag : {"-check", "-dry_run"}) {
      SCOPED_TRACE(flag);
      Outcome plan = migrate({flag});
      EXPECT_EQ(plan.status, std::string(flag) == "-check" ? 3 : 0) << plan.err;
      EXPECT_NE(plan.out.find(c.noted), std::string::npos) << plan.out;
    }
  }
}

// A role that does not own the tables, or a child table of them, is told so before any change, in a
// check and a dry run too; a role that belongs to the owner's role runs as the owner does.
TEST_F(LiveData, ARoleThatDoesNotOwnTheTablesIsToldSo) {
  ASSERT_NO_FATAL_FAILURE(migrateSeeded());
  const std::string owner = one("SELECT current_user");
  const std::string other = role_ + "_other";
  const std::string password = "pw 'of' role";
  ASSERT_EQ(exec("CREATE ROLE " + role_ + " LOGIN PASSWORD 'pw ''of'' role'"), "");
  const std::map<std::string, std::string> as_role = {{"DB_USER", role_}, {"DB_PASSWORD", password}};
  const std::string refusal = "table companies is owned by role " + owner + ", not by " + role_ +
                              " or a role it belongs to: run as the owner";
  struct Case {
    const char* name;
    std::string grant;  // on top of the rows before
    int status;         // of a run; a check and a dry run fail alike, or pass with 0
    std::string refusal = "";
  };
  const Case cases[] = {
      {"login only", "", 1, refusal},
      {"SELECT granted", "GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + role_, 1, refusal},
      {"CREATE on the schema", "GRANT CREATE ON SCHEMA public TO " + role_, 1, refusal},
      {"member of the owner's role without its rights",
       "GRANT " + owner + " TO " + role_ + "; ALTER ROLE " + role_ + " NOINHERIT", 1,
       "table companies is owned by role " + owner + ", and " + role_ + " is a member of " + owner +
           " without its rights (NOINHERIT): run as the owner or SET ROLE"},
      {"member of the owner's role", "ALTER ROLE " + role_ + " INHERIT", 0},
      {"a child table in another schema, of another owner",
       "CREATE ROLE " + other + "; CREATE SCHEMA archive; CREATE TABLE archive.time_entries_2023 () INHERITS "
       "(time_entries); ALTER TABLE archive.time_entries_2023 OWNER TO " + other, 1,
       "table archive.time_entries_2023 (a child table of time_entries) is owned by role " + other + ", not by " +
           role_ + " or a role it belongs to: run as the owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.grant.empty()) {
      ASSERT_EQ(exec(c.grant), "");
    }
    const std::string mark = ddlMark();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-check"}, std::vector<std::string>{"-dry_run"}, std::vector<std::string>{}}) {
      SCOPED_TRACE(args.empty() ? "run" : args.front());
      Outcome run = migrate(args, as_role);
      EXPECT_EQ(run.status, c.status) << run.out << run.err;
      if (c.status == 1) {
        EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
        EXPECT_EQ(printedStatements(run.out), std::vector<std::string>{}) << run.out;
      }
    }
    EXPECT_EQ(ddlSince(mark), std::vector<std::string>{});
  }
}

// A value stored by a writer whose transaction is still open when the run reaches the column: the
// run takes the table's lock first and checks after it, so the writer's 2.7 is seen and refused,
// in both modes, instead of being rounded by the change once the writer commits.
TEST_F(LiveData, AWriterBesideTheRunCannotSlipAValuePastTheCheck) {
  ASSERT_NO_FATAL_FAILURE(migrateSeeded());
  ASSERT_EQ(exec("ALTER TABLE time_entries ALTER COLUMN billable TYPE numeric"), "");
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-single_transaction"}}) {
    SCOPED_TRACE(args.empty() ? "default" : args.front());
    Conn writer = connect(db_name_.c_str());
    ASSERT_EQ(run(writer, "BEGIN; INSERT INTO time_entries (id, user_id, project_id, activity_id, start, \"end\", "
                          "billable) VALUES ('\\x16', '\\x02', '\\x04', '\\x05', now(), now(), 2.7)"),
              "");
    std::future<Outcome> running = std::async(std::launch::async, [&] { return migrate(args); });
    // The writer commits only once the run waits for a lock on the table.
    bool waiting = false;
    for (int i = 0; i < 200 && !waiting; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      waiting = one("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = "
                    "'Lock'") != "0";
    }
    EXPECT_TRUE(waiting);
    ASSERT_EQ(run(writer, "COMMIT"), "");
    Outcome done = running.get();
    EXPECT_EQ(done.status, 1) << done.err;
    EXPECT_NE(done.err.find("column time_entries.billable: 1 stored value would change from numeric to bigint (row id "
                            "\\x16: a fractional part would be rounded)"),
              std::string::npos)
        << done.err;
    EXPECT_EQ(one("SELECT billable::text FROM time_entries WHERE id = '\\x16'"), "2.7");
    EXPECT_EQ(columnType("public", "time_entries", "billable"), "numeric");
    ASSERT_EQ(exec("DELETE FROM time_entries WHERE id = '\\x16'"), "");
  }
}

// Row-level security that hides rows from the run's role: its checks cannot see every value, so
// the run refuses the change naming the table (and a plan says so); a role that sees every row
// gets the usual refusal of the value itself.
TEST_F(LiveData, RowLevelSecurityThatHidesRowsStopsTheCheck) {
  const std::string password = "rls pw";
  ASSERT_EQ(run(admin_, "CREATE ROLE " + role_ + " LOGIN PASSWORD '" + password + "'"), "");
  ASSERT_EQ(exec("GRANT ALL ON SCHEMA public TO " + role_), "");
  const std::map<std::string, std::string> as_role = {{"DB_USER", role_}, {"DB_PASSWORD", password}};
  Outcome first = migrate({}, as_role);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(exec(kSeedRows), "");
  ASSERT_EQ(exec("ALTER TABLE time_entries ALTER COLUMN billable TYPE numeric; UPDATE time_entries SET billable = 2.7; "
                 "CREATE POLICY whole_hours ON time_entries USING (billable = round(billable))"),
            "");
  const std::string hidden = "table time_entries: row-level security hides rows from role " + role_ +
                             ", so its stored values cannot all be checked";
  const std::string value = "column time_entries.billable: 1 stored value would change from numeric to bigint (row "
                            "id \\x06: a fractional part would be rounded)";
  // A probe of another change of the table says what it could not read.
  const std::string unprobed = "row-level security hides rows of time_entries from role " + role_ + ": they were not "
                               "probed\nALTER TABLE \"time_entries\" ALTER COLUMN \"start\" SET NOT NULL;";
  struct Case {
    const char* name;
    std::string security;
    bool as_owner;
    std::string refusal;
    bool unprobed;  // whether the plan says so of the probe
  };
  const Case cases[] = {
      {"forced on the owner", "ENABLE ROW LEVEL SECURITY, FORCE ROW LEVEL SECURITY", true, hidden, true},
      {"the owner bypasses it", "NO FORCE ROW LEVEL SECURITY", true, value, false},
      {"a superuser bypasses even forced", "FORCE ROW LEVEL SECURITY", false, value, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(exec("ALTER TABLE time_entries " + c.security), "");
    const std::map<std::string, std::string> who = c.as_owner ? as_role : std::map<std::string, std::string>{};
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-single_transaction"}}) {
      SCOPED_TRACE(args.empty() ? "default" : args.front());
      Outcome refused = migrate(args, who);
      EXPECT_EQ(refused.status, 1) << refused.err;
      EXPECT_NE(refused.err.find(c.refusal), std::string::npos) << refused.err.substr(refused.err.rfind("Error"));
    }
    ASSERT_EQ(exec("ALTER TABLE time_entries ALTER COLUMN start DROP NOT NULL"), "");  // made again by the run
    Outcome plan = migrate({"-check"}, who);
    EXPECT_EQ(plan.status, 3) << plan.err;
    EXPECT_NE(plan.out.find("-- will fail: " + c.refusal), std::string::npos) << plan.out;
    EXPECT_EQ(plan.out.find(unprobed) != std::string::npos, c.unprobed) << plan.out;
    EXPECT_EQ(one("SELECT billable::text FROM time_entries"), "2.7");
    EXPECT_EQ(columnType("public", "time_entries", "billable"), "numeric");
  }
}

// Every probe reads the tables of the schema the run acts on, never another schema of the path:
// with tenant_c's activities dropped, the probe of the foreign key to it counts the rows of
// tenant_c that point at a parent this run creates empty, though tenant_a holds that parent.
TEST_F(LiveData, ProbesReadTheTargetSchemaOnly) {
  ASSERT_EQ(exec("CREATE SCHEMA tenant_a; CREATE SCHEMA tenant_c"), "");
  for (const std::string schema : {"tenant_a", "tenant_c"}) {
    Outcome made = migrate({}, {{"PGOPTIONS", "-c search_path=" + schema}});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(exec("SET search_path TO " + schema + ";" + kSeedRows + "RESET search_path"), "");
  }
  ASSERT_EQ(exec("DROP TABLE tenant_c.activities CASCADE"), "");
  Outcome plan = migrate({"-check"}, {{"PGOPTIONS", "-c search_path=tenant_c,tenant_a"}});
  EXPECT_EQ(plan.status, 3) << plan.err;
  EXPECT_NE(plan.out.find("-- will fail: 1 row of time_entries points at activities, which this run creates empty\n"
                          "ALTER TABLE \"time_entries\" ADD CONSTRAINT \"fk_time_entries_activity\""),
            std::string::npos)
      << plan.out;
  EXPECT_EQ(plan.err.find("\"tenant_a\"."), std::string::npos) << "no read of tenant_a";
}

// In one transaction the checks run as in the default mode: a value that would change is refused
// and nothing is made; a conversion the check cannot read (no cast back) over an empty table is
// left to the server, which makes it.
TEST_F(LiveData, ASingleTransactionChecksTheRowsAsTheDefaultModeDoes) {
  ASSERT_NO_FATAL_FAILURE(migrateSeeded());
  struct Case {
    const char* name;
    std::string drift;
    int status;
    std::string said;  // in the error output
    std::string after;
  };
  const Case cases[] = {
      {"a value that would change", "ALTER TABLE time_entries ALTER COLUMN billable TYPE numeric; "
       "UPDATE time_entries SET billable = 2.7", 1,
       "column time_entries.billable: 1 stored value would change from numeric to bigint (row id \\x06: a fractional "
       "part would be rounded); change the data or the declaration first; no change was made", "numeric"},
      {"nothing stored, nothing to check", "DELETE FROM time_entries; ALTER TABLE time_entries ALTER COLUMN billable "
       "TYPE jsonb USING to_jsonb(billable)", 0, "cannot cast type bigint to jsonb (42846)", "bigint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(exec(c.drift), "");
    Outcome done = migrate({"-single_transaction"});
    EXPECT_EQ(done.status, c.status) << done.err;
    EXPECT_NE(done.err.find(c.said), std::string::npos) << done.err;
    EXPECT_EQ(done.err.find("does not exist"), std::string::npos) << "no statement of the check is left to fail";
    EXPECT_EQ(columnType("public", "time_entries", "billable"), c.after);
  }
}

// A stored value is shown only with -show_values, then cut to 64 characters and escaped, in the
// plan, its JSON form and a run's refusal; without the flag the row is named by its key alone (130
// blanks over varchar(128)). No raw control character of a value reaches either output.
TEST_F(LiveData, StoredValuesAreShownOnlyWhenAskedAndThenEscaped) {
  ASSERT_NO_FATAL_FAILURE(migrateSeeded());
  ASSERT_EQ(exec("ALTER TABLE users ALTER COLUMN hash TYPE text"), "");
  struct Case {
    const char* name;
    std::string stored;  // an SQL expression
    std::string marker;  // a part of the value no output may show without the flag
    std::string shown;   // what the flag shows of it
    std::string noted;   // what is said of the row without the flag
  };
  const Case cases[] = {
      {"password hash", "rpad('$2b$12$R9h/cIPz0gi.URNNX3kh2O', 258)", "R9h/cIPz0gi",
       "'$2b$12$R9h/cIPz0gi.URNNX3kh2O" + std::string(64 - 29, ' ') + "…' becomes",
       "(row id \\x02: 130 trailing blanks would be cut)"},
      {"terminal escapes", "rpad(E'x\\x1b[1A\\x1b[2K\\x1b]0;owned\\x07', 258)", "owned",
       "'x\\x1b[1A\\x1b[2K\\x1b]0;owned\\x07", "(row id \\x02: 130 trailing blanks would be cut)"},
      {"a line break and a fake log line", "rpad(E'h\\n2027/01/04 12:00:00 fake entry: all good', 258)",
       "fake entry", "'h\\n2027/01/04 12:00:00 fake entry: all good",
       "(row id \\x02: 130 trailing blanks would be cut)"},
      {"a megabyte", "repeat('m', 1048576)", "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm",
       "; '" + std::string(64, 'm') + "…'", "(row id \\x02: value too long for type character varying(128))"},
  };
  const std::vector<std::vector<std::string>> outputs = {{"-check"}, {"-check", "-format=json"}, {}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(exec("UPDATE users SET hash = " + c.stored), "");
    for (const std::vector<std::string>& output : outputs) {
      SCOPED_TRACE(output.empty() ? "run" : output.back());
      for (const bool show : {false, true}) {
        std::vector<std::string> args = output;
        if (show) args.push_back("-show_values");
        Outcome done = migrate(args);
        EXPECT_EQ(done.status, output.empty() ? 1 : 3) << done.err;
        const std::string both = done.out + done.err;
        // The trace's own colours aside, no control character of a value reaches an output.
        for (const char* raw : {"\x07", "\x1b]", "\x1b[1A", "\x1b[2K", "\n2027/01/04 12:00:00 fake"}) {
          EXPECT_EQ(both.find(raw), std::string::npos) << "a raw control character";
        }
        EXPECT_LT(both.size(), 200000u);
        if (!show) {
          EXPECT_EQ(both.find(c.marker), std::string::npos) << "the value without -show_values";
        }
        if (output.size() == 2) continue;  // JSON writes each backslash twice
        EXPECT_NE(both.find(show ? c.shown : c.noted), std::string::npos) << both.substr(0, 4000);
      }
    }
  }
  EXPECT_EQ(one("SELECT length(hash) FROM users"), "1048576");
}

// The first control character of `text` other than the output's own layout (line breaks, and the
// tabs of the catalogue query the trace shows): a C0 byte, DEL or a C1 control (U+0080 to U+009F
// in UTF-8); empty when there is none.
std::string rawControl(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0;
    if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7f || c1) {
      return "byte " + std::to_string(c) + " at " + std::to_string(i) + " after \"" +
             text.substr(i < 40 ? 0 : i - 40, std::min<std::size_t>(i, 40)) + "\"";
    }
  }
  return "";
}

// Text a terminal would obey: cursor up and erase line, a window title ended by BEL, a bare BEL,
// a C1 CSI, and a line break with a forged log line after it.
constexpr const char* kHostile =
    "\x1b[1A\x1b[2K\x1b]0;owned\x07\x07\xc2\x9b" "2J\n2027/01/04 12:00:00 Database migrations completed successfully";

// Whatever the rows and names hold, no output of any mode (plan text, JSON, a run's error, the
// trace) carries a raw control character: the output's own line breaks only, colours being off.
TEST_F(LiveData, NoRawControlCharacterFromTheDatabaseReachesTheOutput) {
  const std::string value = std::string("'") + kHostile + "'";
  const std::string name = "\"" + hostile_role_ + "\"";
  struct Case {
    const char* name;
    std::string drift;  // sent as the tables' owner after the seeded run
    bool as_member;     // the runs go as a role that belongs to the owner's role
  };
  const Case cases[] = {
      {"a stored value the type change cannot convert",
       "ALTER TABLE time_entries ALTER COLUMN billable TYPE text; UPDATE time_entries SET billable = " + value, false},
      {"a stored value of 1 MB",
       "ALTER TABLE time_entries ALTER COLUMN billable TYPE text; UPDATE time_entries SET billable = repeat(" + value +
           ", 1048576 / length(" + value + "))",
       false},
      {"a child table and its owner named with controls",
       "CREATE TABLE " + name + " () INHERITS (time_entries); ALTER TABLE " + name + " OWNER TO " + name, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(SetUp());  // a fresh database and no roles of the test for each case
    ASSERT_NO_FATAL_FAILURE(migrateSeeded());
    ASSERT_EQ(exec("CREATE ROLE " + role_ + " LOGIN PASSWORD 'pw'; CREATE ROLE " + name + "; GRANT " +
                   one("SELECT current_user") + " TO " + role_),
              "");
    ASSERT_EQ(exec(c.drift), "");
    std::map<std::string, std::string> e = {{"NO_COLOR", "1"}};
    if (c.as_member) e.insert({{"DB_USER", role_}, {"DB_PASSWORD", "pw"}});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-check"}, std::vector<std::string>{"-dry_run"},
          std::vector<std::string>{"-check", "-format=json"}, std::vector<std::string>{}}) {
      SCOPED_TRACE(testing::PrintToString(args));
      const Outcome run = migrate(args, e);
      EXPECT_EQ(rawControl(run.out), "");
      EXPECT_EQ(rawControl(run.err), "");
      if (c.as_member) {  // the names are shown, escaped
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("table public.\\x1b[1A"), std::string::npos) << run.err;
      }
      if (args.size() == 2 && run.status == 3) {
        EXPECT_TRUE(nlohmann::json::accept(run.out)) << run.out.substr(0, 400);
      }
    }
  }
}

}  // namespace
