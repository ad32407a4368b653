#include "kiln/model_schema.h"

#include <algorithm>
#include <map>

#include "kiln/errors.h"
#include "kiln/kiln.h"
#include "kiln/schema/schema.h"
#include "platform/sql/sql.h"

namespace kiln::detail {

namespace sch = kiln::schema;
namespace sql = platform::sql;

std::pair<std::shared_ptr<sch::Schema>, Error> parseSchema(const Value& model, const Config& config,
                                                           std::string_view special_table) {
  std::shared_ptr<const sch::Namer> namer = config.NamingStrategy;
  return sch::ParseWithSpecialTableName(model, config.cacheStore, namer, special_table);
}

bool isUnsupportedDataType(const Error& err) { return err.Is(sch::ErrUnsupportedDataType); }

std::string schemaTable(const sch::Schema& s) { return s.Table; }

std::pair<std::string, Error> primaryColumnName(const sch::Schema& s) {
  if (s.PrioritizedPrimaryField) return {s.PrioritizedPrimaryField->DBName, Error()};
  if (!s.DBNames.empty()) return {s.DBNames.front(), Error()};
  return {"", ErrModelAccessibleFieldsRequired};
}

std::vector<std::shared_ptr<const clause::Interface>> queryClauses(const sch::Schema& s) { return s.QueryClauses; }

std::vector<std::string> columnNames(const sch::Schema& s) { return s.DBNames; }

std::pair<std::string, bool> lookUpColumn(const sch::Schema& s, std::string_view name) {
  auto field = s.LookUpField(name);
  if (!field || field->DBName.empty()) return {"", false};
  return {field->DBName, true};
}

std::vector<std::string> relationshipNames(const sch::Schema& s) {
  std::vector<std::string> names;
  for (const auto& [name, rel] : s.Relationships.Relations) names.push_back(name);
  return names;
}

namespace {

std::string columnOf(const sch::Field& f) { return f.DBName.empty() ? f.Name : f.DBName; }

// The record behind a reflected destination: a ModelRef to one record of `type`, or null.
const sch::ModelRef* modelRefOf(const Value& v) { return v.Capability<sch::ModelRef>(); }

bool isList(const sch::Descriptor& d) { return d.Kind == sch::Kind::kSlice || d.Kind == sch::Kind::kArray; }

// The element record type of a destination: the type itself, or a list's element, one
// reference level removed.
const sch::Descriptor& elementType(const sch::Descriptor& d) {
  const sch::Descriptor& e = isList(d) ? d.Elem() : d;
  return e.Kind == sch::Kind::kPointer ? e.Elem() : e;
}

// The record instance stored at `location` (a record or a reference to one), created if needed.
void* recordAt(const sch::Descriptor& type, void* location) {
  if (type.Kind == sch::Kind::kPointer) return type.Ensure ? type.Ensure(location) : type.Deref(location);
  return location;
}

}  // namespace

std::vector<std::string> columnsNotCreatable(const sch::Schema& s) {
  std::vector<std::string> out;
  for (const auto& f : s.Fields) {
    if (!f->Creatable) out.push_back(columnOf(*f));
  }
  return out;
}

std::vector<std::string> columnsNotUpdatable(const sch::Schema& s) {
  std::vector<std::string> out;
  for (const auto& f : s.Fields) {
    if (!f->Updatable) out.push_back(columnOf(*f));
  }
  return out;
}

std::shared_ptr<sch::CacheStore> newCacheStore() { return std::make_shared<sch::CacheStore>(); }

std::vector<clause::ExpressionPtr> primaryKeyConditions(Statement& stmt) {
  const sch::ModelRef* ref = modelRefOf(stmt.ReflectValue);
  if (!ref || ref->IsNull() || ref->Type() != stmt.Schema->ModelType) return {};
  std::vector<clause::ExpressionPtr> conds;
  for (const auto& field : stmt.Schema->PrimaryFields) {
    auto [value, zero] = field->ValueOf(stmt.Context, ref->Get());
    if (!zero) conds.push_back(clause::Share(clause::Eq(clause::Column{stmt.Table, field->DBName, "", false}, value)));
  }
  return conds;
}

std::vector<std::string> queryFieldColumns(Statement& stmt) {
  const sch::ModelRef* ref = modelRefOf(stmt.ReflectValue);
  if (!ref || ref->Type() == nullptr) return {};
  bool query_fields = stmt.DB->Config->QueryFields || &elementType(*ref->Type()) != stmt.Schema->ModelType;
  if (!query_fields) return {};
  auto [own, err] = sch::Parse(stmt.Dest, stmt.DB->Config->cacheStore, stmt.DB->Config->NamingStrategy);
  if (err || !own || (!stmt.DB->Config->QueryFields && own->ModelType == stmt.Schema->ModelType)) return {};
  return own->DBNames;
}

bool isNullReference(const Value& v) {
  if (const sch::ModelRef* ref = modelRefOf(v)) return ref->IsNull();
  if (const auto* dest = v.Capability<DestRef>()) {
    return std::visit([](auto* target) { return target == nullptr; }, dest->Target);
  }
  return false;
}

bool hasHook(const sch::Schema& s, std::string_view name) {
  static const std::map<std::string_view, bool sch::Schema::*> kFlags = {
      {"BeforeCreate", &sch::Schema::BeforeCreate}, {"AfterCreate", &sch::Schema::AfterCreate},
      {"BeforeUpdate", &sch::Schema::BeforeUpdate}, {"AfterUpdate", &sch::Schema::AfterUpdate},
      {"BeforeDelete", &sch::Schema::BeforeDelete}, {"AfterDelete", &sch::Schema::AfterDelete},
      {"BeforeSave", &sch::Schema::BeforeSave},     {"AfterSave", &sch::Schema::AfterSave},
      {"AfterFind", &sch::Schema::AfterFind}};
  auto it = kFlags.find(name);
  return it != kFlags.end() && s.*(it->second);
}

void callHooks(DB& db, const std::vector<std::string>& names) {
  const sch::Schema& s = *db.Statement->Schema;
  std::vector<sch::HookFn> hooks;
  for (const std::string& name : names) {
    if (!hasHook(s, name) || !s.ModelType) continue;
    if (auto fn = s.ModelType->FindHook(name)) hooks.push_back(fn);
  }
  const sch::ModelRef* ref = modelRefOf(db.Statement->ReflectValue);
  if (hooks.empty() || !ref || ref->IsNull()) return;
  kiln::Session options;
  options.NewDB = true;
  auto tx = db.Session(options);
  auto call = [&](void* instance) {
    for (const auto& fn : hooks) db.AddError(fn(instance, *tx));
  };
  const sch::Descriptor& type = *ref->Type();
  if (!isList(type)) return call(recordAt(type, ref->Get()));
  const sch::Descriptor& elem = type.Elem();
  std::size_t n = type.Size(ref->Get());
  for (std::size_t i = 0; i < n; ++i) {
    db.Statement->CurDestIndex = static_cast<int>(i);
    if (void* instance = elem.Kind == sch::Kind::kPointer ? elem.Deref(type.At(ref->Get(), i))
                                                          : type.At(ref->Get(), i)) {
      call(instance);
    }
  }
}

// ---- record scanning ----

namespace {

Value fromSQL(const sql::Value& v) {
  return std::visit(Overloaded{[](std::monostate) { return Value{}; }, [](const auto& x) { return Value(x); }}, v);
}

// A result column mapped to a field, possibly through a chain of joined relationships.
struct ColumnField {
  std::shared_ptr<sch::Field> field;
  std::vector<std::shared_ptr<sch::Relationship>> joins;  // relationship chain from the record
};

std::shared_ptr<sch::Field> readable(std::shared_ptr<sch::Field> f) { return f && f->Readable ? f : nullptr; }

// The n-th (0-based) readable field whose column is `name`, in field order.
std::shared_ptr<sch::Field> nthReadable(const sch::Schema& s, const std::string& name, int n) {
  for (const auto& f : s.Fields) {
    if (f->Readable && f->DBName == name && n-- == 0) return f;
  }
  return nullptr;
}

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
    if (fields_.size() == 1 && !fields_.front().field) {
      db_.RowsAffected++;
      scanSingleValue(rows_, db_, element_, record);
      return;
    }
    std::vector<sql::Dest> dests;
    for (sql::Value& h : holders_) {
      h = sql::Value{};
      dests.emplace_back(&h);
    }
    db_.RowsAffected++;
    db_.AddError(rows_.Scan(dests));
    std::map<std::string, void*> created;
    const platform::Context& ctx = db_.Statement->Context;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const ColumnField& cf = fields_[i];
      if (!cf.field) continue;
      Value value = fromSQL(holders_[i]);
      void* target = cf.joins.empty() ? record : walkJoins(record, cf, value.IsNull(), created);
      if (target) db_.AddError(cf.field->Set(ctx, target, value));
    }
  }

  // True when any mapped field of `record` holds a non-zero value.
  bool anyMappedValue(const void* record) const {
    for (const ColumnField& cf : fields_) {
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
      key += (key.empty() ? "" : "__") + rel->Name;
      if (auto it = created.find(key); it != created.end()) {
        current = it->second;
        continue;
      }
      void* location = rel->Field->ReflectValueOf(db_.Statement->Context, current);
      const sch::Descriptor& type = *rel->Field->FieldType;
      if (type.Kind == sch::Kind::kPointer) {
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
  std::vector<ColumnField> fields_;
  std::vector<sql::Value> holders_;
};

// Lists and fixed arrays; false when an in-place update ran out of elements.
bool scanList(sql::Rows& rows, DB& db, int mode, const sch::ModelRef& ref, recordScanner& scanner) {
  const sch::Descriptor& type = *ref.Type();
  const sch::Descriptor& elem = type.Elem();
  void* list = ref.Get();
  bool update = (mode & ScanUpdate) != 0 && type.Size(list) > 0;
  bool skip_filled = (mode & ScanOnConflictDoNothing) != 0;
  bool initialized = (mode & ScanInitialized) != 0;
  if (!update) {
    if (type.Kind == sch::Kind::kArray) {
      for (std::size_t i = 0; i < type.Len; ++i) {
        if (elem.New && elem.Copy) elem.Copy(type.At(list, i), elem.New().get());
      }
    } else {
      type.Clear(list);
      type.Reserve(list, 20);
    }
  }
  while (initialized || rows.Next()) {
    initialized = false;
    if (update) {
      for (;;) {
        if (static_cast<std::size_t>(db.RowsAffected) >= type.Size(list)) return false;
        void* record = recordAt(elem, type.At(list, static_cast<std::size_t>(db.RowsAffected)));
        if (!skip_filled || !scanner.anyMappedValue(record)) {
          scanner.scanInto(record);
          break;
        }
        db.RowsAffected++;
      }
    } else if (type.Kind == sch::Kind::kArray) {
      auto scratch = elementType(type).New();
      auto index = static_cast<std::size_t>(db.RowsAffected);
      void* record = index < type.Len ? recordAt(elem, type.At(list, index)) : scratch.get();
      scanner.scanInto(record);
    } else {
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
  if (elem.Kind == sch::Kind::kStruct && (!s || s->ModelType != &elem)) {
    auto [parsed, err] = sch::Parse(Value(sch::ModelRef::Fresh(elem)), db.Config->cacheStore, db.Config->NamingStrategy);
    s = err ? nullptr : parsed;
  }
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
    if (mode == ScanInitialized && type.Kind == sch::Kind::kStruct && type.New && type.Copy) {
      type.Copy(record, type.New().get());
    }
    scanner.scanInto(record);
  }
  return true;
}

}  // namespace kiln::detail

namespace kiln::detail {

namespace {

// Calls `fn` with each record instance of a model reference (one, or every list element).
template <class Fn>
void forEachRecord(const sch::ModelRef& ref, Fn&& fn) {
  const sch::Descriptor& type = *ref.Type();
  if (!isList(type)) {
    if (void* r = type.Kind == sch::Kind::kPointer ? type.Deref(ref.Get()) : ref.Get()) fn(r, 0);
    return;
  }
  const sch::Descriptor& elem = type.Elem();
  for (std::size_t i = 0, n = type.Size(ref.Get()); i < n; ++i) {
    void* location = type.At(ref.Get(), i);
    if (void* r = elem.Kind == sch::Kind::kPointer ? elem.Deref(location) : location) fn(r, i);
  }
}

}  // namespace

bool modelConditions(Statement& stmt, const Value& arg, const std::vector<std::string>& selected,
                     std::vector<clause::ExpressionPtr>& conds) {
  const sch::ModelRef* ref = modelRefOf(arg);
  if (!ref || ref->IsNull() || !ref->Type()) return false;
  auto [s, err] = sch::Parse(arg, stmt.DB->Config->cacheStore, stmt.DB->Config->NamingStrategy);
  if (err || !s) return false;
  auto is_selected = [&](const sch::Field& f) {
    return std::find(selected.begin(), selected.end(), f.DBName) != selected.end() ||
           std::find(selected.begin(), selected.end(), f.Name) != selected.end();
  };
  forEachRecord(*ref, [&](void* record, std::size_t) {
    for (const auto& f : s->Fields) {
      bool chosen = is_selected(*f);
      if (!chosen && (!selected.empty() || !f->Readable)) continue;
      auto [value, zero] = f->ValueOf(stmt.Context, record);
      if (zero && !chosen) continue;
      std::string column = !f->DBName.empty() ? f->DBName : (!f->DataType.empty() ? f->Name : "");
      if (column.empty()) continue;
      clause::Column c{std::string(clause::kCurrentTable), column, "", false};
      conds.push_back(clause::Share(clause::Eq(c, value)));
    }
  });
  return true;
}

bool setRecordColumn(Statement& stmt, std::string_view name, const Value& value, bool from_callbacks) {
  const sch::ModelRef* ref = modelRefOf(stmt.ReflectValue);
  if (!ref || ref->IsNull() || !ref->Type()) return false;
  std::shared_ptr<sch::Field> field;
  if (stmt.Schema) {
    auto it = stmt.Schema->FieldsByDBName.find(std::string(name));
    field = it != stmt.Schema->FieldsByDBName.end() ? it->second : stmt.Schema->LookUpField(name);
  }
  if (!field) {
    (void)stmt.AddError(ErrInvalidField);
    return true;
  }
  bool list = isList(*ref->Type());
  forEachRecord(*ref, [&](void* record, std::size_t i) {
    if (list && !from_callbacks && static_cast<int>(i) != stmt.CurDestIndex) return;
    (void)stmt.AddError(field->Set(stmt.Context, record, value));
  });
  return true;
}

}  // namespace kiln::detail
