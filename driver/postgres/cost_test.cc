#include "driver/postgres/cost.h"

#include <gtest/gtest.h>

namespace driver::postgres {
namespace {

struct NoteCase {
  Change change;
  TableSize size;
  std::string_view want;
};

const NoteCase kNoteCases[] = {
    {Change::kAlterType, {2.0e6, 268LL << 20},
     "rewrites time_entries under ACCESS EXCLUSIVE (blocks reads and writes): about 2.0 M rows, 268 MB"},
    {Change::kCreateIndex, {12345, 3 << 20}, "scans time_entries under SHARE (blocks writes): about 12.3 k rows, 3 MB"},
    {Change::kCreateIndexConcurrently, {1, 8192},
     "scans time_entries under SHARE UPDATE EXCLUSIVE (blocks neither reads nor writes): about 1 row, 8 kB"},
    {Change::kAddForeignKey, {999.4, 1},
     "scans time_entries under SHARE ROW EXCLUSIVE (blocks writes): about 999 rows, 1 kB"},
    // A table never analysed has no estimate; its size still counts.
    {Change::kSetNotNullProved, {-1, 0},
     "locks time_entries under ACCESS EXCLUSIVE (blocks reads and writes) without reading its rows: rows not yet "
     "estimated, 0 kB"},
    {Change::kValidateConstraint, {3.2e9, 12LL << 30},
     "scans time_entries under SHARE UPDATE EXCLUSIVE (blocks neither reads nor writes): about 3.2 G rows, 12.0 GB"},
};

TEST(CostNote, Cases) {
  for (const NoteCase& c : kNoteCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(CostNote(c.change, "time_entries", c.size), c.want);
  }
}

// The forms -online sends instead of the plain ones: none blocks writes while it reads the rows,
// and none of them rewrites the table.
TEST(CostOf, OnlineFormsReadRowsOnlyUnderLocksThatLetWritesThrough) {
  for (Change online : {Change::kCreateIndexConcurrently, Change::kValidateConstraint, Change::kDropIndexConcurrently,
                        Change::kAddForeignKeyNotValid, Change::kAddCheckNotValid, Change::kAddUniqueUsingIndex, Change::kSetNotNullProved,
                        Change::kAlterTypeInPlace}) {
    const Cost& cost = CostOf(online);
    SCOPED_TRACE(static_cast<int>(online));
    EXPECT_NE(cost.work, Work::kRewrite);
    if (cost.work == Work::kScan) {
      EXPECT_EQ(BlockedBy(cost.lock), "blocks neither reads nor writes");
    }
  }
  for (Change plain : {Change::kCreateIndex, Change::kAddForeignKey, Change::kAddCheck, Change::kAddUnique,
                       Change::kSetNotNull}) {
    SCOPED_TRACE(static_cast<int>(plain));
    EXPECT_EQ(CostOf(plain).work, Work::kScan);
    EXPECT_NE(BlockedBy(CostOf(plain).lock), "blocks neither reads nor writes");
  }
}

}  // namespace
}  // namespace driver::postgres
