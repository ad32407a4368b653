// Runs a built command as a subprocess and collects what it printed, for the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace tests::pg {

// The value of the environment variable `name`, or null when it is unset or empty.
const char* env(const char* name);

// The DB_* settings that point the command at the test server (KILN_TEST_HOST, _PORT, _USER,
// _PASSWORD) and its database `db_name`.
std::map<std::string, std::string> serverEnv(const std::string& db_name);

// `text` in double quotes with each double quote doubled: an SQL identifier, or a value of the
// pooler's user list.
std::string doubleQuoted(const std::string& text);

// A query giving the tables, foreign keys, unique constraints, idx_ indexes and invalid indexes of
// the public schema as one line ("8 6 2 22 0" for the service's full schema).
inline constexpr const char* kSchemaCounts =
    "SELECT (SELECT count(*) FROM pg_tables WHERE schemaname = 'public') || ' ' || "
    "(SELECT count(*) FROM pg_constraint WHERE connamespace = 'public'::regnamespace AND contype = 'f') || ' ' || "
    "(SELECT count(*) FROM pg_constraint WHERE connamespace = 'public'::regnamespace AND contype = 'u') || ' ' || "
    "(SELECT count(*) FROM pg_indexes WHERE schemaname = 'public' AND indexname LIKE 'idx\\_%') || ' ' || "
    "(SELECT count(*) FROM pg_index WHERE NOT indisvalid)";
// What kSchemaCounts gives for the service's full schema.
inline constexpr const char* kFullSchema = "8 6 2 22 0";

// One row for each table of the service, holding every column that has a value, and references
// that resolve.
inline constexpr const char* kSeedRows = R"sql(
INSERT INTO companies (id, created_at, updated_at, name)
  VALUES ('\x01', '2024-01-02 03:04:05+00', '2024-01-02 03:04:05+00', 'Acme');
INSERT INTO users (id, email, salt, hash, role, company_id, hourly_rate, companies)
  VALUES ('\x02', 'ann@example.com', 'pepper', 'c0ffee', 'admin', '\x01', 42.5, '{acme,globex}');
INSERT INTO customers (id, name, company_id, owner_user_id) VALUES ('\x03', 'Globex', '\x01', '\x02');
INSERT INTO projects (id, name, customer_id) VALUES ('\x04', 'Launch', '\x03');
INSERT INTO activities (id, name, billing_rate) VALUES ('\x05', 'Design', 80);
INSERT INTO time_entries (id, user_id, project_id, activity_id, start, "end", description, billable)
  VALUES ('\x06', '\x02', '\x04', '\x05', '2024-01-02 09:00:00+00', '2024-01-02 10:30:00+00', 'kick-off', 1);
INSERT INTO roles (id, name) VALUES ('\x07', 'admin');
INSERT INTO policies (id, name, role_id, scopes) VALUES ('\x08', 'everything', '\x07', '{"all": true}');
)sql";

// The exit status and both output streams of one finished run.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `bin` with `args`, the environment `env` only (plus PATH), and no standard input; the status
// is 128 plus the signal number when the process was killed.
Outcome runCommand(const std::string& bin, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env);

// The pid of this process's child named `name`, 0 when there is none.
pid_t childNamed(const std::string& name);

// The directory of the PostgreSQL programs: PG_BINDIR, by default /usr/lib/postgresql/15/bin.
std::string pgBindir();
// The PostgreSQL program `name` (pg_dump, initdb, ...) in pgBindir().
std::string pgTool(const std::string& name);

// Binds `host`:`port` (0: any port) and closes the socket again; the port bound, or 0 when it was taken.
int bindOnce(const std::string& host, int port);
// A port free on every address of `hosts`: the kernel picks one on the first, the others are tried;
// 0 when none was found.
int freePort(const std::vector<std::string>& hosts);

}  // namespace tests::pg
