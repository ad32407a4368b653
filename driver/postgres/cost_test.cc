/*
 * Checks the wording of cost notes and the rules that set the online forms of a change apart from
 * the plain ones. The note cases run CostNote from end to end, so they also pin the rounding and
 * units of the size text. The second test reads CostOf and BlockedBy directly and compares
 * properties, not whole rows of the table.
 */
#include "driver/postgres/cost.h"

#include <gtest/gtest.h>

namespace driver::postgres {
namespace {

struct NoteCase {
  CostKind change;
  TableSize size;
  std::string_view want;
};

// The sizes exercise each unit: 8192 bytes are 8 kB, 1 byte rounds up to 1 kB, 268LL << 20 is 268
// MB, and 12LL << 30 passes the 10 GiB limit and gains a decimal.
const NoteCase kNoteCases[] = {
    {CostKind::kAlterType, {2.0e6, 268LL << 20},
     "rewrites time_entries under ACCESS EXCLUSIVE (blocks reads and writes): about 2.0 M rows, 268 MB"},
    {CostKind::kCreateIndex, {12345, 3 << 20}, "scans time_entries under SHARE (blocks writes): about 12.3 k rows, 3 MB"},
    {CostKind::kCreateIndexConcurrently, {1, 8192},
     "scans time_entries under SHARE UPDATE EXCLUSIVE (blocks neither reads nor writes): about 1 row, 8 kB"},
    {CostKind::kAddForeignKey, {999.4, 1},
     "scans time_entries under SHARE ROW EXCLUSIVE (blocks writes): about 999 rows, 1 kB"},
    // A table never analysed has no estimate; its size still counts.
    {CostKind::kSetNotNullProved, {-1, 0},
     "locks time_entries under ACCESS EXCLUSIVE (blocks reads and writes) without reading its rows: rows not yet "
     "estimated, 0 kB"},
    {CostKind::kValidateConstraint, {3.2e9, 12LL << 30},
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
  for (CostKind online : {CostKind::kCreateIndexConcurrently, CostKind::kValidateConstraint, CostKind::kDropIndexConcurrently,
                        CostKind::kAddForeignKeyNotValid, CostKind::kAddCheckNotValid, CostKind::kAddUniqueUsingIndex, CostKind::kSetNotNullProved,
                        CostKind::kAlterTypeInPlace}) {
    const Cost& cost = CostOf(online);
    SCOPED_TRACE(static_cast<int>(online));
    EXPECT_NE(cost.work, Work::kRewrite);
    // Only the concurrent index build and the validation scan; the other online forms may hold a
    // stronger lock because they leave the rows unread.
    if (cost.work == Work::kScan) {
      EXPECT_EQ(BlockedBy(cost.lock), "blocks neither reads nor writes");
    }
  }
  // The counterpart: each plain form reads the rows under a lock that stops at least the writes.
  for (CostKind plain : {CostKind::kCreateIndex, CostKind::kAddForeignKey, CostKind::kAddCheck, CostKind::kAddUnique,
                       CostKind::kSetNotNull}) {
    SCOPED_TRACE(static_cast<int>(plain));
    EXPECT_EQ(CostOf(plain).work, Work::kScan);
    EXPECT_NE(BlockedBy(CostOf(plain).lock), "blocks neither reads nor writes");
  }
}

}  // namespace
}  // namespace driver::postgres
