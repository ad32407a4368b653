#pragma once

// Moving the rows of a cursor into a destination: a scalar, a map, a list of maps or a record.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kiln/clause/value.h"
#include "platform/sql/sql.h"

namespace kiln {

class DB;

// One row as a map from column name to value.
using RowMap = std::map<std::string, Value>;

// Scan modes (bit flags).
inline constexpr int ScanInitialized = 1;          // the cursor already stands on the first row
inline constexpr int ScanUpdate = 2;               // fill the elements of an existing list in place
inline constexpr int ScanOnConflictDoNothing = 4;  // with ScanUpdate: skip elements that hold values

// A pointer to where scanned data goes, held by a statement's Dest.
using ScanTarget =
    std::variant<bool*, std::int8_t*, std::int16_t*, std::int32_t*, std::int64_t*, std::uint8_t*, std::uint16_t*,
                 std::uint32_t*, std::uint64_t*, float*, double*, std::string*, platform::Time*,
                 platform::sql::NullString*, platform::sql::NullInt64*, platform::sql::NullInt32*,
                 platform::sql::NullFloat64*, platform::sql::NullBool*, platform::sql::NullTime*, Value*, RowMap*,
                 std::vector<RowMap>*>;

// The object form of a ScanTarget, so that a Value can carry it.
struct DestRef final : Object {
  explicit DestRef(ScanTarget t) : Target(t) {}
  ScanTarget Target;
  std::string TypeName() const override { return "*destination"; }
};

// A destination of Scan, ScanRows and Find: a pointer to a scalar (also the nullable holders and
// a dynamic Value), to a RowMap or a list of RowMaps, or a model value (schema::ModelRef).
class Destination {
 public:
  template <class T>
    requires std::is_constructible_v<ScanTarget, T*>
  Destination(T* target) : value_(DestRef(ScanTarget(target))) {}  // NOLINT
  Destination(Value model) : value_(std::move(model)) {}  // NOLINT
  const Value& AsValue() const { return value_; }

 private:
  Value value_;
};

// The cursor or single-row result a "row" chain leaves in the statement's Dest.
struct RowsResult final : Object {
  mutable std::unique_ptr<platform::sql::Rows> Rows;
  std::string TypeName() const override { return "*sql.Rows"; }
};
struct RowResult final : Object {
  mutable std::unique_ptr<platform::sql::Row> Row;
  std::string TypeName() const override { return "*sql.Row"; }
};

// Scans `rows` into the destination of db's statement; counts rows in RowsAffected and records
// every error on `db`.
void Scan(platform::sql::Rows& rows, DB& db, int mode);

}  // namespace kiln
