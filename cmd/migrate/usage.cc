/*
 * Builds the closing part of the command's help from fixed text. Nothing here reads the
 * environment or a setting, so the defaults in parentheses and the exit statuses are plain words
 * that must be edited by hand when the behaviour they describe changes.
 */
#include "cmd/migrate/usage.h"

namespace cmd::migrate {

// The leading newline sets the section apart from what is printed before it. Adjacent literals
// join into one string, so each line needs its own \n. Descriptions start after 27 characters: two
// spaces, a name of up to 24 and a space; longer names put theirs on the next line.
std::string UsageFooter() {
  return "\n"
         "Environment (a DB_ variable unset or empty keeps the default):\n"
         "  DB_HOST                  server host, or hosts separated by commas (localhost)\n"
         "  DB_PORT                  server port, up to 65535; not a positive number: ignored (5432)\n"
         "  DB_USER                  role to connect as (hourledger)\n"
         "  DB_PASSWORD              password (empty: PGPASSWORD, then ~/.pgpass)\n"
         "  DB_NAME                  database to migrate, drop or create (hourledger)\n"
         "  DB_SSLMODE               SSL mode (disable)\n"
         "  DB_MIGRATE_LOCK_TIMEOUT  seconds to wait for the migration lock; 0 tries once (600)\n"
         "  DB_MIGRATE_STALL_TIMEOUT seconds of silence before a stalled run gives up (30)\n"
         "  DB_MIGRATE_TABLE_LOCK_TIMEOUT, DB_MIGRATE_TABLE_LOCK_DEADLINE\n"
         "                           a change's wait for a table's lock per try (1s), and in all (10m)\n"
         "  NO_COLOR                 set and not empty: the trace has no colour codes\n"
         "  PG*                      read by the client library for what the above leave out:\n"
         "                           PGOPTIONS, PGCONNECT_TIMEOUT, PGTARGETSESSIONATTRS, PGSSL*, ...\n"
         "\n"
         "Exit status:\n"
         "  0  success, also when only closing the connection fails; after -h and -version\n"
         "  1  a fatal error (setting, connection, drop, create, lock or migration), SIGINT or\n"
         "     SIGTERM\n"
         "  2  a command-line error or a fatal abort\n"
         "  3  -check found schema changes to make\n"
         "\n"
         "See migrate(1).\n";
}

}  // namespace cmd::migrate
