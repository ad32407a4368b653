/*
 * Turns cursor rows into described records. scanRecords picks the schema for the destination's
 * element type, maps the result columns to fields once, and hands the mapping to a recordScanner,
 * which fills one instance per row. Lists and fixed arrays go through scanList, while a single
 * record takes at most one row. The handle's RowsAffected is both the row count and the index of
 * the next list element, so it has to be zero before a scan starts. Errors are collected on the
 * handle rather than returned.
 */
#include "kiln/record_scanner.h"

#include <map>

#include "kiln/errors.h"
#include "kiln/kiln.h"
#include "kiln/model_records.h"
#include "kiln/schema/schema.h"
#include "platform/sql/sql.h"

namespace kiln::detail {

namespace sch = kiln::schema;
namespace sql = platform::sql;

namespace {

Value fromSQL(const sql::Value& v) {
  return std::visit(Overloaded{[](std::monostate) { return Value{}; }, [](const auto& x) { return Value(x); }}, v);
}

// A result column mapped to a field, possibly through a chain of joined relationships.
struct ColumnField {
  // Null when the column has no readable field; its value is then read and dropped, unless it is
  // the lone column of the result.
  std::shared_ptr<sch::Field> field;
  // Empty for a column of the record itself.
  std::vector<std::shared_ptr<sch::Relationship>> joins;  // relationship chain from the record
};

std::shared_ptr<sch::Field> readable(std::shared_ptr<sch::Field> f) { return f && f->Readable ? f : nullptr; }

// The n-th (0-based) readable field whose column is `name`, in field order.
std::shared_ptr<sch::Field> nthReadable(const sch::Schema& s, const std::string& name, int n) {
  for (const auto& f : s.Fields) {
    // The counter drops only on a match, because the earlier conditions short-circuit. With n = 1
    // the first match lowers it to 0 and the second match is returned.
    if (f->Readable && f->DBName == name && n-- == 0) return f;
  }
  return nullptr;
}

// Splits the column at each "__": "Company__Owner__Name" follows the relationships Company and
// Owner, then looks up the field Name. An unknown relationship, or an unreadable last field, gives
// an empty mapping.
ColumnField joinedField(const sch::Schema& s, const std::string& column) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    std::size_t at = column.find("__", start);
    parts.push_back(column.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 2;
  }
  if (parts.size() < 2) return {};
  ColumnField out;
  const sch::Schema* current = &s;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = current->Relationships.Relations.find(parts[i]);
    if (it == current->Relationships.Relations.end() || !it->second->FieldSchema) return {};
    out.joins.push_back(it->second);
    current = it->second->FieldSchema;
  }
  out.field = readable(current->LookUpField(parts.back()));
  if (!out.field) return {};
  return out;
}

std::vector<ColumnField> mapColumns(const sch::Schema& s, const std::vector<std::string>& columns) {
  std::vector<ColumnField> out(columns.size());
  std::map<std::string, int> seen;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string& name = columns[i];
    if (auto f = readable(s.LookUpField(name))) {
      int n = seen[name]++;
      // A repeated column name goes to the next field sharing that column. With two readable
      // fields on "id", a second "id" column fills the second of them, and a third finds none and
      // falls back to the looked-up field.
      auto nth = n > 0 ? nthReadable(s, name, n) : nullptr;
      out[i].field = nth ? nth : f;
    } else {
      out[i] = joinedField(s, name);
    }
  }
  return out;
}

// Anything else: the cursor's current row scanned into the destination as one value.
void scanSingleValue(sql::Rows& rows, DB& db, const sch::Descriptor& type, void* target) {
  sql::Value holder;
  if (Error err = rows.Scan({&holder})) {
    db.AddError(err);
    return;
  }
  Value v = fromSQL(holder);
  // A type's own Scan takes precedence over plain assignment, so it also gets to decide what a
  // null means.
  if (type.Scan) {
    db.AddError(type.Scan(target, v));
  } else if (type.Assign && !type.Assign(target, v)) {
    db.AddError(ErrInvalidValue);
  }
}

class recordScanner {
 public:
  // `element` is the type of the instances scanInto receives: a lone column without a field is
  // scanned into the instance itself.
  recordScanner(sql::Rows& rows, DB& db, const sch::Descriptor& element, std::vector<ColumnField> fields)
      : rows_(rows), db_(db), element_(element), fields_(std::move(fields)), holders_(fields_.size()) {}

  // Scans the current row into `record`.
  void scanInto(void* record) {
    // A lone unmapped column means that the element is itself the value, as with a list of
    // integers.
    if (fields_.size() == 1 && !fields_.front().field) {
      db_.RowsAffected++;
      scanSingleValue(rows_, db_, element_, record);
      return;
    }
    std::vector<sql::Dest> dests;
    // Holders are reused between rows, so each is emptied first to keep the previous row's value
    // out. The destinations point into the vector, which must not be resized before the scan.
    for (sql::Value& h : holders_) {
      h = sql::Value{};
      dests.emplace_back(&h);
    }
    db_.RowsAffected++;
    db_.AddError(rows_.Scan(dests));
    // Related records reached in this row, keyed by relationship path, so that several columns of
    // one relationship fill the same instance. It must not outlive the row, as the next record has
    // its own references.
    std::map<std::string, void*> created;
    const platform::Context& ctx = db_.Statement->Context;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const ColumnField& cf = fields_[i];
      if (!cf.field) continue;
      Value value = fromSQL(holders_[i]);
      void* target = cf.joins.empty() ? record : walkJoins(record, cf, value.IsNull(), created);
      // No target means a null column of an absent reference, and there is nothing to set.
      if (target) db_.AddError(cf.field->Set(ctx, target, value));
    }
  }

  // True when any mapped field of `record` holds a non-zero value.
  bool anyMappedValue(const void* record) const {
    for (const ColumnField& cf : fields_) {
      // The second part of ValueOf's result tells that the value is zero. Joined columns are not
      // considered.
      if (cf.field && cf.joins.empty() && !cf.field->ValueOf(db_.Statement->Context, record).second) return true;
    }
    return false;
  }

 private:
  // The related record for a joined column; a reference not yet created in this row is created
  // only for a non-null value.
  void* walkJoins(void* record, const ColumnField& cf, bool is_null, std::map<std::string, void*>& created) {
    std::string key;
    void* current = record;
    for (const auto& rel : cf.joins) {
      // The key grows with the chain: "Company", then "Company__Owner".
      key += (key.empty() ? "" : "__") + rel->Name;
      if (auto it = created.find(key); it != created.end()) {
        current = it->second;
        continue;
      }
      void* location = rel->Field->ReflectValueOf(db_.Statement->Context, current);
      const sch::Descriptor& type = *rel->Field->FieldType;
      if (type.Kind == sch::Kind::kPointer) {
        // Leaves the reference absent when a join matched nothing. The path is not remembered
        // here, so a later non-null column of the same relationship can still create the record.
        if (is_null && type.Deref(location) == nullptr) return nullptr;
        location = recordAt(type, location);
      }
      created[key] = location;
      current = location;
    }
    return current;
  }

  sql::Rows& rows_;
  DB& db_;
  const sch::Descriptor& element_;
  // Must stay declared before holders_, whose size is taken from it during construction.
  std::vector<ColumnField> fields_;
  std::vector<sql::Value> holders_;
};

// Lists and fixed arrays; false when an in-place update ran out of elements.
bool scanList(sql::Rows& rows, DB& db, int mode, const sch::ModelRef& ref, recordScanner& scanner) {
  const sch::Descriptor& type = *ref.Type();
  const sch::Descriptor& elem = type.Elem();
  void* list = ref.Get();
  // An empty list has nothing to update in place, so it is filled by appending instead.
  bool update = (mode & ScanUpdate) != 0 && type.Size(list) > 0;
  bool skip_filled = (mode & ScanOnConflictDoNothing) != 0;
  bool initialized = (mode & ScanInitialized) != 0;
  if (!update) {
    if (type.Kind == sch::Kind::kArray) {
      for (std::size_t i = 0; i < type.Len; ++i) {
        // A fixed array cannot be cleared, so its elements are overwritten with fresh zero ones.
        if (elem.New && elem.Copy) elem.Copy(type.At(list, i), elem.New().get());
      }
    } else {
      type.Clear(list);
      type.Reserve(list, 20);
    }
  }
  // When the cursor already stands on a row, the first Next is skipped; calling it would lose that
  // row.
  while (initialized || rows.Next()) {
    initialized = false;
    if (update) {
      for (;;) {
        // A row has arrived but no element is left for it. That row is not stored, and false is
        // returned.
        if (static_cast<std::size_t>(db.RowsAffected) >= type.Size(list)) return false;
        void* record = recordAt(elem, type.At(list, static_cast<std::size_t>(db.RowsAffected)));
        if (!skip_filled || !scanner.anyMappedValue(record)) {
          scanner.scanInto(record);
          break;
        }
        // Skipped elements advance the index without using up the row. If element 0 is filled, the
        // first row lands in element 1 and RowsAffected ends at 2.
        db.RowsAffected++;
      }
    } else if (type.Kind == sch::Kind::kArray) {
      // Rows past the end of the array go into a scratch instance, so they are still counted:
      // three rows into an array of two give RowsAffected 3.
      auto scratch = elementType(type).New();
      auto index = static_cast<std::size_t>(db.RowsAffected);
      void* record = index < type.Len ? recordAt(elem, type.At(list, index)) : scratch.get();
      scanner.scanInto(record);
    } else {
      // The location is used for this row only, since a later append may move the elements.
      scanner.scanInto(recordAt(elem, type.Append(list)));
    }
  }
  return true;
}

}  // namespace

bool scanRecords(sql::Rows& rows, DB& db, int mode, const std::vector<std::string>& columns) {
  Statement& stmt = *db.Statement;
  const sch::ModelRef* ref = modelRefOf(stmt.ReflectValue);
  if (!ref || !ref->Type() || ref->IsNull()) {
    db.AddError(ErrInvalidValue);
    return true;
  }
  const sch::Descriptor& type = *ref->Type();
  const sch::Descriptor& elem = elementType(type);
  bool initialized = (mode & ScanInitialized) != 0;
  std::shared_ptr<sch::Schema> s = stmt.Schema;
  // Descriptors are compared by address, as each type has just one. A statement schema for another
  // model is replaced by one parsed from the element type; if parsing fails, the scan goes on
  // without a schema.
  if (elem.Kind == sch::Kind::kStruct && (!s || s->ModelType != &elem)) {
    auto [parsed, err] = sch::Parse(Value(sch::ModelRef::Fresh(elem)), db.Config->cacheStore, db.Config->NamingStrategy);
    s = err ? nullptr : parsed;
  }
  // Drops the schema when the single column is the element's whole value. For a list of int64 this
  // yields one empty mapping, and scanInto then writes the column straight into each element.
  if (columns.size() == 1 && s &&
      ((s->ModelType != &elem && elem.Scan) || elem.Kind != sch::Kind::kStruct || (s->ModelType && s->ModelType->TimeLike))) {
    s = nullptr;
  }
  bool is_record = type.Kind == sch::Kind::kStruct || type.Kind == sch::Kind::kPointer;
  if (!s && !isList(type) && !is_record) {
    scanSingleValue(rows, db, type, ref->Get());
    return true;
  }
  // Without a schema every column is thrown away, except a lone one, which fills the element.
  recordScanner scanner(rows, db, elem, s ? mapColumns(*s, columns) : std::vector<ColumnField>(columns.size()));
  if (isList(type)) return scanList(rows, db, mode, *ref, scanner);
  if (initialized || rows.Next()) {
    void* record = recordAt(type, ref->Get());
    // An exact comparison, not a flag test: combined with another flag, as in 1 | 2 = 3, the
    // record keeps its present values.
    if (mode == ScanInitialized && type.Kind == sch::Kind::kStruct && type.New && type.Copy) {
      type.Copy(record, type.New().get());
    }
    scanner.scanInto(record);
  }
  return true;
}

}  // namespace kiln::detail
