/*
 * Works on the records behind a statement's destination or a model argument through type
 * descriptors, so the same code serves a single record, a reference to one, and lists of either.
 * Values are first narrowed to a model reference by modelRefOf, and anything else yields an empty
 * or false result. Reading builds equality conditions or column lists, while writing sets a column
 * or runs hooks. List writes and hooks are tied together by the statement's CurDestIndex, which
 * callHooks advances and setRecordColumn compares against.
 */
#include "kiln/model_records.h"

#include <algorithm>
#include <map>

#include "kiln/errors.h"
#include "kiln/kiln.h"
#include "kiln/model_schema.h"
#include "kiln/schema/schema.h"

namespace kiln::detail {

namespace sch = kiln::schema;

const sch::ModelRef* modelRefOf(const Value& v) { return v.Capability<sch::ModelRef>(); }

bool isList(const sch::Descriptor& d) { return d.Kind == sch::Kind::kSlice || d.Kind == sch::Kind::kArray; }

// Unwraps the list first and then one pointer, so a list of pointers to a record gives the record,
// while a pointer to a list gives the list.
const sch::Descriptor& elementType(const sch::Descriptor& d) {
  const sch::Descriptor& e = isList(d) ? d.Elem() : d;
  return e.Kind == sch::Kind::kPointer ? e.Elem() : e;
}

void* recordAt(const sch::Descriptor& type, void* location) {
  // Without an Ensure function nothing is created, and the result is whatever Deref returns.
  if (type.Kind == sch::Kind::kPointer) return type.Ensure ? type.Ensure(location) : type.Deref(location);
  return location;
}

namespace {

// Calls `fn` with each record instance of a model reference (one, or every list element).
template <class Fn>
void forEachRecord(const sch::ModelRef& ref, Fn&& fn) {
  // Callers must have checked that the type is not null.
  const sch::Descriptor& type = *ref.Type();
  if (!isList(type)) {
    if (void* r = type.Kind == sch::Kind::kPointer ? type.Deref(ref.Get()) : ref.Get()) fn(r, 0);
    return;
  }
  const sch::Descriptor& elem = type.Elem();
  for (std::size_t i = 0, n = type.Size(ref.Get()); i < n; ++i) {
    void* location = type.At(ref.Get(), i);
    // Null elements are skipped but still counted: for a, null, b the callback sees indices 0 and
    // 2, which match positions in the list.
    if (void* r = elem.Kind == sch::Kind::kPointer ? elem.Deref(location) : location) fn(r, i);
  }
}

}  // namespace

std::vector<clause::ExpressionPtr> primaryKeyConditions(Statement& stmt) {
  const sch::ModelRef* ref = modelRefOf(stmt.ReflectValue);
  // The type must be exactly the schema's model type, so lists and pointer types give no
  // conditions.
  if (!ref || ref->IsNull() || ref->Type() != stmt.Schema->ModelType) return {};
  std::vector<clause::ExpressionPtr> conds;
  for (const auto& field : stmt.Schema->PrimaryFields) {
    auto [value, zero] = field->ValueOf(stmt.Context, ref->Get());
    // Zero keys are left out one by one: a two-part key of 7 and 0 gives a single equality on the
    // first part.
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
  // A parse failure is not reported and just gives no columns. The model types are compared again
  // because a destination whose unwrapped type differs can still parse to the schema's own model.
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

void callHooks(DB& db, const std::vector<std::string>& names) {
  const sch::Schema& s = *db.Statement->Schema;
  std::vector<sch::HookFn> hooks;
  for (const std::string& name : names) {
    // Both the schema's flag and a function found on the model type are required; the order of
    // names becomes the calling order.
    if (!hasHook(s, name) || !s.ModelType) continue;
    if (auto fn = s.ModelType->FindHook(name)) hooks.push_back(fn);
  }
  const sch::ModelRef* ref = modelRefOf(db.Statement->ReflectValue);
  if (hooks.empty() || !ref || ref->IsNull()) return;
  kiln::Session options;
  options.NewDB = true;
  auto tx = db.Session(options);
  auto call = [&](void* instance) {
    // An error is added to db without stopping the loop, so later hooks and later records still
    // run.
    for (const auto& fn : hooks) db.AddError(fn(instance, *tx));
  };
  const sch::Descriptor& type = *ref->Type();
  // A single record may be created here by recordAt, whereas null list elements below are skipped.
  if (!isList(type)) return call(recordAt(type, ref->Get()));
  const sch::Descriptor& elem = type.Elem();
  std::size_t n = type.Size(ref->Get());
  for (std::size_t i = 0; i < n; ++i) {
    // Set before the hooks run, so that it identifies the element being handled.
    db.Statement->CurDestIndex = static_cast<int>(i);
    if (void* instance = elem.Kind == sch::Kind::kPointer ? elem.Deref(type.At(ref->Get(), i))
                                                          : type.At(ref->Get(), i)) {
      call(instance);
    }
  }
}

bool modelConditions(Statement& stmt, const Value& arg, const std::vector<std::string>& selected,
                     std::vector<clause::ExpressionPtr>& conds) {
  const sch::ModelRef* ref = modelRefOf(arg);
  if (!ref || ref->IsNull() || !ref->Type()) return false;
  // Not a structured binding: the lambdas below capture the schema, which clang 14 refuses for a binding.
  const auto parsed = sch::Parse(arg, stmt.DB->Config->cacheStore, stmt.DB->Config->NamingStrategy);
  const auto& s = parsed.first;
  // Failure to parse counts as not being a model, and the error is not passed on.
  if (parsed.second || !s) return false;
  auto is_selected = [&](const sch::Field& f) {
    return std::find(selected.begin(), selected.end(), f.DBName) != selected.end() ||
           std::find(selected.begin(), selected.end(), f.Name) != selected.end();
  };
  // For a list, the equalities of all its records are appended to the same vector, after whatever
  // conds already held.
  forEachRecord(*ref, [&](void* record, std::size_t) {
    for (const auto& f : s->Fields) {
      bool chosen = is_selected(*f);
      if (!chosen && (!selected.empty() || !f->Readable)) continue;
      auto [value, zero] = f->ValueOf(stmt.Context, record);
      // A zero value is kept only for a chosen field: with age selected and equal to 0, the result
      // is age = 0, but with nothing selected that field is ignored.
      if (zero && !chosen) continue;
      // A field without a column name falls back to its own name if it has a data type, and is
      // otherwise skipped.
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
    // An exact column name wins over the more general lookup.
    field = it != stmt.Schema->FieldsByDBName.end() ? it->second : stmt.Schema->LookUpField(name);
  }
  if (!field) {
    (void)stmt.AddError(ErrInvalidField);
    // Still true, because the destination is a model; the failure travels through the statement's
    // error instead.
    return true;
  }
  bool list = isList(*ref->Type());
  forEachRecord(*ref, [&](void* record, std::size_t i) {
    // Outside callbacks, a list of three with CurDestIndex 1 has only its middle element written.
    // A single record ignores the index.
    if (list && !from_callbacks && static_cast<int>(i) != stmt.CurDestIndex) return;
    (void)stmt.AddError(field->Set(stmt.Context, record, value));
  });
  return true;
}

}  // namespace kiln::detail
