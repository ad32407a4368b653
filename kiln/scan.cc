/*
 * Moves a cursor's rows into the destination of a statement and settles the final error state.
 * Scan resets the row count, then either dispatches on the pointer type held by a DestRef or
 * leaves model destinations to detail::scanRecords. The helpers share one protocol: an initialized
 * cursor already stands on its first row, so Next is skipped once, and RowsAffected rises once per
 * row even when reading it fails. Cursor errors are checked after the rows, and the not-found
 * error comes last.
 */
#include "kiln/scan.h"

#include "kiln/errors.h"
#include "kiln/kiln.h"
#include "kiln/model_records.h"
#include "kiln/record_scanner.h"

namespace kiln {

namespace sql = platform::sql;

namespace {

Value fromSQL(const sql::Value& v) {
  return std::visit(Overloaded{
                        [](std::monostate) { return Value{}; },
                        [](const auto& x) { return Value(x); },
                    },
                    v);
}

// Map entries take the database value; raw bytes become text.
Value mapEntry(const sql::Value& v) {
  // Bytes are checked first, since fromSQL would keep them as bytes.
  if (const auto* bytes = std::get_if<sql::Bytes>(&v)) return Value(std::string(bytes->begin(), bytes->end()));
  return fromSQL(v);
}

// One dynamic holder per column (each receives the column's natural kind).
std::vector<sql::Dest> prepareValues(std::vector<sql::Value>& holders) {
  std::vector<sql::Dest> dests;
  // The destinations point into `holders`, so the caller must keep that vector alive and unresized
  // until the row is scanned.
  dests.reserve(holders.size());
  for (sql::Value& h : holders) {
    h = sql::Value{};
    dests.emplace_back(&h);
  }
  return dests;
}

void scanIntoMap(RowMap& map, const std::vector<sql::Value>& holders, const std::vector<std::string>& columns) {
  // A repeated column name overwrites the earlier entry: for columns id, name, id the map ends
  // with two entries, and id comes from the third column.
  for (std::size_t i = 0; i < columns.size() && i < holders.size(); ++i) map[columns[i]] = mapEntry(holders[i]);
}

// Scans one row into `map`; entries of other names stay.
void scanRowMap(sql::Rows& rows, DB& db, const std::vector<std::string>& columns, RowMap& map) {
  std::vector<sql::Value> holders(columns.size());
  auto dests = prepareValues(holders);
  db.RowsAffected++;
  db.AddError(rows.Scan(dests));
  scanIntoMap(map, holders, columns);
}

// A scalar destination: every row scans its one column into it, the last one stays.
void scanScalar(sql::Rows& rows, DB& db, bool initialized, const sql::Dest& dest) {
  while (initialized || rows.Next()) {
    // Cleared at once, so that only the first pass goes without Next.
    initialized = false;
    db.RowsAffected++;
    db.AddError(rows.Scan({dest}));
  }
}

void scanDynamic(sql::Rows& rows, DB& db, bool initialized, Value& dest) {
  while (initialized || rows.Next()) {
    initialized = false;
    // Reading through a holder leaves `dest` untouched when the scan fails; a database null
    // becomes a null Value.
    sql::Value holder;
    db.RowsAffected++;
    if (platform::Error err = rows.Scan({&holder})) {
      db.AddError(err);
    } else {
      dest = fromSQL(holder);
    }
  }
}

void scanTarget(sql::Rows& rows, DB& db, bool initialized, const ScanTarget& target,
                const std::vector<std::string>& columns) {
  // The exact pointer overloads win over the generic one, which takes the remaining scalar and
  // nullable pointers.
  std::visit(Overloaded{
                 [&](RowMap* map) {
                   // A single map takes one row at most, and further rows stay unread.
                   if (initialized || rows.Next()) scanRowMap(rows, db, columns, *map);
                 },
                 [&](std::vector<RowMap>* list) {
                   while (initialized || rows.Next()) {
                     initialized = false;
                     // Rows are added after whatever the list already holds; it is not cleared
                     // here.
                     scanRowMap(rows, db, columns, list->emplace_back());
                   }
                 },
                 [&](Value* value) { scanDynamic(rows, db, initialized, *value); },
                 [&](auto* scalar) { scanScalar(rows, db, initialized, sql::Dest(scalar)); },
             },
             target);
}

std::vector<std::string> mappedColumns(const sql::Rows& rows, const Statement& stmt) {
  std::vector<std::string> columns = rows.Columns();
  if (!stmt.ColumnMapping.empty()) {
    for (std::string& c : columns) {
      // Looks up the cursor's own name once, so a replacement name is not mapped again.
      if (auto it = stmt.ColumnMapping.find(c); it != stmt.ColumnMapping.end()) c = it->second;
    }
  }
  return columns;
}

}  // namespace

void Scan(sql::Rows& rows, DB& db, int mode) {
  Statement& stmt = *db.Statement;
  std::vector<std::string> columns = mappedColumns(rows, stmt);
  // Must come before any row is scanned, as scanRecords uses the count as its list index.
  db.RowsAffected = 0;
  bool initialized = (mode & ScanInitialized) != 0;
  if (detail::isNullReference(stmt.ReflectValue)) {
    db.AddError(ErrInvalidValue);
    return;
  }
  if (const auto* ref = stmt.ReflectValue.Capability<DestRef>()) {
    // False means that an in-place update ran out of elements. The scan then ends without the
    // cursor check or the not-found check below.
    scanTarget(rows, db, initialized, ref->Target, columns);
  } else if (!detail::scanRecords(rows, db, mode, columns)) {
    return;
  }
  // An error already recorded on the handle is not added a second time.
  if (platform::Error err = rows.Err(); err && !err.SameAs(db.Error)) db.AddError(err);
  // Comes after the cursor check, so a query that failed before its first row reports its own
  // error instead of "not found".
  if (db.RowsAffected == 0 && stmt.RaiseErrorOnNotFound && !db.Error) db.AddError(ErrRecordNotFound);
}

}  // namespace kiln
