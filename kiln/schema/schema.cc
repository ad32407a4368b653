/*
 * Turns a model's type descriptor into a Schema and shares it through a CacheStore. Parsing has
 * two stages: collectFields and indexFields build the columns, keys, defaults and hook flags on a
 * private object, then the schema is published and finishFields adds relationships and clauses.
 * Publishing first lets models that refer to each other find the unfinished schema through
 * getOrParse, while Parse waits on the schema's completion signal before returning a cached one.
 * Two guards end a published parse: on error the cache entry is dropped, and after that the
 * waiting threads are released. Embedded records go through parseEmbedded, which shares the first
 * stage but uses neither the cache nor the second stage.
 */
#include "kiln/schema/schema.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "kiln/logger/logger.h"
#include "platform/fmt.h"

namespace kiln::schema {

using namespace std::string_view_literals;

namespace {

using platform::Error;

// checkHooks appends this to a format string, so it must not contain a percent sign.
constexpr std::string_view kHooksDocs = "docs/hooks.md";

bool hasPermission(const Field& f) { return f.Creatable || f.Updatable || f.Readable; }

// Tests for ASCII capitals only: collectFields skips a member whose name starts with a lowercase
// letter, an underscore or a non-ASCII letter.
bool isExported(std::string_view name) { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }

// The model's printed forms for the unsupported-type message.
platform::Arg modelArg(const kiln::Value& model) {
  if (const ModelRef* ref = model.Capability<ModelRef>()) {
    return platform::Arg::Custom(ref->String(), ref->PlusString(), ref->SharpString(), ref->TypeName());
  }
  std::string text = model.String();
  return platform::Arg::Custom(text, text, text, model.TypeName());
}

Error unsupported(const Descriptor* type, const kiln::Value& model) {
  // Only a type with a package path is named by path and name; a null or undeclared type falls
  // through to printing the model itself.
  if (type != nullptr && !type->PkgPath.empty()) {
    return platform::Errorf("%w: %s.%s", Error(ErrUnsupportedDataType), type->PkgPath, type->Name);
  }
  return platform::Errorf("%w: %+v", {platform::Arg(Error(ErrUnsupportedDataType)), modelArg(model)});
}

// The record type of `model` after list, array and reference layers are removed, or the first
// non-record type met.
const Descriptor* modelTypeOf(const kiln::Value& model) {
  const ModelRef* ref = model.Capability<ModelRef>();
  if (ref == nullptr || ref->Type() == nullptr) return nullptr;
  // An interface reference points at another kiln::Value, so the search starts again on the value
  // inside. An empty interface is returned as kInterface, which the callers reject because it is
  // not a struct.
  if (ref->Type()->Kind == Kind::kInterface && ref->Get() != nullptr) {
    return modelTypeOf(*static_cast<const kiln::Value*>(ref->Get()));
  }
  const Descriptor* type = ref->Type();
  // Peels one layer per turn: a pointer to a slice of pointers to T takes three turns to reach T.
  // A layer with no element type ends the loop and is returned as it is.
  while ((type->Kind == Kind::kPointer || type->Kind == Kind::kSlice || type->Kind == Kind::kArray) && type->Elem) {
    type = &type->Elem();
  }
  return type;
}

// "0x<type address in hex>", with "-<table>" for a special table name.
std::string cacheKey(const Descriptor& type, std::string_view table) {
  // Two hex digits per byte hold the largest address, so to_chars cannot run out of room. A type
  // at address 0x7f10 with table "old" gives the key "0x7f10-old", and without a table "0x7f10".
  char hex[2 * sizeof(std::uintptr_t)];
  auto end = std::to_chars(hex, hex + sizeof hex, reinterpret_cast<std::uintptr_t>(&type), 16).ptr;
  std::string key;
  key.reserve(2 + static_cast<std::size_t>(end - hex) + (table.empty() ? 0 : 1 + table.size()));
  key.append("0x").append(hex, end);
  if (!table.empty()) key.append(1, '-').append(table);
  return key;
}

// The first that applies: the special table, the embedding schema's table, the model's own
// table name (with the namer, else without), the namer's name for the type.
std::string tableNameOf(const Descriptor& type, const Namer& namer, std::string_view table) {
  if (!table.empty()) return std::string(table);
  if (const auto* embedded = dynamic_cast<const EmbeddedNamer*>(&namer)) return embedded->Table;
  if (type.New && (type.TableNameWithNamer || type.TableName)) {
    // The table name functions take an object, so a temporary instance is made for the call. If
    // New yields null, the namer's name is used instead.
    std::shared_ptr<void> instance = type.New();
    if (instance && type.TableNameWithNamer) return type.TableNameWithNamer(instance.get(), namer);
    if (instance) return type.TableName(instance.get());
  }
  return namer.TableName(type.Name);
}

// Releases the schema's completion signal when the parse returns, on every path.
struct ReleaseOnReturn {
  Schema& schema;
  ~ReleaseOnReturn() { schema.initialized.Release(); }
};

void logError(const Schema& s) {
  logger::Default()->Error(platform::Context::Background(), "%s", {platform::Arg(s.err.Message())});
}

// Logs the error and forgets the cache entry when a published parse returns with an error.
struct ForgetOnError {
  Schema& schema;
  CacheStore& cache;
  std::string key;
  // Threads already waiting hold their own reference and still see the error. Removing the entry
  // means a later Parse starts afresh instead of getting the failed schema back.
  ~ForgetOnError() {
    if (!schema.err) return;
    logError(schema);
    cache.Delete(key);
  }
};

void collectFields(Schema& s) {
  s.Fields.reserve(s.ModelType->Fields.size());
  for (const FieldDescriptor& member : s.ModelType->Fields) {
    if (!isExported(member.Name)) continue;
    std::shared_ptr<Field> field = s.ParseField(member);
    if (field->EmbeddedSchema) {
      s.embeddedSchemas.push_back(field->EmbeddedSchema);
      // The embedding member itself gets no entry in Fields; its members stand in its place, so
      // the declaration order is kept.
      s.Fields.insert(s.Fields.end(), field->EmbeddedSchema->Fields.begin(), field->EmbeddedSchema->Fields.end());
    } else {
      s.Fields.push_back(std::move(field));
    }
  }
}

// One member of an embedded record as ParseField makes it, kept in the record's descriptor. The
// lists an embedding extends at the front are kept apart, so that each copy is made with room
// for that step and is not reallocated when it is spliced in.
struct EmbeddedMember {
  Field field;  // without the lists below
  std::vector<std::string> bindNames;
  std::vector<std::string> embeddedBindNames;
  std::vector<int> index;
  std::vector<Field::PathStep> path;
};
using EmbeddedMembers = std::vector<EmbeddedMember>;

template <class T>
void copyWithRoom(std::vector<T>& to, const std::vector<T>& from) {
  // The reserve must come before assign, which keeps the larger capacity. A list of two names gets
  // room for three, so one insertion at the front moves elements without a new allocation.
  to.reserve(from.size() + 1);
  to.assign(from.begin(), from.end());
}

// Each embedding needs Field objects of its own, because indexing later writes column names and
// key flags into them and would otherwise change the fields of another owner.
std::shared_ptr<Field> copyMember(const EmbeddedMember& member, Schema& s) {
  auto field = std::make_shared<Field>(member.field);
  copyWithRoom(field->BindNames, member.bindNames);
  copyWithRoom(field->EmbeddedBindNames, member.embeddedBindNames);
  copyWithRoom(field->StructField.Index, member.index);
  copyWithRoom(field->Path, member.path);
  field->Schema = &s;
  return field;
}

EmbeddedMember keptMember(const Field& field) {
  EmbeddedMember member{field, field.BindNames, field.EmbeddedBindNames, field.StructField.Index, field.Path};
  member.field.BindNames.clear();
  member.field.EmbeddedBindNames.clear();
  member.field.StructField.Index.clear();
  member.field.Path.clear();
  // The kept member lives in the descriptor and can outlast the schema it was parsed for, so it
  // must not carry that schema's pointer. copyMember sets a new one.
  member.field.Schema = nullptr;
  return member;
}

// True when the fields collected for `s` stand for every embedding of its record: no error, no
// nested embedding (its columns are named for the embedding table; its members are spliced into
// Fields, so only embeddedSchemas tells of it) and no serializer (a registered one is looked up at
// each parse).
bool reusable(const Schema& s) {
  return !s.err && s.embeddedSchemas.empty() &&
         std::none_of(s.Fields.begin(), s.Fields.end(), [](const std::shared_ptr<Field>& f) {
           return f->EmbeddedSchema || f->Serializer;
         });
}

// collectFields for an embedded record, from its descriptor's parsed members when it has them.
void collectEmbeddedFields(Schema& s) {
  const DerivedSlot& slot = s.ModelType->EmbeddedMembers;
  // The cast is unchecked, so nothing but an EmbeddedMembers list may be stored in this slot.
  if (auto members = std::static_pointer_cast<const EmbeddedMembers>(slot.Load())) {
    s.Fields.reserve(members->size());
    for (const EmbeddedMember& member : *members) s.Fields.push_back(copyMember(member, s));
    return;
  }
  collectFields(s);
  if (!reusable(s)) return;
  // The copies are taken before parseEmbedded calls indexFields, so they carry no column name that
  // indexField derives from this owner's namer. Moving this step after indexing would leak one
  // owner's names into the next.
  auto members = std::make_shared<EmbeddedMembers>();
  members->reserve(s.Fields.size());
  for (const std::shared_ptr<Field>& field : s.Fields) members->push_back(keptMember(*field));
  slot.StoreOnce(std::move(members));
}

// Enters `field` under `key` unless the key is taken by a field that is not ignored ("-").
template <class Key>
void enterUnlessKept(std::map<std::string, std::shared_ptr<Field>>& map, Key&& key, const std::shared_ptr<Field>& field) {
  // try_emplace leaves the key unmoved when the entry exists, and the first field entered normally
  // stays. It gives way only if its own "-" setting has the value "-".
  auto [it, inserted] = map.try_emplace(std::forward<Key>(key), field);
  if (inserted) return;
  auto ignore = findSetting(it->second->TagSettings, "-");
  if (ignore != it->second->TagSettings.end() && ignore->second == "-") it->second = field;
}

// Enters the field under its column; true when it takes the column, over none or over a field
// reached through more embeddings. `bind_name` is moved into the map only when the field takes the column.
bool enterColumn(Schema& s, const std::shared_ptr<Field>& field, std::string& bind_name) {
  // A new column starts with a null entry, so `previous` is null exactly when the column is fresh.
  auto [it, fresh] = s.FieldsByDBName.try_emplace(field->DBName);
  std::shared_ptr<Field> previous = it->second;
  // Fewer bind names win: a field with one replaces a field with two, provided it has some
  // permission. With equal counts the earlier field stays. A fresh column is taken even without
  // permission.
  if (!fresh && !(hasPermission(*field) && field->BindNames.size() < previous->BindNames.size())) return false;
  // Added only for a fresh column, so a replaced field leaves one entry in DBNames, at the
  // position where the column first appeared.
  if (fresh) s.DBNames.push_back(field->DBName);
  it->second = field;
  s.FieldsByName.insert_or_assign(field->Name, field);
  s.FieldsByBindName.insert_or_assign(std::move(bind_name), field);
  // The displaced field stays in Fields but must leave PrimaryFields, or the key would list the
  // same column twice.
  if (previous && previous->PrimaryKey) std::erase(s.PrimaryFields, previous);
  if (field->PrimaryKey) s.PrimaryFields.push_back(field);
  return true;
}

void indexField(Schema& s, const std::shared_ptr<Field>& field) {
  // A field without a data type gets no derived column, which leaves a relationship member to the
  // name maps alone.
  if (field->DBName.empty() && !field->DataType.empty()) field->DBName = s.namer->ColumnName(s.Table, field->Name);
  std::string bind_name = field->BindName();
  // A field that has no column, or loses it to another, can still be found by name and bind name
  // if those are free.
  if (field->DBName.empty() || !enterColumn(s, field, bind_name)) {
    enterUnlessKept(s.FieldsByName, field->Name, field);
    enterUnlessKept(s.FieldsByBindName, std::move(bind_name), field);
  }
  field->setupValuerAndSetter();
  field->setupNewValuePool();
}

// Relies on PrimaryFields being filled by indexField. An untagged id field becomes the key only
// when no other primary field exists: with ID untagged and Code tagged as primary, Code is the
// single primary field and gets priority. With several primary fields, a primary id comes first,
// then the first auto-increment one; otherwise the priority stays null.
void choosePrimaryKey(Schema& s) {
  std::shared_ptr<Field> id = s.LookUpField("id");
  if (!id) id = s.LookUpField("ID");
  if (id) {
    if (id->PrimaryKey) {
      s.PrioritizedPrimaryField = id;
    } else if (s.PrimaryFields.empty()) {
      id->PrimaryKey = true;
      s.PrioritizedPrimaryField = id;
      s.PrimaryFields.push_back(id);
    }
  }
  if (!s.PrioritizedPrimaryField) {
    if (s.PrimaryFields.size() == 1) {
      s.PrioritizedPrimaryField = s.PrimaryFields[0];
    } else {
      auto it = std::find_if(s.PrimaryFields.begin(), s.PrimaryFields.end(),
                             [](const std::shared_ptr<Field>& f) { return f->AutoIncrement; });
      if (it != s.PrimaryFields.end()) s.PrioritizedPrimaryField = *it;
    }
  }
  // Done last, because the id field may have been added to PrimaryFields above.
  for (const std::shared_ptr<Field>& f : s.PrimaryFields) s.PrimaryFieldDBNames.push_back(f->DBName);
}

void collectDefaults(Schema& s) {
  for (const std::shared_ptr<Field>& f : s.Fields) {
    // Takes fields that declare a default for which no value is held here.
    if (!f->DataType.empty() && f->HasDefaultValue && f->DefaultValueInterface.IsNull()) {
      s.FieldsWithDefaultDBValue.push_back(f);
    }
  }
  const std::shared_ptr<Field>& key = s.PrioritizedPrimaryField;
  if (!key || (key->KILNDataType != kInt && key->KILNDataType != kUint)) return;
  // Only the presence of the setting counts, not its value: any AUTOINCREMENT tag leaves the key
  // as it was parsed. An integer key without the tag is treated as auto-increment below.
  if (key->TagSettings.contains("AUTOINCREMENT"sv)) return;
  // The key may already have been added by the loop above, and must not be listed twice.
  if (std::find(s.FieldsWithDefaultDBValue.begin(), s.FieldsWithDefaultDBValue.end(), key) ==
      s.FieldsWithDefaultDBValue.end()) {
    s.FieldsWithDefaultDBValue.push_back(key);
  }
  key->HasDefaultValue = true;
  key->AutoIncrement = true;
}

void checkHooks(Schema& s) {
  // Entry i must be the flag for kHookNames[i]. The compiler rejects too many entries, but it
  // notices neither a wrong order nor a missing entry, which would become a null member pointer.
  static constexpr std::array<bool Schema::*, kHookNames.size()> kFlags = {
      &Schema::BeforeCreate, &Schema::AfterCreate, &Schema::BeforeUpdate, &Schema::AfterUpdate, &Schema::BeforeSave,
      &Schema::AfterSave,    &Schema::BeforeDelete, &Schema::AfterDelete, &Schema::AfterFind};
  for (std::size_t i = 0; i < kHookNames.size(); ++i) {
    std::string_view name = kHookNames[i];
    // HasHook without FindHook means the name is present but the signature does not fit. The flag
    // then stays false, a warning is logged and the parse goes on.
    if (!s.ModelType->HasHook(name)) continue;
    if (s.ModelType->FindHook(name)) {
      s.*kFlags[i] = true;
      continue;
    }
    std::string format = "Model %v don't match %vInterface, should be `%v(*kiln.DB) error`. Please see ";
    format += kHooksDocs;
    logger::Default()->Warn(platform::Context::Background(), format,
                            {platform::Arg(s.String()), platform::Arg(name), platform::Arg(name)});
  }
}

void appendClauses(ClauseList& to, const ClauseList& from) { to.insert(to.end(), from.begin(), from.end()); }

void collectClauses(const std::shared_ptr<Field>& field) {
  const Descriptor* type = field->IndirectFieldType;
  if (type == nullptr || !type->New || field->Schema == nullptr) return;
  // Checked before New so that an instance is built only for types that contribute clauses.
  if (!type->CreateClauses && !type->QueryClauses && !type->UpdateClauses && !type->DeleteClauses) return;
  // One instance serves all four calls and is released on return, so the clauses must not keep its
  // address.
  std::shared_ptr<void> probe = type->New();
  // The clauses go to the schema the field points to, which is not looked up from the schema being
  // walked.
  Schema& owner = *field->Schema;
  if (type->CreateClauses) appendClauses(owner.CreateClauses, type->CreateClauses(probe.get(), *field));
  if (type->QueryClauses) appendClauses(owner.QueryClauses, type->QueryClauses(probe.get(), *field));
  if (type->UpdateClauses) appendClauses(owner.UpdateClauses, type->UpdateClauses(probe.get(), *field));
  if (type->DeleteClauses) appendClauses(owner.DeleteClauses, type->DeleteClauses(probe.get(), *field));
}

// Columns, keys, defaults and hooks of a schema whose fields are collected.
void indexFields(Schema& s) {
  // The order matters: choosePrimaryKey reads the PrimaryFields that indexField fills, and
  // collectDefaults reads the prioritized key chosen from them.
  s.DBNames.reserve(s.Fields.size());
  for (const std::shared_ptr<Field>& field : s.Fields) indexField(s, field);
  choosePrimaryKey(s);
  collectDefaults(s);
  checkHooks(s);
}

// Relationships and value-type clauses, once the schema is published.
Error finishFields(Schema& s, const CacheStore& cache) {
  // Under the embedded marker neither relationships nor clauses are added.
  if (cache.HasValue(kEmbeddedCacheStore)) return s.err;
  for (const std::shared_ptr<Field>& field : s.Fields) {
    if (field->DataType.empty() && field->KILNDataType.empty() && hasPermission(*field)) {
      s.parseRelation(field);
      // The first failing relationship ends the walk, so later fields get neither relationships
      // nor clauses.
      if (s.err) return s.err;
      // Overwrites unconditionally, so a relationship field takes its name even from a field
      // entered earlier.
      s.FieldsByName[field->Name] = field;
      s.FieldsByBindName[field->BindName()] = field;
    }
    collectClauses(field);
  }
  return s.err;
}

std::pair<std::shared_ptr<Schema>, Error> waitFor(const std::shared_ptr<Schema>& s) {
  // The error is final only after the release, so it must be read after the wait. A thread that
  // waited here for a schema it is parsing itself would block forever.
  s->initialized.Wait();
  return {s, s->err};
}

}  // namespace

std::shared_ptr<Schema> CacheStore::Load(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = schemas_.find(key);
  return it == schemas_.end() ? nullptr : it->second;
}

std::pair<std::shared_ptr<Schema>, bool> CacheStore::LoadOrStore(const std::string& key, std::shared_ptr<Schema> schema) {
  std::lock_guard lock(mu_);
  // Lookup and insertion happen under one lock, so of several threads parsing the same model
  // exactly one is told that its schema was stored.
  auto [it, inserted] = schemas_.try_emplace(key, std::move(schema));
  return {it->second, !inserted};
}

void CacheStore::Delete(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = schemas_.find(key);
  if (it != schemas_.end()) schemas_.erase(it);
}

std::shared_ptr<void> CacheStore::LoadValue(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : it->second;
}

void CacheStore::StoreValue(const std::string& key, std::shared_ptr<void> value) {
  std::lock_guard lock(mu_);
  values_[key] = std::move(value);
}

bool CacheStore::HasValue(std::string_view key) const {
  std::lock_guard lock(mu_);
  return values_.find(key) != values_.end();
}

void CompletionSignal::Release() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a waiter cannot check the flag, miss the change and then sleep
    // through the notification.
    released_ = true;
  }
  cv_.notify_all();
}

void CompletionSignal::Wait() const {
  std::unique_lock lock(mu_);
  // The predicate handles spurious wakeups and makes a Wait that comes after Release return at
  // once.
  cv_.wait(lock, [this] { return released_; });
}

bool CompletionSignal::Released() const {
  std::lock_guard lock(mu_);
  return released_;
}

std::shared_ptr<Field> Schema::LookUpField(std::string_view name) const {
  std::string key(name);
  // Columns come before declared names, so if one field's column equals another field's name, the
  // column wins.
  if (auto it = FieldsByDBName.find(key); it != FieldsByDBName.end()) return it->second;
  if (auto it = FieldsByName.find(key); it != FieldsByName.end()) return it->second;
  return nullptr;
}

std::shared_ptr<Field> Schema::LookUpFieldByBindName(const std::vector<std::string>& bind_names,
                                                     std::string_view name) const {
  // The last bind name is left out from the start, since `name` takes its place: ["Order", "Item"]
  // with "ID" tries "Order.ID", then ".ID". An empty list returns null without a lookup.
  for (std::size_t i = bind_names.size(); i-- > 0;) {
    std::string key;
    for (std::size_t j = 0; j < i; ++j) key += (j ? "." : "") + bind_names[j];
    key += ".";
    key += name;
    if (auto it = FieldsByBindName.find(key); it != FieldsByBindName.end()) return it->second;
  }
  return nullptr;
}

std::string Schema::String() const {
  if (ModelType != nullptr && !ModelType->Name.empty()) {
    return ModelType->PkgPath.empty() ? ModelType->Name : ModelType->PkgPath + "." + ModelType->Name;
  }
  return platform::Sprintf("%s(%s)", Name, Table);
}

ModelRef Schema::MakeSlice() const {
  const Descriptor& list = ModelType->SliceOfRefs();
  ModelRef ref = ModelRef::Fresh(list);
  list.Reserve(ref.Get(), 20);
  return ref;
}

std::pair<std::shared_ptr<Schema>, Error> Parse(const kiln::Value& model, const std::shared_ptr<CacheStore>& cache,
                                                const std::shared_ptr<const Namer>& namer) {
  return ParseWithSpecialTableName(model, cache, namer, "");
}

std::pair<std::shared_ptr<Schema>, Error> ParseWithSpecialTableName(const kiln::Value& model,
                                                                    const std::shared_ptr<CacheStore>& cache,
                                                                    const std::shared_ptr<const Namer>& namer,
                                                                    std::string_view table) {
  const Descriptor* type = modelTypeOf(model);
  if (type == nullptr || type->Kind != Kind::kStruct) return {nullptr, unsupported(type, model)};
  std::string key = cacheKey(*type, table);
  // The entry may belong to a parse still running in another thread, so it is returned only after
  // its signal is released.
  if (std::shared_ptr<Schema> cached = cache->Load(key)) return waitFor(cached);

  auto s = std::make_shared<Schema>();
  s->Name = type->Name;
  s->ModelType = type;
  s->Table = tableNameOf(*type, *namer, table);
  s->cacheStore = cache;
  s->namer = namer;
  // Declared before `forget` and therefore destroyed after it: a failed entry has left the cache
  // by the time waiters wake.
  ReleaseOnReturn release{*s};
  // Another thread may have published the model while the table name was worked out; looking again
  // saves collecting the fields in vain.
  if (std::shared_ptr<Schema> cached = cache->Load(key)) return waitFor(cached);

  collectFields(*s);
  indexFields(*s);

  // Settles the race between threads that both got this far: the loser drops its own schema and
  // waits for the published one. An error from collecting fields does not stop the parse here; the
  // schema is published and then removed by the guard below.
  if (auto [published, loaded] = cache->LoadOrStore(key, s); loaded) return waitFor(published);
  ForgetOnError forget{*s, *cache, key};
  Error err = finishFields(*s, *cache);
  return {s, err};
}

std::pair<std::shared_ptr<Schema>, Error> getOrParse(const kiln::Value& model, const std::shared_ptr<CacheStore>& cache,
                                                     const std::shared_ptr<const Namer>& namer) {
  const Descriptor* type = modelTypeOf(model);
  if (type == nullptr || type->Kind != Kind::kStruct) return {nullptr, unsupported(type, model)};
  // Not waiting is what lets cycles end: if A refers to B and B back to A, parsing B receives A
  // unfinished, where a wait would never return. The error read here may therefore not be final
  // yet.
  if (std::shared_ptr<Schema> cached = cache->Load(cacheKey(*type, ""))) return {cached, cached->err};
  return ParseWithSpecialTableName(model, cache, namer, "");
}

std::pair<std::shared_ptr<Schema>, Error> parseEmbedded(const Descriptor& type, const Schema& owner) {
  auto s = std::make_shared<Schema>();
  s->Name = type.Name;
  s->ModelType = &type;
  s->Table = owner.Table;
  // Wraps the owner's namer, so columns of the embedded record are named by the owner's rules for
  // the owner's table.
  s->namer = std::make_shared<EmbeddedNamer>(owner.Table, owner.namer);
  ReleaseOnReturn release{*s};
  collectEmbeddedFields(*s);
  // finishFields is not called, so members that are relationships stay unresolved in this schema.
  // The schema is returned even when there is an error.
  indexFields(*s);
  if (s->err) logError(*s);
  return {s, s->err};
}

}  // namespace kiln::schema
