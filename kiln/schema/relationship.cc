// Relationship parsing: which side of a relationship field holds the foreign key, the key pairs,
// and where the relationship is registered.

#include "kiln/schema/relationship.h"

#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <typeinfo>

#include "kiln/clause/clause.h"
#include "kiln/schema/field.h"
#include "kiln/schema/schema.h"
#include "kiln/schema/settings.h"
#include "kiln/utils/text.h"
#include "platform/fmt.h"
#include "platform/inflection/inflection.h"

namespace kiln::schema {

using namespace std::string_view_literals;
namespace {

using FieldList = std::vector<std::shared_ptr<Field>>;

// A fresh instance of `type`, as the model argument of a parse.
kiln::Value freshModel(const Descriptor& type) { return kiln::Value(ModelRef(&type, type.New ? type.New() : nullptr)); }

// The type and id settings count only as a pair; with just one of them the field is handled as an
// ordinary relationship.
bool isPolymorphic(const TagSettings& settings) {
  return settings.contains("POLYMORPHIC"sv) ||
         (settings.contains("POLYMORPHICTYPE"sv) && settings.contains("POLYMORPHICID"sv));
}

// Where the referenced key sits and where the foreign-key columns sit, at one guessing level.
struct Sides {
  // Both pointers are borrowed. One is null when the level has no such schema, for example when
  // the field has no OwnerSchema, and guessRelation then tries the next level.
  Schema* primary = nullptr;
  Schema* foreign = nullptr;
};

// A belongs level puts the foreign key on the declaring side, a has level on the related side. The
// embedded levels do the same with the field's OwnerSchema in place of `self`. guessRelation turns
// guessGuess into a concrete level before it calls this.
Sides sidesAt(Schema& self, const Relationship& relation, const Field& field, GuessLevel level) {
  switch (level) {
    case GuessLevel::guessBelongs:
      return {relation.FieldSchema, &self};
    case GuessLevel::guessEmbeddedBelongs:
      return {relation.FieldSchema, field.OwnerSchema};
    case GuessLevel::guessHas:
      return {&self, relation.FieldSchema};
    case GuessLevel::guessEmbeddedHas:
      return {field.OwnerSchema, relation.FieldSchema};
    case GuessLevel::guessGuess:
      break;
  }
  return {};
}

// The field pairs found so far: foreign[i] holds the key primary[i].
struct KeyPairs {
  // Explicitly named foreign keys start with `primary` empty, and pairPrimaryKeys fills it;
  // guessed ones are added to both lists together.
  FieldList foreign;
  FieldList primary;
};

// On failure `out` keeps the fields found before the missing name, so the caller has to drop it.
bool lookUpAll(const Schema& schema, const std::vector<std::string>& names, FieldList& out) {
  for (const std::string& name : names) {
    std::shared_ptr<Field> field = schema.LookUpField(name);
    if (!field) return false;
    out.push_back(std::move(field));
  }
  return true;
}

std::string withoutSuffix(const std::string& text, const std::string& suffix) {
  if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return text.substr(0, text.size() - suffix.size());
  }
  return text;
}

// The names a foreign key for `key` may have, most likely first.
std::vector<std::string> candidateNames(const Schema& self, const Schema& foreign, const std::string& base,
                                        const Field& key, bool single) {
  // Several keys must match by their full names. The ID variants would send them to one field: for
  // Company with keys ID and Locale, both stems are "Company" and both would try "CompanyID".
  if (!single) return {base};
  // For the field Company and the key Code, the base "CompanyCode" leaves the stem "Company",
  // which gives CompanyCode, CompanyID, CompanyId and then the column name of CompanyID.
  std::string stem = withoutSuffix(base, key.Name);
  return {base, stem + "ID", stem + "Id", self.namer->ColumnName(foreign.Table, stem + "ID")};
}

std::shared_ptr<Field> findForeignField(const Schema& foreign, const Field& relation_field,
                                        const std::vector<std::string>& names) {
  // The bind-name lookup goes through the whole list before the plain lookup starts, so a less
  // likely name found through the relation field's bind names beats a more likely one found
  // without them.
  for (const std::string& name : names) {
    if (auto found = foreign.LookUpFieldByBindName(relation_field.BindNames, name)) return found;
  }
  for (const std::string& name : names) {
    if (auto found = foreign.LookUpField(name)) return found;
  }
  return nullptr;
}

// Foreign fields named after the primary schema (or, at level belongs, after the field) and its keys.
KeyPairs guessForeignFields(const Schema& self, const Relationship& relation, const Field& field, GuessLevel level,
                            const Sides& sides) {
  const std::string& primary_name = sides.primary->Name.empty() ? relation.FieldSchema->Name : sides.primary->Name;
  FieldList keys;
  if (relation.primaryKeys.empty()) {
    keys = sides.primary->PrimaryFields;
  } else {
    for (const std::string& name : relation.primaryKeys) {
      // A name that does not resolve is passed over here; pairPrimaryKeys looks it up again and
      // rejects the level.
      if (auto key = sides.primary->LookUpField(name)) keys.push_back(std::move(key));
    }
  }
  KeyPairs pairs;
  for (const std::shared_ptr<Field>& key : keys) {
    // At level belongs, a field Boss of type Company with key ID looks for "BossID". At the other
    // levels the primary schema's name leads, so User with key ID looks for "UserID".
    std::string base = (level == GuessLevel::guessBelongs ? field.Name : primary_name) + key->Name;
    auto names = candidateNames(self, *sides.foreign, base, *key, keys.size() == 1);
    if (auto found = findForeignField(*sides.foreign, field, names)) {
      // Both lists grow in the same step, so an unmatched key leaves no gap and the indices stay
      // aligned.
      pairs.foreign.push_back(std::move(found));
      pairs.primary.push_back(key);
    }
  }
  return pairs;
}

// Completes the primary side of `pairs`; false when the keys do not pair up.
bool pairPrimaryKeys(const Relationship& relation, const Schema& primary, KeyPairs& pairs) {
  if (!relation.primaryKeys.empty()) {
    for (std::size_t i = 0; i < relation.primaryKeys.size(); ++i) {
      std::shared_ptr<Field> key = primary.LookUpField(relation.primaryKeys[i]);
      if (!key) return false;
      // After explicit foreign keys the primaries are still empty and are taken in the order of
      // the references. Guessed pairs already have theirs, and these must agree position by
      // position.
      if (pairs.primary.size() < i + 1) {
        pairs.primary.push_back(std::move(key));
      } else if (pairs.primary[i] != key) {
        return false;
      }
    }
  } else if (pairs.primary.empty()) {
    // One foreign key pairs with the prioritized primary key even if the schema has several
    // primary keys. Otherwise the counts must be equal, and the keys pair up by position.
    if (pairs.foreign.size() == 1 && primary.PrioritizedPrimaryField) {
      pairs.primary.push_back(primary.PrioritizedPrimaryField);
    } else if (primary.PrimaryFields.size() == pairs.foreign.size()) {
      pairs.primary = primary.PrimaryFields;
    } else {
      return false;
    }
  }
  // buildReferences reads primary[i] for each foreign[i], so fewer primaries than foreign keys
  // would index past the end. Surplus primaries get no reference.
  return pairs.primary.size() >= pairs.foreign.size();
}

// A foreign key takes over the type of the key it holds.
void adoptKeyType(Field& foreign, const Field& key) {
  // The change is made on the shared Field, so the schema that holds the foreign key sees it too.
  // A size already set there is kept; zero counts as unset.
  if (copyableDataType(key.DataType)) foreign.DataType = key.DataType;
  foreign.KILNDataType = key.KILNDataType;
  if (foreign.Size == 0) foreign.Size = key.Size;
}

// `own` tells that the key sits on the declaring side. A null `key` goes with a fixed `value`, the
// form used for the polymorphic type column. ToQueryConditions tests the flag before the value, so
// a reference with both is treated as an own key.
std::shared_ptr<Reference> makeReference(std::shared_ptr<Field> key, std::shared_ptr<Field> foreign, bool own,
                                         std::string value = {}) {
  auto ref = std::make_shared<Reference>();
  ref->PrimaryKey = std::move(key);
  ref->PrimaryValue = std::move(value);
  ref->ForeignKey = std::move(foreign);
  ref->OwnPrimaryKey = own;
  return ref;
}

void buildReferences(const Schema& self, Relationship& relation, const Field& field, GuessLevel level,
                     const Sides& sides, const KeyPairs& pairs) {
  // sidesAt makes the declaring side primary at the has levels, so this is true there and false
  // for belongs-to. ToQueryConditions later uses it to decide which field is read from the
  // records.
  bool own = (level == GuessLevel::guessHas && sides.primary == &self) ||
             (level == GuessLevel::guessEmbeddedHas && sides.primary == field.OwnerSchema);
  for (std::size_t i = 0; i < pairs.foreign.size(); ++i) {
    adoptKeyType(*pairs.foreign[i], *pairs.primary[i]);
    relation.References.push_back(makeReference(pairs.primary[i], pairs.foreign[i], own));
  }
  bool has_side = level == GuessLevel::guessHas || level == GuessLevel::guessEmbeddedHas;
  // The plain `has` is provisional: parseRelation passes it to refineHas, which picks has-one or
  // has-many from the field's kind.
  relation.Type = has_side ? std::string(has) : std::string(BelongsTo);
}

// The level a failure at `level` moves on to; guessEmbeddedHas has none.
GuessLevel nextLevel(GuessLevel level) {
  // The order matters, because the first level whose keys pair up wins. A slice starts at guessHas
  // and so has just the embedded has level left, while a field starting at guessBelongs can reach
  // all four concrete levels.
  switch (level) {
    case GuessLevel::guessGuess:
      return GuessLevel::guessBelongs;
    case GuessLevel::guessBelongs:
      return GuessLevel::guessEmbeddedBelongs;
    case GuessLevel::guessEmbeddedBelongs:
      return GuessLevel::guessHas;
    default:
      return GuessLevel::guessEmbeddedHas;
  }
}

bool hasPermission(const Field& field) { return field.Creatable || field.Updatable || field.Readable; }

// A join-table record: one value per member, each made by its member's type.
struct JoinRecord {
  // Position i belongs to field i of the descriptor that made the record. An entry is null when
  // its type has no New.
  std::vector<std::shared_ptr<void>> members;
};

// The descriptor of a record made of `members`, built at run time.
std::shared_ptr<Descriptor> joinDescriptor(std::vector<FieldDescriptor> members) {
  auto d = std::make_shared<Descriptor>();
  // The functions below capture a raw pointer because a shared one would make the descriptor own
  // itself and never be freed. They are therefore valid only while something else keeps the
  // descriptor alive; buildMany2ManyRelation stores it in the cache for that.
  const Descriptor* self = d.get();
  d->Kind = Kind::kStruct;
  // Join records of different relationships share this C++ type, so it cannot tell two join tables
  // apart; the descriptor's address can.
  d->Type = &typeid(JoinRecord);
  d->Fields = std::move(members);
  d->New = [self] {
    auto record = std::make_shared<JoinRecord>();
    for (const FieldDescriptor& member : self->Fields) {
      const Descriptor& type = member.Type();
      record->members.push_back(type.New ? type.New() : nullptr);
    }
    return std::static_pointer_cast<void>(record);
  };
  d->Copy = [self](void* dst, const void* src) {
    auto& to = *static_cast<JoinRecord*>(dst);
    const auto& from = *static_cast<const JoinRecord*>(src);
    for (std::size_t i = 0; i < self->Fields.size(); ++i) {
      const Descriptor& type = self->Fields[i].Type();
      // A member whose type has no Copy, or that is null on either side, is left as it was in
      // `dst`.
      if (type.Copy && to.members[i] && from.members[i]) type.Copy(to.members[i].get(), from.members[i].get());
    }
  };
  d->ToValue = [self](const void* p) { return detail::CopyToValue(*self, p); };
  d->IsZero = [self](const void* p) { return detail::RecordIsZero(*self, p); };
  return d;
}

// `position` must equal the member's index in the descriptor's fields, because New fills the
// record in that order and the accessor reads the same slot.
FieldDescriptor joinMember(std::string name, TypeFn type, std::string settings, int position) {
  FieldDescriptor member;
  member.Name = std::move(name);
  member.Type = std::move(type);
  member.Settings = std::move(settings);
  member.Index = {position};
  member.Member = [position](void* p) -> void* { return static_cast<JoinRecord*>(p)->members[position].get(); };
  return member;
}

// The join-table members of a many-to-many relationship and the keys they were made from.
struct JoinMembers {
  std::vector<FieldDescriptor> members;
  std::map<std::string, std::shared_ptr<Field>> own;    // member name -> own key
  std::map<std::string, std::shared_ptr<Field>> refer;  // member name -> related key
  // Holds one entry for each name that became a key member, with the first key to claim it. A name
  // may be in both `own` and `refer`; the join table then has one column serving both sides.
  std::map<std::string, std::shared_ptr<Field>> all;

  // A member of the key's type, a primary key of the join table.
  void add(const std::string& name, const Field& key) {
    // The key's tag is reused with its column name, auto-increment and index settings removed. A
    // kept unique setting would let a user's id appear in one join row only, and a kept column
    // name would override the one derived from the member's name.
    std::string settings = removeSettingFromTag(appendSettingFromTag(key.Tag, "primaryKey"),
                                                {"column", "autoincrement", "index", "unique", "uniqueindex"});
    members.push_back(joinMember(name, key.StructField.Type, std::move(settings), static_cast<int>(members.size())));
  }
};

JoinMembers joinMembers(const Schema& self, const Relationship& relation, const Field& field, const FieldList& own_keys,
                        const FieldList& ref_keys) {
  using platform::inflection::TitleCase;
  std::vector<std::string> join_foreign_keys = toColumns(setting(field.TagSettings, "JOINFOREIGNKEY"));
  std::vector<std::string> join_references = toColumns(setting(field.TagSettings, "JOINREFERENCES"));
  JoinMembers m;
  // User.Roles with ID keys gives the members UserID and RoleID. Names from the join settings
  // replace the derived ones by position, and a setting shorter than the key list leaves the rest
  // derived.
  for (std::size_t i = 0; i < own_keys.size(); ++i) {
    std::string name =
        i < join_foreign_keys.size() ? TitleCase(join_foreign_keys[i]) : TitleCase(self.Name) + own_keys[i]->Name;
    m.own[name] = own_keys[i];
    m.all[name] = own_keys[i];
    m.add(name, *own_keys[i]);
  }
  const std::string& related_name = relation.FieldSchema->Name;
  for (std::size_t i = 0; i < ref_keys.size(); ++i) {
    std::string name = TitleCase(related_name) + ref_keys[i]->Name;
    // A relationship to the same type collides here: User.Friends first gives "UserID" again, so
    // the field name is used instead and the member becomes "FriendID". If the field is named like
    // the type, the result is "UserIDReference".
    if (m.own.contains(name)) {
      name = field.Name == related_name ? name + "Reference"
                                        : platform::inflection::Singular(field.Name) + ref_keys[i]->Name;
    }
    if (i < join_references.size()) name = TitleCase(join_references[i]);
    // Recorded before the duplicate check, so that a join reference naming an own member still
    // gets its reference in linkJoinFields although no second member is added.
    m.refer[name] = ref_keys[i];
    if (m.all.contains(name)) continue;
    m.all[name] = ref_keys[i];
    m.add(name, *ref_keys[i]);
  }
  // The lambda copies the descriptor pointer because it stays in the join descriptor after this
  // call; it does not need `self` any more.
  const Descriptor* owner = self.ModelType;
  // This member is entered in none of the maps, so linkJoinFields does not turn it into a key by
  // itself.
  m.members.push_back(joinMember(
      TitleCase(self.Name) + field.Name, [owner]() -> const Descriptor& { return *owner; }, "-",
      static_cast<int>(m.members.size())));
  return m;
}

// Resolves `names` in `schema` into `keys`; the first name that does not resolve, if any.
std::optional<std::string> resolveKeys(const Schema& schema, const std::vector<std::string>& names, FieldList& keys) {
  // Clearing drops the default primary keys the caller put in, so named keys replace them instead
  // of adding to them. After a failure `keys` holds just the part resolved so far.
  keys.clear();
  for (const std::string& name : names) {
    std::shared_ptr<Field> key = schema.LookUpField(name);
    if (!key) return name;
    keys.push_back(std::move(key));
  }
  return std::nullopt;
}

// The join schema's belongs-to relationship `name` towards `target`, emptied of references.
std::shared_ptr<Relationship> joinRelation(Schema& join, const std::string& name, Schema* target) {
  // `rel` refers to the map slot, so filling it also registers the relationship. An existing entry
  // keeps its identity and loses its references, which linkJoinFields then adds anew without
  // doubling them.
  std::shared_ptr<Relationship>& rel = join.Relationships.Relations[name];
  if (rel) {
    rel->References.clear();
    return rel;
  }
  rel = std::make_shared<Relationship>();
  rel->Name = name;
  rel->Type = BelongsTo;
  rel->Schema = &join;
  rel->FieldSchema = target;
  return rel;
}

// Two names a and b give "[a b]"; no names give "[]".
std::string listText(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? " " : "") + names[i];
  return text + "]";
}

// Pairs each join field with the key it was made from, on the join relationships and on `relation`.
void linkJoinFields(Relationship& relation, Schema& join, const JoinMembers& m, Relationship& own_rel,
                    Relationship& ref_rel) {
  // For User.Roles, the join field UserID yields a reference to User.ID on `own_rel`, and RoleID
  // one to Role.ID on `ref_rel`. `relation` receives both, with just the first marked as the
  // owner's key. Join fields that have no permission or were not made from a key are passed over.
  for (const std::shared_ptr<Field>& join_field : join.Fields) {
    auto made_from = m.all.find(join_field->Name);
    if (!hasPermission(*join_field) || made_from == m.all.end()) continue;
    adoptKeyType(*join_field, *made_from->second);
    join.PrimaryFields.push_back(join_field);
    if (auto own = m.own.find(join_field->Name); own != m.own.end()) {
      own_rel.Field = relation.Field;
      own_rel.References.push_back(makeReference(own->second, join_field, false));
      relation.References.push_back(makeReference(own->second, join_field, true));
    }
    // Not an else branch: a join field shared by both sides needs the references of both.
    if (auto refer = m.refer.find(join_field->Name); refer != m.refer.end()) {
      if (!ref_rel.Field) ref_rel.Field = relation.Field;
      ref_rel.References.push_back(makeReference(refer->second, join_field, false));
      relation.References.push_back(makeReference(refer->second, join_field, false));
    }
  }
}

// The owner's key a polymorphic relationship points to: the one "foreignKey" names, else the
// prioritized primary key. Sets `self.err` for a wrong or second name.
std::shared_ptr<Field> polymorphicOwnerKey(Schema& self, const Relationship& relation, const Field& field) {
  if (relation.foreignKeys.empty()) return self.PrioritizedPrimaryField;
  std::shared_ptr<Field> key = self.LookUpField(relation.foreignKeys[0]);
  // With a second name the first key is still returned and the caller goes on building, but the
  // error set here makes parseRelation return before it registers the relationship.
  if (!key || relation.foreignKeys.size() > 1) {
    self.err = platform::Errorf("invalid polymorphic foreign keys %+v for %v on field %s",
                                {platform::Arg::Custom(listText(relation.foreignKeys), "[]string"),
                                 platform::Arg(self.String()), platform::Arg(field.Name)});
  }
  return key;
}

// Whatever is not one of the three types tested lands in the many-to-many list, so a plain `has`
// must have been refined before this call.
std::vector<std::shared_ptr<Relationship>>& listFor(Relationships& relationships, std::string_view type) {
  if (type == HasOne) return relationships.HasOne;
  if (type == HasMany) return relationships.HasMany;
  if (type == BelongsTo) return relationships.BelongsTo;
  return relationships.Many2Many;
}

// Settings take precedence over the field's kind: polymorphic first, then many-to-many, then
// belongs-to. An empty many-to-many or belongs-to setting counts as absent.
void chooseBuilder(Schema& self, Relationship& relation, const std::shared_ptr<Field>& field) {
  const TagSettings& settings = field->TagSettings;
  if (isPolymorphic(settings)) return self.buildPolymorphicRelation(relation, field);
  if (std::string join = setting(settings, "MANY2MANY"); !join.empty()) {
    return self.buildMany2ManyRelation(relation, field, join);
  }
  if (!setting(settings, "BELONGSTO").empty()) return self.guessRelation(relation, field, GuessLevel::guessBelongs);
  // A slice cannot hold its foreign key on the declaring side, so it starts at guessHas. A struct
  // may go either way and starts with a guess.
  switch (field->IndirectFieldType->Kind) {
    case Kind::kSlice:
      return self.guessRelation(relation, field, GuessLevel::guessHas);
    case Kind::kStruct:
      return self.guessRelation(relation, field, GuessLevel::guessGuess);
    default:
      self.err = platform::Errorf("unsupported data type %v for %v on field %s", relation.FieldSchema->String(),
                                  self.String(), field->Name);
  }
}

// A "has" relationship becomes has_one or has_many, and is also filed in the related schema.
void refineHas(Schema& self, const std::shared_ptr<Relationship>& relation, const Field& field) {
  // Pets declared by User is filed in the related schema as "_User_Pets". Both maps share one
  // object, so the type set below shows in both. Self-references, polymorphic relationships and
  // fields with an OwnerSchema are not filed this way.
  if (relation->FieldSchema != &self && !relation->Polymorphic && field.OwnerSchema == nullptr) {
    relation->FieldSchema->Relationships.Relations["_" + self.Name + "_" + relation->Name] = relation;
  }
  if (field.IndirectFieldType->Kind == Kind::kSlice) relation->Type = HasMany;
  if (field.IndirectFieldType->Kind == Kind::kStruct) relation->Type = HasOne;
}

// The record an element location holds, references followed; null for an absent reference.
void* recordAt(const Descriptor*& type, void* location) {
  // `type` is advanced together with the location, so the caller ends with the descriptor of the
  // record returned. Deref belongs to the pointer type and has to run before `type` moves on to
  // the element.
  while (location != nullptr && type->Kind == Kind::kPointer && type->Deref && type->Elem) {
    location = type->Deref(location);
    type = &type->Elem();
  }
  return location;
}

// The values of `fields` in `record`, or none when every one is zero.
std::optional<kiln::Values> identityValues(const platform::Context& ctx, const void* record, const FieldList& fields) {
  kiln::Values values;
  bool non_zero = false;
  for (const std::shared_ptr<Field>& field : fields) {
    auto [value, zero] = field->ValueOf(ctx, record);
    values.push_back(std::move(value));
    // One non-zero value is enough: the key (0, 5) is kept and (0, 0) is dropped. An empty
    // `fields` also gives none.
    non_zero = non_zero || !zero;
  }
  if (!non_zero) return std::nullopt;
  return values;
}

}  // namespace

// Resolves the related schema, lets chooseBuilder find the keys, then registers the result. Null
// is returned only when the related type fails to parse; other failures return the relationship
// unregistered, with `err` set.
std::shared_ptr<Relationship> Schema::parseRelation(const std::shared_ptr<Field>& field) {
  auto relation = std::make_shared<Relationship>();
  relation->Name = field->Name;
  relation->Field = field;
  relation->Schema = this;
  relation->foreignKeys = toColumns(setting(field->TagSettings, "FOREIGNKEY"));
  relation->primaryKeys = toColumns(setting(field->TagSettings, "REFERENCES"));
  auto [related, parse_err] = getOrParse(freshModel(*field->IndirectFieldType), cacheStore.lock(), namer);
  if (parse_err) {
    err = parse_err;
    return nullptr;
  }
  // A raw pointer: the relationship does not keep the related schema alive.
  relation->FieldSchema = related.get();
  chooseBuilder(*this, *relation, field);
  // Must come before the registration below, since listFor picks the list by the final type.
  if (relation->Type == has) refineHas(*this, relation, *field);
  if (err) return relation;
  setRelation(relation);
  listFor(Relationships, relation->Type).push_back(relation);
  return relation;
}

// Tries one level and calls itself with the next until the keys pair up or guessEmbeddedHas fails
// too. `relation` is not written before buildReferences, so a failed level leaves nothing behind
// in it.
void Schema::guessRelation(Relationship& relation, const std::shared_ptr<Field>& field, GuessLevel level) {
  GuessLevel effective = level;
  if (level == GuessLevel::guessGuess) {
    // User.Manager of type User tries belongs first and looks for ManagerID in User. User.Company
    // tries has first, looking for UserID in Company, and then moves on to CompanyID in User.
    effective = relation.FieldSchema == field->Schema ? GuessLevel::guessBelongs : GuessLevel::guessHas;
  }
  auto moveOn = [&] {
    // Steps from `level`, not from `effective`: a guess first tried as has must still go through
    // belongs, which stepping on from guessHas would skip.
    if (level != GuessLevel::guessEmbeddedHas) return guessRelation(relation, field, nextLevel(level));
    err = platform::Errorf(
        "invalid field found for struct %v's field %s: define a valid foreign key for relations or implement the "
        "Valuer/Scanner interface",
        String(), field->Name);
  };
  Sides sides = sidesAt(*this, relation, *field, effective);
  if (sides.primary == nullptr || sides.foreign == nullptr) return moveOn();
  KeyPairs pairs;
  if (!relation.foreignKeys.empty()) {
    // Named foreign keys also settle the direction. If CompanyRefer exists in User and not in
    // Company, the has level fails here and the belongs level finds it.
    if (!lookUpAll(*sides.foreign, relation.foreignKeys, pairs.foreign)) return moveOn();
  } else {
    pairs = guessForeignFields(*this, relation, *field, effective, sides);
  }
  if (pairs.foreign.empty() || !pairPrimaryKeys(relation, *sides.primary, pairs)) return moveOn();
  buildReferences(*this, relation, *field, effective, sides, pairs);
}

// With the prefix Owner, the related schema must have the fields OwnerType and OwnerID unless the
// settings name others. The type column is matched with a fixed value, by default this schema's
// table name, and the ID column with the owner's key.
void Schema::buildPolymorphicRelation(Relationship& relation, const std::shared_ptr<Field>& field) {
  const TagSettings& settings = field->TagSettings;
  std::string prefix = setting(settings, "POLYMORPHIC");
  relation.Polymorphic = std::make_shared<schema::Polymorphic>();
  schema::Polymorphic& poly = *relation.Polymorphic;
  poly.Value = Table;
  auto trimmedOr = [&](const std::string& key, std::string fallback) {
    auto it = settings.find(key);
    return it == settings.end() ? fallback : std::string(utils::TrimSpace(it->second));
  };
  auto lookUp = [&](const std::string& name) {
    auto it = relation.FieldSchema->FieldsByName.find(name);
    return it == relation.FieldSchema->FieldsByName.end() ? nullptr : it->second;
  };
  poly.PolymorphicType = lookUp(trimmedOr("POLYMORPHICTYPE", prefix + "Type"));
  poly.PolymorphicID = lookUp(trimmedOr("POLYMORPHICID", prefix + "ID"));
  if (settings.contains("POLYMORPHICVALUE"sv)) poly.Value = trimmedOr("POLYMORPHICVALUE", "");
  const char* kMissingField = "invalid polymorphic type %v for %v on field %s, missing field %s";
  if (!poly.PolymorphicType) {
    err = platform::Errorf(kMissingField, relation.FieldSchema->String(), String(), field->Name, prefix + "Type");
  }
  if (!poly.PolymorphicID) {
    err = platform::Errorf(kMissingField, relation.FieldSchema->String(), String(), field->Name, prefix + "ID");
  }
  if (!err) {
    // This reference has no primary key, just the value, which ToQueryConditions turns into an
    // equality on the type column.
    relation.References.push_back(makeReference(nullptr, poly.PolymorphicType, false, poly.Value));
    std::shared_ptr<Field> key = polymorphicOwnerKey(*this, relation, *field);
    if (!key) {
      err = platform::Errorf("invalid polymorphic type %v for %v on field %s, missing primaryKey field",
                             relation.FieldSchema->String(), String(), field->Name);
      return;
    }
    adoptKeyType(*poly.PolymorphicID, *key);
    relation.References.push_back(makeReference(key, poly.PolymorphicID, true));
  }
  relation.Type = has;
}

void Schema::buildMany2ManyRelation(Relationship& relation, const std::shared_ptr<Field>& field,
                                    const std::string& many2many) {
  relation.Type = Many2Many;
  // The primary keys of both sides are the default. Names given as foreign keys replace the own
  // ones, and names given as references replace the related ones.
  FieldList own_keys = PrimaryFields;
  FieldList ref_keys = relation.FieldSchema->PrimaryFields;
  for (auto [schema, names, keys] : {std::tuple{this, &relation.foreignKeys, &own_keys},
                                     std::tuple{relation.FieldSchema, &relation.primaryKeys, &ref_keys}}) {
    if (names->empty()) continue;
    if (std::optional<std::string> missing = resolveKeys(*schema, *names, *keys)) {
      err = platform::Errorf("invalid foreign key: %s", *missing);
      return;
    }
  }
  JoinMembers m = joinMembers(*this, relation, *field, own_keys, ref_keys);
  // The join record's descriptor lives as long as the cache that holds its schema.
  std::shared_ptr<Descriptor> descriptor = joinDescriptor(std::move(m.members));
  std::shared_ptr<CacheStore> cache = cacheStore.lock();
  // The descriptor's address makes the cache key, and the stored pointer keeps that address from
  // being reused while the entry exists.
  cache->StoreValue(platform::Sprintf("kiln:join_table:%p", static_cast<const void*>(descriptor.get())), descriptor);
  auto [join, join_err] = ParseWithSpecialTableName(freshModel(*descriptor), cache, namer, "");
  if (join_err) err = join_err;
  if (!join) return;
  relation.JoinTable = join;
  // The run-time descriptor was given no name, so the schema's name and table are set after
  // parsing.
  join->Name = many2many;
  join->Table = namer->JoinTableName(many2many);
  // linkJoinFields adds the key fields again as it pairs them; entries left from the parse would
  // appear twice.
  join->PrimaryFields.clear();
  // The two join relationships need different names, or they would share one map entry.
  // User.Friends therefore uses "User" and "Friends", while User.Roles uses "User" and "Role".
  std::string ref_name = relation.FieldSchema->Name == Name ? field->Name : relation.FieldSchema->Name;
  std::shared_ptr<Relationship> own_rel = joinRelation(*join, Name, this);
  std::shared_ptr<Relationship> ref_rel = joinRelation(*join, ref_name, relation.FieldSchema);
  linkJoinFields(relation, *join, m, *own_rel, *ref_rel);
}

void Schema::setRelation(const std::shared_ptr<Relationship>& relation) {
  auto existing = Relationships.Relations.find(relation->Name);
  // An entry is replaced when it has no field or when its field has more than one bind name. One
  // declared directly on the model stays, whatever order the fields are parsed in.
  if (existing == Relationships.Relations.end() || !existing->second->Field ||
      existing->second->Field->BindNames.size() > 1) {
    Relationships.Relations[relation->Name] = relation;
  }
  const std::vector<std::string>& names = relation->Field->EmbeddedBindNames;
  if (names.size() <= 1) return;
  schema::Relationships* level = &Relationships;
  // Walks every name but the last and creates missing levels: {"Address", "Country"} files the
  // relationship under EmbeddedRelations["Address"]. This happens even if the top-level entry
  // above was kept.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    std::shared_ptr<schema::Relationships>& nested = level->EmbeddedRelations[names[i]];
    if (!nested) nested = std::make_shared<schema::Relationships>();
    level = nested.get();
  }
  level->Relations[relation->Name] = relation;
}

// Groups the records by the values of `fields` and returns one value tuple per distinct key, in
// first-seen order. Keys 1, 2, 1 give two groups and the tuples (1) and (2). The record pointers
// refer to the caller's data and are not owned.
std::pair<std::map<std::string, std::vector<void*>>, std::vector<kiln::Values>> GetIdentityFieldValuesMap(
    const platform::Context& ctx, const kiln::Value& records, const std::vector<std::shared_ptr<Field>>& fields) {
  std::map<std::string, std::vector<void*>> groups;
  std::vector<kiln::Values> results;
  const ModelRef* ref = records.Capability<ModelRef>();
  if (ref == nullptr || ref->IsNull()) return {};
  const Descriptor* type = ref->Type();
  void* value = recordAt(type, ref->Get());
  if (value == nullptr) return {};
  auto add = [&](void* record, kiln::Values values) {
    std::vector<void*>& group = groups[ToStringKey(values)];
    // The group is empty just for the first record of a key, so this test has to come before the
    // push below.
    if (group.empty()) results.push_back(std::move(values));
    group.push_back(record);
  };
  if (type->Kind == Kind::kStruct) {
    if (auto values = identityValues(ctx, value, fields)) add(value, std::move(*values));
  } else if ((type->Kind == Kind::kSlice || type->Kind == Kind::kArray) && type->Size && type->At && type->Elem) {
    // The same record listed twice through pointers is counted once. Different records with equal
    // keys are kept, in one group.
    std::set<void*> loaded;
    for (std::size_t i = 0, n = type->Size(value); i < n; ++i) {
      // Reset for each element, because recordAt moves it past the pointer types.
      const Descriptor* elem_type = &type->Elem();
      void* record = recordAt(elem_type, type->At(value, i));
      if (record == nullptr || !loaded.insert(record).second) continue;
      if (auto values = identityValues(ctx, record, fields)) add(record, std::move(*values));
    }
  }
  return {std::move(groups), std::move(results)};
}

// One column gives a flat list, `id` with (1, 2). Otherwise the columns form a list and each value
// stays a tuple, (a, b) with ((1, 2), (3, 4)).
std::pair<kiln::Value, kiln::Values> ToQueryValues(std::string_view table, const std::vector<std::string>& columns,
                                                   const std::vector<kiln::Values>& values) {
  kiln::Values query_values;
  query_values.reserve(values.size());
  if (columns.size() == 1) {
    // An empty tuple becomes a null value, so the result keeps one entry per tuple.
    for (const kiln::Values& tuple : values) query_values.push_back(tuple.empty() ? kiln::Value() : tuple[0]);
    return {clause::ColumnNamed(columns[0], std::string(table)), std::move(query_values)};
  }
  kiln::Values column_list;
  for (const std::string& column : columns) {
    column_list.emplace_back(clause::ColumnNamed(column, std::string(table)));
  }
  for (const kiln::Values& tuple : values) query_values.emplace_back(tuple);
  return {kiln::Value(std::move(column_list)), std::move(query_values)};
}

// Builds the conditions that select the related rows of `records`. For User.Roles they are
// user_roles.role_id = roles.id and user_roles.user_id IN the users' ids. `record_fields` and
// `columns` must grow together, because position i of a value tuple is compared with column i.
std::vector<std::shared_ptr<const clause::Expression>> Relationship::ToQueryConditions(
    const platform::Context& ctx, const kiln::Value& records) const {
  std::vector<std::shared_ptr<const clause::Expression>> conditions;
  const std::string& table = JoinTable ? JoinTable->Table : FieldSchema->Table;
  FieldList record_fields;
  std::vector<std::string> columns;
  for (const std::shared_ptr<Reference>& ref : References) {
    // The records hold the primary key here, so their values are matched with the foreign-key
    // column of the related or join table.
    if (ref->OwnPrimaryKey) {
      record_fields.push_back(ref->PrimaryKey);
      columns.push_back(ref->ForeignKey->DBName);
    } else if (!ref->PrimaryValue.empty()) {
      clause::Column column = clause::ColumnNamed(ref->ForeignKey->DBName, table);
      conditions.push_back(clause::Share(clause::Eq(column, ref->PrimaryValue)));
    } else if (JoinTable) {
      clause::Column column = clause::ColumnNamed(ref->ForeignKey->DBName, table);
      clause::Column related = clause::ColumnNamed(ref->PrimaryKey->DBName, FieldSchema->Table);
      conditions.push_back(clause::Share(clause::Eq(column, related)));
    } else {
      // For belongs-to the records hold the foreign key, and its values are matched with the
      // related table's primary key.
      record_fields.push_back(ref->ForeignKey);
      columns.push_back(ref->PrimaryKey->DBName);
    }
  }
  auto [groups, values] = GetIdentityFieldValuesMap(ctx, records, record_fields);
  auto [column, query_values] = ToQueryValues(table, columns, values);
  // Added last and also when no record had a usable key, in which case the value list is empty.
  conditions.push_back(clause::Share(clause::IN(column, query_values)));
  return conditions;
}

}  // namespace kiln::schema
