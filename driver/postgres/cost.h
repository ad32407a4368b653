#pragma once

// What a schema change of an existing table costs the application beside it: the table lock it
// takes, what that lock blocks, and whether the change reads or rewrites every row. One table of
// change kinds, kept apart from how a plan prints it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace driver::postgres {

// The kinds of change a run makes to a table that exists.
enum class CostKind {
  kAddColumn,
  kAlterType,         // the column's values are converted: a new copy of the table
  kAlterTypeInPlace,  // a wider varchar or text: the catalogue alone
  kAlterTypeChecked,  // a narrower varchar: every value is checked
  kSetNotNull,        // every row is read, unless a validated check proves the column not null
  kSetNotNullProved,
  kDropNotNull,
  kDefault,  // SET or DROP DEFAULT
  kComment,
  kCreateIndex,
  kCreateIndexConcurrently,
  kDropIndex,
  kDropIndexConcurrently,
  kAddForeignKey,
  kAddCheck,
  kAddUnique,
  kAddForeignKeyNotValid,  // a foreign key or check of the rows written from now on only
  kAddCheckNotValid,
  kAddUniqueUsingIndex,
  kValidateConstraint,
  kDropConstraint,
};

// What a change does with the table's rows.
enum class Work { kNone, kScan, kRewrite };

struct Cost {
  std::string_view lock;  // the lock mode on the table, as the server names it
  Work work;
};

// The cost of `change`.
const Cost& CostOf(CostKind change);
// The kind of cost of a plain change of the plan's `kind` ("add column", "set not null", ...);
// none for a change that locks no table (a sequence's) or whose cost its maker must tell.
std::optional<CostKind> PlainCost(std::string_view kind);

// What a lock mode blocks of an application's statements: "blocks reads and writes",
// "blocks writes" or "blocks neither reads nor writes".
std::string_view BlockedBy(std::string_view lock);

// A table's size as the catalogue estimates it.
struct TableSize {
  double rows = -1;        // reltuples; negative when never estimated
  std::int64_t bytes = 0;  // pg_table_size
};

// "about 2.0 M rows, 268 MB".
std::string DescribeSize(const TableSize& size);

// The plan's note on `change` of `table`: "rewrites time_entries under ACCESS EXCLUSIVE (blocks
// reads and writes): about 2.0 M rows, 268 MB".
std::string CostNote(CostKind change, std::string_view table, const TableSize& size);

}  // namespace driver::postgres
