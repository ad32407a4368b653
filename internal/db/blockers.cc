/*
 * Asks the server which lock a session waits for and who blocks it, and words the answer as one
 * phrase. The rows of kBlockersQuery are gathered into a Waiting, target words the lock, and
 * holders words the blocking sessions. Names, states and queries from the server are escaped
 * before they enter the phrase. A session that waits for nothing and a failed query both give an
 * empty phrase, so only the error tells them apart.
 */
#include "internal/db/blockers.h"

#include <optional>
#include <vector>

#include "platform/fmt.h"

namespace internal::db {

namespace {

// The columns the query gives: what is waited for, then one row per blocking session (a pid of -1
// when there is none, 0 for a prepared transaction) with its pg_stat_activity row.
constexpr std::string_view kColumns =
    "SELECT w.locktype, COALESCE(w.relation::regclass::text, ''), COALESCE(c.relkind::text, ''), "
    "COALESCE(b.pid, -1)::bigint, a.pid IS NOT NULL, COALESCE(a.state, ''), "
    "COALESCE(floor(extract(epoch FROM now() - a.state_change)), 0)::bigint, "
    "COALESCE(floor(extract(epoch FROM now() - a.query_start)), 0)::bigint, COALESCE(a.query, '') ";

// The lock `$1` waits for and the sessions that pg_blocking_pids names.
const std::string kBlockersQuery = std::string(kColumns) +
    "FROM (SELECT locktype, relation FROM pg_locks WHERE pid = $1::int AND NOT granted LIMIT 1) w "
    "LEFT JOIN pg_class c ON c.oid = w.relation "
    "LEFT JOIN LATERAL (SELECT DISTINCT unnest(pg_blocking_pids($1::int)) AS pid) b ON true "
    "LEFT JOIN pg_stat_activity a ON a.pid = b.pid ORDER BY b.pid";

struct Blocker {
  std::int64_t pid = -1;
  bool known = false;  // pg_stat_activity has a row for it
  std::string state;
  // Seconds since the last state change and since the query began; describe shows one of the two.
  std::int64_t state_secs = 0, query_secs = 0;
  std::string query;
};

// The lock's columns repeat on every row, so each scan overwrites them with the same values; only
// the blockers accumulate.
struct Waiting {
  std::string locktype, relation, relkind;
  std::vector<Blocker> blockers;
};

// Maps pg_class.relkind letters, with partitioned indexes and tables named like plain ones. An
// empty kind, when no pg_class row matched, counts as a table.
std::string relationKind(const std::string& relkind) {
  if (relkind == "i" || relkind == "I") return "index";
  if (relkind == "S") return "sequence";
  if (relkind == "v") return "view";
  if (relkind == "m") return "materialized view";
  if (relkind == "r" || relkind == "p" || relkind.empty()) return "table";
  return "relation";
}

// "the lock on table users" and the words that lead to its holders.
std::pair<std::string, std::string> target(const Waiting& w) {
  if (w.locktype == "relation") {
    return {"the lock on " + relationKind(w.relkind) + " " + platform::EscapeControls(w.relation), ", held by "};
  }
  if (w.locktype == "transactionid") return {"the end of another transaction", ": "};
  // A wait on a virtualxid is a wait for a whole transaction to finish, as CREATE INDEX
  // CONCURRENTLY does, so no lock is named.
  if (w.locktype == "virtualxid") return {"older transactions to end", ": "};
  if (w.locktype == "advisory") return {"an advisory lock", ", held by "};
  return {"a lock on a " + platform::EscapeControls(w.locktype), ", held by "};
}

std::string describe(const Blocker& b) {
  if (b.pid == 0) return "a prepared transaction";
  std::string out = platform::Sprintf("process %d", b.pid);
  if (!b.known) return out;
  // The server blanks the state for roles that may not see the session, so a duration or query
  // would mean nothing here.
  if (b.state.empty()) return out + " (its activity is not visible to this role)";
  // A running session is timed from its query's start, any other from its last state change: "idle
  // in transaction for 8 s" is time spent idle, and the query shown is then the last one it ran.
  const bool active = b.state == "active";
  out += platform::Sprintf(" (%s for %d s", active ? "running" : platform::EscapeControls(b.state),
                           active ? b.query_secs : b.state_secs);
  const std::string query = ShortQuery(b.query);
  if (!query.empty()) out += ": " + query;
  return out + ")";
}

// At most this many blocking sessions are described; the rest are counted.
constexpr std::size_t kDescribed = 3;

// "processes 1 (...), 2 (...) and 3 (...)": the word is said once for a run of processes.
std::string holders(const Waiting& w) {
  const std::size_t shown = std::min(w.blockers.size(), kDescribed);
  std::vector<std::string> items;
  for (std::size_t i = 0; i < shown; ++i) items.push_back(describe(w.blockers[i]));
  constexpr std::string_view kWord = "process ";
  // Pids 5, 7 and 9 become "processes 5 (...)", "7 (...)" and "9 (...)". A prepared transaction
  // has pid 0 and sorts first, so it stays outside the run, which then starts at the next item.
  std::size_t run_start = 0;  // the first item of the current run of processes
  for (std::size_t i = 1; i < shown; ++i) {
    const bool follows = w.blockers[i].pid > 0 && w.blockers[i - 1].pid > 0;
    if (!follows) {
      run_start = i;
      continue;
    }
    // Relies on describe starting the text of every positive pid with exactly this word.
    items[i].erase(0, kWord.size());
    // Inserts before the blank, turning "process 5" into "processes 5", once per run.
    if (!items[run_start].starts_with("processes ")) items[run_start].insert(kWord.size() - 1, "es");
  }
  std::string list;
  for (std::size_t i = 0; i < shown; ++i) {
    // The last item gets " and " only when nothing is left out; with five blockers the list reads
    // "a, b, c and 2 more".
    if (i > 0) list += i + 1 == shown && shown == w.blockers.size() ? " and " : ", ";
    list += items[i];
  }
  if (w.blockers.size() > shown) list += platform::Sprintf(" and %d more", w.blockers.size() - shown);
  return list;
}

std::string describe(const Waiting& w) {
  auto [what, joiner] = target(w);
  return w.blockers.empty() ? what : what + joiner + holders(w);
}

// The session `query` finds waiting, with its blockers; nothing when it waits for nothing.
std::pair<std::optional<Waiting>, platform::Error> waiting(const platform::Context& ctx, platform::sql::Queryer& q,
                                                           const std::string& query,
                                                           const std::vector<platform::sql::Value>& args) {
  auto [rows, err] = q.QueryContext(ctx, query, args);
  if (err) return {std::nullopt, err};
  Waiting w;
  // Separates no rows, meaning no wait, from a single row with pid -1, meaning a wait whose
  // blockers are not known. The latter still names the lock.
  bool any = false;
  while (rows->Next()) {
    Blocker b;
    if (platform::Error e = rows->Scan({&w.locktype, &w.relation, &w.relkind, &b.pid, &b.known, &b.state,
                                        &b.state_secs, &b.query_secs, &b.query})) {
      return {std::nullopt, e};
    }
    any = true;
    if (b.pid >= 0) w.blockers.push_back(std::move(b));
  }
  // Checked before the rows are used, so that a read that broke off is not described as a complete
  // list.
  if (platform::Error e = rows->Err()) return {std::nullopt, e};
  (void)rows->Close();
  if (!any) return {std::nullopt, platform::Error()};
  return {std::move(w), platform::Error()};
}

std::pair<std::string, platform::Error> described(const platform::Context& ctx, platform::sql::Queryer& q,
                                                  const std::string& query,
                                                  const std::vector<platform::sql::Value>& args) {
  auto [w, err] = waiting(ctx, q, query, args);
  return {w ? describe(*w) : "", err};
}

// Compares plain characters, so it ignores the locale and accepts negative char values, which
// std::isspace does not.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string ShortQuery(std::string_view query) {
  std::string out;
  std::size_t chars = 0;
  bool blank = false;
  for (std::size_t i = 0; i < query.size(); ++i) {
    const char c = query[i];
    if (isSpace(c)) {
      // Only remembers the blank. It is written when another character follows, so leading and
      // trailing blanks vanish.
      blank = !out.empty();
      continue;
    }
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: é (c3 a9) is one
    // character.
    const bool starts_char = (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    // The pending blank counts towards the limit: after 79 characters and a blank, the next
    // character would be the 81st, so the text is cut and the blank dropped. Continuation bytes
    // skip this test, so the last character stays whole. Escaping comes after the cut and may
    // lengthen the result beyond the limit.
    if (starts_char && chars + (blank ? 1 : 0) >= kBlockerQueryChars) return platform::EscapeControls(out) + "…";
    if (blank) {
      out += ' ';
      ++chars;
      blank = false;
    }
    out += c;
    if (starts_char) ++chars;
  }
  return platform::EscapeControls(out);
}

std::pair<std::string, platform::Error> DescribeBlockers(const platform::Context& ctx, platform::sql::Queryer& q,
                                                         std::int64_t pid) {
  return described(ctx, q, kBlockersQuery, {pid});
}

}  // namespace internal::db
