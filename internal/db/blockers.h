#pragma once

// Who keeps a server session waiting, told the way an operator reads it in a progress line:
// "the lock on table users, held by process 4242 (idle in transaction for 8 s: SELECT count(*) FROM users)".
// Every text from the server in it is escaped for control characters and each query is cut to
// kBlockerQueryChars characters.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context.h"
#include "platform/errors.h"
#include "platform/sql/sql.h"

namespace internal::db {

inline constexpr std::size_t kBlockerQueryChars = 80;

// What the server session `pid` waits for and the sessions that hold it up (pg_blocking_pids),
// asked through `q` in one statement: "the lock on table users, held by process 4242 (...)",
// "older transactions to end: processes 1 (...) and 2 (...)". Empty when it waits for no lock.
std::pair<std::string, platform::Error> DescribeBlockers(const platform::Context& ctx, platform::sql::Queryer& q,
                                                         std::int64_t pid);

// A query as the descriptions show it: runs of blanks and line breaks as one blank, at most
// kBlockerQueryChars characters ("…" marks a cut), control characters escaped.
std::string ShortQuery(std::string_view query);

}  // namespace internal::db
