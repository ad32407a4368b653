// Whole runs of the built migrate command against a real server, judged by the server's catalogue:
// the schema a first run leaves behind, the rules it enforces on rows, the statements later runs send,
// and the repair of drift made by hand.

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pg/command.h"
#include "tests/pg/command_fixture.h"

namespace {

using tests::pg::Outcome;
using tests::pg::env;
using tests::pg::kSeedRows;
using tests::pg::runCommand;
using tests::pg::serverEnv;

// A schema as sorted lines of text, one per column list, constraint and index.
using Snapshot = std::vector<std::string>;

// The lines only `want` holds ("- ") and those only `have` holds ("+ "); empty when they agree.
std::string schemaDiff(const Snapshot& have, const Snapshot& want) {
  Snapshot missing, extra;
  std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(missing));
  std::set_difference(have.begin(), have.end(), want.begin(), want.end(), std::back_inserter(extra));
  std::string text;
  for (const std::string& line : missing) text += "- " + line + "\n";
  for (const std::string& line : extra) text += "+ " + line + "\n";
  return text;
}

// The declared schema, in the catalogue's own spelling (format_type, pg_get_constraintdef).
struct TableDecl {
  std::string name;
  bool base;                             // starts with id, created_at, updated_at and deleted_at
  std::vector<std::string> columns;      // after the common ones when `base`
  std::vector<std::string> indexed;      // plain indexes besides the three of the common columns
  std::vector<std::string> constraints;  // besides the primary key
};

const std::vector<TableDecl>& declaredTables() {
  static const std::vector<TableDecl> tables = {
      {"companies", true, {"name text"}, {}, {}},
      {"users",
       true,
       {"email text NOT NULL", "salt character varying(64) NOT NULL", "hash character varying(128) NOT NULL",
        "role text NOT NULL DEFAULT 'user'::text", "company_id bytea", "hourly_rate numeric NOT NULL DEFAULT 0",
        "companies text[]"},
       {"company_id"},
       {"fk_users_company FOREIGN KEY (company_id) REFERENCES companies(id)", "uni_users_email UNIQUE (email)"}},
      {"customers", true, {"name text", "company_id bytea", "owner_user_id bytea"}, {}, {}},
      {"projects",
       true,
       {"name text NOT NULL", "customer_id bytea NOT NULL"},
       {},
       {"fk_projects_customer FOREIGN KEY (customer_id) REFERENCES customers(id)"}},
      {"activities", true, {"name text", "billing_rate numeric"}, {}, {}},
      {"time_entries",
       true,
       {"user_id bytea NOT NULL", "project_id bytea NOT NULL", "activity_id bytea NOT NULL",
        "start timestamp with time zone NOT NULL", "\"end\" timestamp with time zone NOT NULL", "description text",
        "billable bigint"},
       {"user_id", "project_id", "activity_id"},
       {"fk_time_entries_user FOREIGN KEY (user_id) REFERENCES users(id)",
        "fk_time_entries_project FOREIGN KEY (project_id) REFERENCES projects(id)",
        "fk_time_entries_activity FOREIGN KEY (activity_id) REFERENCES activities(id)"}},
      {"roles", false, {"id bytea NOT NULL", "name text NOT NULL"}, {}, {"uni_roles_name UNIQUE (name)"}},
      {"policies",
       false,
       {"id bytea NOT NULL", "name text NOT NULL", "role_id bytea", "scopes jsonb NOT NULL"},
       {},
       {"fk_roles_policies FOREIGN KEY (role_id) REFERENCES roles(id)"}},
  };
  return tables;
}

// The declared schema in the snapshot's form.
Snapshot declaredSnapshot() {
  Snapshot lines;
  for (const TableDecl& t : declaredTables()) {
    std::vector<std::string> columns = t.columns;
    std::vector<std::string> indexed = t.indexed;
    if (t.base) {
      const std::string stamp = " timestamp with time zone";
      columns.insert(columns.begin(),
                     {"id bytea NOT NULL", "created_at" + stamp, "updated_at" + stamp, "deleted_at" + stamp});
      indexed.insert(indexed.begin(), {"created_at", "updated_at", "deleted_at"});
    }
    for (std::size_t i = 0; i < columns.size(); ++i) {
      lines.push_back("column " + t.name + " " + (i < 9 ? "0" : "") + std::to_string(i + 1) + " " + columns[i]);
    }
    lines.push_back("constraint " + t.name + " " + t.name + "_pkey PRIMARY KEY (id)");
    lines.push_back("index CREATE UNIQUE INDEX " + t.name + "_pkey ON public." + t.name + " USING btree (id)");
    for (const std::string& c : t.constraints) {
      lines.push_back("constraint " + t.name + " " + c);
      const std::size_t unique = c.find(" UNIQUE (");
      if (unique != std::string::npos) {
        lines.push_back("index CREATE UNIQUE INDEX " + c.substr(0, unique) + " ON public." + t.name +
                        " USING btree " + c.substr(unique + 8));
      }
    }
    for (const std::string& c : indexed) {
      lines.push_back("index CREATE INDEX idx_" + t.name + "_" + c + " ON public." + t.name + " USING btree (" + c +
                      ")");
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Records every schema-changing statement the server starts, whoever sends it.
constexpr const char* kDdlLog = R"sql(
CREATE TABLE ddl_log (id bigserial PRIMARY KEY, tag text NOT NULL, statement text NOT NULL);
CREATE FUNCTION ddl_log_record() RETURNS event_trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO ddl_log (tag, statement) VALUES (tg_tag, current_query());
END $$;
CREATE EVENT TRIGGER ddl_log_start ON ddl_command_start EXECUTE FUNCTION ddl_log_record();
)sql";

struct Ddl {
  std::string tag;
  std::string statement;
};

// How often `word` stands in `text`.
std::size_t countOf(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

std::vector<std::string> tagsOf(const std::vector<Ddl>& ddl) {
  std::vector<std::string> tags;
  for (const Ddl& d : ddl) tags.push_back(d.tag);
  return tags;
}

std::string describe(const std::vector<Ddl>& ddl) {
  std::string text;
  for (const Ddl& d : ddl) text += "  " + d.statement + "\n";
  return text.empty() ? "  (none)\n" : text;
}

using tests::pg::Conn;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

class MigrateSchema : public tests::pg::CommandTest {
 protected:
  MigrateSchema() : CommandTest("schema_e2e_") {}
  void TearDown() override {
    db_.reset();
    CommandTest::TearDown();
  }

  // Creates the database with a first run, connects to it and starts the DDL log.
  void migrateFresh() {
    db_.reset();
    dropDatabase(db_name_);
    first_run_ = migrate({"-create_db"});
    ASSERT_EQ(first_run_.status, 0) << first_run_.out << first_run_.err;
    db_ = connect(db_name_);
    ASSERT_EQ(PQstatus(db_.get()), CONNECTION_OK) << PQerrorMessage(db_.get());
    ASSERT_EQ(exec(kDdlLog), "");
  }

  // Runs `sql` (one or more statements) on the migrated database; empty on success, else the
  // SQLSTATE and the server's message.
  std::string exec(const std::string& sql) {
    Result res(PQexec(db_.get(), sql.c_str()), &PQclear);
    const ExecStatusType status = PQresultStatus(res.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return "";
    const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
    return std::string(state != nullptr ? state : "?????") + " " + PQresultErrorMessage(res.get());
  }

  // The rows of a query on the migrated database, each as its fields joined by '|'.
  std::vector<std::string> rows(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    Result res(PQexecParams(db_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                            nullptr, nullptr, 0),
               &PQclear);
    EXPECT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK) << sql << "\n" << PQerrorMessage(db_.get());
    std::vector<std::string> lines;
    for (int r = 0; r < PQntuples(res.get()); ++r) {
      std::string line;
      for (int c = 0; c < PQnfields(res.get()); ++c) {
        line += (c > 0 ? "|" : "") + std::string(PQgetvalue(res.get(), r, c));
      }
      lines.push_back(line);
    }
    return lines;
  }
  std::string one(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<std::string> lines = rows(sql, params);
    return lines.empty() ? "" : lines.front();
  }

  // Each column with its position among the live ones, type, nullability and default; each
  // constraint; each index.
  Snapshot snapshot() {
    Snapshot lines = rows(R"sql(
      SELECT 'column ' || c.relname || ' '
             || to_char(row_number() OVER (PARTITION BY c.relname ORDER BY a.attnum), 'FM00') || ' '
             || quote_ident(a.attname) || ' ' || format_type(a.atttypid, a.atttypmod)
             || CASE WHEN a.attnotnull THEN ' NOT NULL' ELSE '' END
             || coalesce(' DEFAULT ' || pg_get_expr(d.adbin, d.adrelid), '')
        FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid
        LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
       WHERE c.relnamespace = 'public'::regnamespace AND c.relkind = 'r' AND c.relname <> 'ddl_log'
         AND a.attnum > 0 AND NOT a.attisdropped
      UNION ALL
      SELECT 'constraint ' || conrelid::regclass || ' ' || conname || ' ' || pg_get_constraintdef(oid)
        FROM pg_constraint WHERE connamespace = 'public'::regnamespace AND conrelid <> 'ddl_log'::regclass
      UNION ALL
      SELECT 'index ' || indexdef FROM pg_indexes WHERE schemaname = 'public' AND tablename <> 'ddl_log')sql");
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Every row of every table of the service, by table.
  std::map<std::string, std::string> tableRows() {
    std::map<std::string, std::string> all;
    for (const TableDecl& t : declaredTables()) {
      all[t.name] = one("SELECT coalesce(string_agg(t::text, ' ' ORDER BY t::text), '') FROM " + t.name + " t");
    }
    return all;
  }

  std::int64_t ddlMark() { return std::stoll(one("SELECT coalesce(max(id), 0) FROM ddl_log")); }
  // The schema-changing statements the server started after `mark`, in order.
  std::vector<Ddl> ddlSince(std::int64_t mark) {
    std::vector<Ddl> ddl;
    for (const std::string& line :
         rows("SELECT tag, statement FROM ddl_log WHERE id > $1::bigint ORDER BY id", {std::to_string(mark)})) {
      const std::size_t bar = line.find('|');  // tags hold no bar
      ddl.push_back({line.substr(0, bar), line.substr(bar + 1)});
    }
    return ddl;
  }

  // Runs migrate once more and expects success with no schema change at all.
  void expectQuietRun(const std::string& context) {
    SCOPED_TRACE(context);
    const Snapshot before = snapshot();
    const std::int64_t mark = ddlMark();
    Outcome run = migrate();
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<Ddl> ddl = ddlSince(mark);
    EXPECT_TRUE(ddl.empty()) << "schema changes sent:\n" << describe(ddl);
    EXPECT_EQ(schemaDiff(snapshot(), before), "");
  }

  Conn db_{nullptr, &PQfinish};
  Outcome first_run_;  // the run of migrateFresh
};

TEST_F(MigrateSchema, FirstRunLeavesTheDeclaredSchema) {
  ASSERT_NO_FATAL_FAILURE(migrateFresh());
  EXPECT_EQ(schemaDiff(snapshot(), declaredSnapshot()), "");
  EXPECT_EQ(one("SELECT count(*) FROM pg_indexes WHERE schemaname = 'public' AND indexname LIKE 'idx\\_%'"), "22");
  // The trace of that run: one existence query and one CREATE TABLE per table, one CREATE INDEX
  // per index, and no other schema change.
  const std::string& trace = first_run_.err;
  EXPECT_EQ(countOf(trace, "FROM information_schema.tables WHERE"), 8u) << trace;
  EXPECT_EQ(countOf(trace, "CREATE TABLE "), 8u) << trace;
  EXPECT_EQ(countOf(trace, "CREATE INDEX "), 22u) << trace;
  EXPECT_EQ(countOf(trace, "ALTER "), 0u) << trace;
  EXPECT_EQ(countOf(trace, "COMMENT "), 0u) << trace;
}

TEST_F(MigrateSchema, DeclaredRulesHoldForRows) {
  ASSERT_NO_FATAL_FAILURE(migrateFresh());
  ASSERT_EQ(exec(kSeedRows), "");
  struct Case {
    const char* name;
    const char* sql;
    const char* refusal;  // SQLSTATE and constraint named in the message
  };
  const Case cases[] = {
      {"unknown user", "INSERT INTO time_entries (id, user_id, project_id, activity_id, start, \"end\") "
                       "VALUES ('\\x10', '\\x99', '\\x04', '\\x05', now(), now())",
       "23503 ERROR:  insert or update on table \"time_entries\" violates foreign key constraint "
       "\"fk_time_entries_user\""},
      {"second role of a name", "INSERT INTO roles (id, name) VALUES ('\\x11', 'admin')",
       "23505 ERROR:  duplicate key value violates unique constraint \"uni_roles_name\""},
      {"second user of an email",
       "INSERT INTO users (id, email, salt, hash) VALUES ('\\x12', 'ann@example.com', 's', 'h')",
       "23505 ERROR:  duplicate key value violates unique constraint \"uni_users_email\""},
      {"project without customer", "INSERT INTO projects (id, name) VALUES ('\\x13', 'Orphan')",
       "23502 ERROR:  null value in column \"customer_id\" of relation \"projects\" violates not-null constraint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refused = exec(c.sql);
    EXPECT_EQ(refused.rfind(c.refusal, 0), 0u) << refused;
  }
  ASSERT_EQ(exec("INSERT INTO users (id, email, salt, hash) VALUES ('\\x14', 'bob@example.com', 's', 'h')"), "");
  EXPECT_EQ(one("SELECT role, hourly_rate FROM users WHERE id = '\\x14'"), "user|0");
}

TEST_F(MigrateSchema, LaterRunsOfAMatchingDatabaseSendOnlyReads) {
  ASSERT_NO_FATAL_FAILURE(migrateFresh());
  ASSERT_EQ(exec(kSeedRows), "");
  const auto rows_before = tableRows();
  const std::int64_t mark = ddlMark();
  Outcome run = migrate();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Connecting to database...\n✓ Database connection successful\nRunning database migrations...\n"
                     "✓ Database migrations completed successfully\n");
  const std::vector<Ddl> ddl = ddlSince(mark);
  EXPECT_TRUE(ddl.empty()) << "schema changes sent:\n" << describe(ddl);
  // The trace is there (each table was looked up) and shows no schema change either.
  EXPECT_EQ(countOf(run.err, "FROM information_schema.tables WHERE"), 8u) << run.err;
  for (const char* verb : {"CREATE ", "ALTER ", "COMMENT "}) {
    EXPECT_EQ(run.err.find(verb), std::string::npos) << "the trace shows " << verb << "\n" << run.err;
  }
  EXPECT_EQ(schemaDiff(snapshot(), declaredSnapshot()), "");
  EXPECT_EQ(tableRows(), rows_before);
  expectQuietRun("third run");
}

// Each case starts from a freshly migrated database, changes it by hand, and expects one run to
// bring it back to the declarations with exactly the listed schema changes, leaving the rows as
// they were, and the run after that to change nothing.
TEST_F(MigrateSchema, OneRunRepairsDriftMadeByHand) {
  struct Case {
    const char* name;
    const char* drift;
    bool seeded;       // the tables hold rows (adding a NOT NULL column to users needs it empty)
    const char* lost;  // a table whose rows the drift takes away, or null
    std::vector<std::string> tags;
  };
  const Case cases[] = {
      {"index dropped", "DROP INDEX idx_users_company_id", true, nullptr, {"CREATE INDEX"}},
      {"last column dropped", "ALTER TABLE users DROP COLUMN companies", false, nullptr, {"ALTER TABLE"}},
      {"default dropped", "ALTER TABLE users ALTER COLUMN role DROP DEFAULT", true, nullptr, {"ALTER TABLE"}},
      {"numeric default dropped", "ALTER TABLE users ALTER COLUMN hourly_rate DROP DEFAULT", true, nullptr,
       {"ALTER TABLE"}},
      {"not null dropped", "ALTER TABLE projects ALTER COLUMN name DROP NOT NULL", true, nullptr, {"ALTER TABLE"}},
      {"unique constraint dropped", "ALTER TABLE users DROP CONSTRAINT uni_users_email", true, nullptr,
       {"ALTER TABLE"}},
      {"foreign key dropped", "ALTER TABLE projects DROP CONSTRAINT fk_projects_customer", true, nullptr,
       {"ALTER TABLE"}},
      {"type widened", "ALTER TABLE users ALTER COLUMN salt TYPE text", true, nullptr, {"ALTER TABLE"}},
      {"length narrowed", "ALTER TABLE users ALTER COLUMN salt TYPE varchar(32)", true, nullptr, {"ALTER TABLE"}},
      {"integer narrowed", "ALTER TABLE time_entries ALTER COLUMN billable TYPE integer", true, nullptr,
       {"ALTER TABLE"}},
      // Catalogue type names that begin the declared one: text of text[], timestamp of timestamptz.
      {"array made scalar", "ALTER TABLE users ALTER COLUMN companies TYPE text", true, nullptr, {"ALTER TABLE"}},
      {"time zone dropped", "ALTER TABLE time_entries ALTER COLUMN start TYPE timestamp", true, nullptr,
       {"ALTER TABLE"}},
      {"table dropped", "DROP TABLE policies", true, "policies", {"CREATE TABLE"}},
      {"referenced table dropped",
       "ALTER TABLE time_entries DROP CONSTRAINT fk_time_entries_activity; DROP TABLE activities", false, nullptr,
       {"CREATE TABLE", "CREATE INDEX", "CREATE INDEX", "CREATE INDEX", "ALTER TABLE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(migrateFresh());
    if (c.seeded) {
      ASSERT_EQ(exec(kSeedRows), "");
    }
    auto rows_before = tableRows();
    if (c.lost != nullptr) rows_before[c.lost] = "";
    const Snapshot pristine = snapshot();
    ASSERT_EQ(exec(c.drift), "");
    ASSERT_NE(schemaDiff(snapshot(), pristine), "") << "the drift changed nothing";
    const std::int64_t mark = ddlMark();
    Outcome run = migrate();
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<Ddl> ddl = ddlSince(mark);
    EXPECT_EQ(tagsOf(ddl), c.tags) << "schema changes sent:\n" << describe(ddl);
    EXPECT_EQ(schemaDiff(snapshot(), pristine), "");
    EXPECT_EQ(tableRows(), rows_before);
    if (run.status == 0) expectQuietRun("the run after the repair");
  }
}

// What the declarations do not name is never dropped: a run over it sends no schema change.
TEST_F(MigrateSchema, UndeclaredObjectsAreLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(migrateFresh());
  ASSERT_EQ(exec("ALTER TABLE users ADD nickname text DEFAULT 'anon';"
                 "CREATE INDEX idx_users_email_role ON users (email, role);"
                 "ALTER TABLE projects ADD CONSTRAINT chk_projects_name CHECK (name <> '');"
                 "CREATE TABLE invoices (id bytea PRIMARY KEY, user_id bytea REFERENCES users (id))"),
            "");
  expectQuietRun("a run over undeclared objects");
}

// A column comes back at the end of its table; its unique constraint comes back with it.
TEST_F(MigrateSchema, OneRunRestoresAUniqueColumn) {
  ASSERT_NO_FATAL_FAILURE(migrateFresh());
  ASSERT_EQ(exec("ALTER TABLE users DROP COLUMN email"), "");
  const std::int64_t mark = ddlMark();
  Outcome run = migrate();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(one("SELECT attname || ' ' || format_type(atttypid, atttypmod) || ' ' || attnotnull FROM pg_attribute "
                "WHERE attrelid = 'users'::regclass AND attnum > 0 AND NOT attisdropped ORDER BY attnum DESC"),
            "email text true");
  EXPECT_EQ(one("SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conname = 'uni_users_email'"),
            "UNIQUE (email)");
  const std::vector<Ddl> ddl = ddlSince(mark);
  EXPECT_EQ(tagsOf(ddl), (std::vector<std::string>{"ALTER TABLE", "ALTER TABLE"})) << describe(ddl);
  if (run.status == 0) expectQuietRun("the run after the repair");
}

TEST_F(MigrateSchema, NarrowingAColumnNeverCutsAValue) {
  ASSERT_NO_FATAL_FAILURE(migrateFresh());
  ASSERT_EQ(exec(kSeedRows), "");
  const Snapshot pristine = snapshot();
  const std::string long_hash(200, 'f');
  ASSERT_EQ(exec("ALTER TABLE users ALTER COLUMN hash TYPE text; UPDATE users SET hash = '" + long_hash + "'"), "");
  const auto rows_before = tableRows();

  Outcome refused = migrate();
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("value too long for type character varying(128)"), std::string::npos) << refused.err;
  EXPECT_EQ(one("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = 'users'::regclass "
                "AND attname = 'hash'"),
            "text");
  EXPECT_EQ(tableRows(), rows_before);

  ASSERT_EQ(exec("UPDATE users SET hash = 'c0ffee'"), "");
  Outcome fits = migrate();
  EXPECT_EQ(fits.status, 0) << fits.err;
  EXPECT_EQ(schemaDiff(snapshot(), pristine), "");
  EXPECT_EQ(one("SELECT hash FROM users"), "c0ffee");
}

}  // namespace
