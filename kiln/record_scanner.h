#pragma once

// Scanning result rows into the records behind a statement's destination.

#include <string>
#include <vector>

namespace kiln {
class DB;
}  // namespace kiln

namespace platform::sql {
class Rows;
}  // namespace platform::sql

namespace kiln::detail {

// Scans into a record or a list of records (the statement's reflected destination); false when
// an in-place update filled every element and the scan ended early.
bool scanRecords(platform::sql::Rows& rows, DB& db, int mode, const std::vector<std::string>& columns);

}  // namespace kiln::detail
