// Foreign-key, unique and check constraints: how each is derived from a schema and written.

#include <algorithm>
#include <cctype>
#include <string_view>

#include "kiln/clause/clause.h"
#include "kiln/schema/field.h"
#include "kiln/schema/index.h"
#include "kiln/schema/relationship.h"
#include "kiln/schema/schema.h"
#include "kiln/schema/settings.h"
#include "kiln/utils/text.h"

namespace kiln::schema {
namespace {

// True when `text` is one or more ASCII letters, digits, "_" or "-".
bool isPlainName(std::string_view text) {
  // The cast matters because isalnum is undefined for negative char values, which non-ASCII bytes
  // can produce.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// Compares the pairs by position, so the same pairs in another order do not count as the same.
bool sameReferences(const Relationship& a, const Relationship& b) {
  if (a.References.size() != b.References.size()) return false;
  for (std::size_t i = 0; i < a.References.size(); ++i) {
    if (!a.References[i]->Equals(*b.References[i])) return false;
  }
  return true;
}

// True when the related schema declares the same key pairs back to `rel`'s owner, which then
// owns the constraint.
bool ownedByInverse(const Relationship& rel) {
  for (const auto& [name, other] : rel.FieldSchema->Relationships.Relations) {
    // Leaves out `rel` itself, which would otherwise match in a schema that refers to itself.
    if (other.get() != &rel && other->FieldSchema == rel.Schema && sameReferences(rel, *other)) return true;
  }
  return false;
}

// The name before the first comma when it is a plain name; otherwise the generated one.
std::string constraintName(const Relationship& rel, std::string_view setting_text) {
  // A name needs a comma after it: "fk_owner,OnDelete:CASCADE" gives fk_owner, while "fk_owner"
  // alone, or a text starting with "OnDelete:CASCADE,", gets the generated name because the colon
  // is not a plain character.
  std::size_t comma = setting_text.find(',');
  if (comma != std::string_view::npos && isPlainName(setting_text.substr(0, comma))) {
    return std::string(setting_text.substr(0, comma));
  }
  return rel.Schema->namer->RelationshipFKName(rel.Schema->Table, rel.Name);
}

// Packs the columns into one value, so that a key of several columns still fills a single
// placeholder in Constraint::Build.
kiln::Value columnList(const std::vector<std::shared_ptr<Field>>& fields) {
  kiln::Values columns;
  columns.reserve(fields.size());
  for (const std::shared_ptr<Field>& field : fields) columns.emplace_back(clause::ColumnNamed(field->DBName));
  return kiln::Value(std::move(columns));
}

}  // namespace

bool Reference::Equals(const Reference& other) const {
  // OwnPrimaryKey is not compared, so the two sides of a relationship match even when they differ
  // in it. ownedByInverse depends on this.
  return PrimaryKey == other.PrimaryKey && ForeignKey == other.ForeignKey && PrimaryValue == other.PrimaryValue;
}

// False for a type text that carries "auto_increment" or "primary key" in any letter case, such as
// "BIGINT AUTO_INCREMENT".
bool copyableDataType(std::string_view data_type) {
  const std::string lower = utils::ToLower(data_type);
  return lower.find("auto_increment") == std::string::npos && lower.find("primary key") == std::string::npos;
}

// Returns null when the setting is "-" or when the inverse relationship already yields the
// constraint; callers have to expect that.
std::shared_ptr<Constraint> Relationship::ParseConstraint() const {
  std::string text = setting(Field->TagSettings, "CONSTRAINT");
  if (text == "-") return nullptr;
  // Without this, both sides of the relationship would produce a constraint for the same key
  // pairs.
  if (Type == BelongsTo && ownedByInverse(*this)) return nullptr;
  TagSettings settings = ParseTagSetting(text, ',');
  auto constraint = std::make_shared<schema::Constraint>();
  constraint->Name = constraintName(*this, text);
  constraint->Field = Field;
  constraint->OnUpdate = setting(settings, "ONUPDATE");
  constraint->OnDelete = setting(settings, "ONDELETE");
  for (const std::shared_ptr<Reference>& ref : References) {
    // A reference without a primary key field has no column to point at. For Many2Many, only the
    // references to the owner's own key are taken.
    if (ref->PrimaryKey == nullptr || (Type == Many2Many && !ref->OwnPrimaryKey)) continue;
    // The two lists are filled together, so that position i in one pairs with position i in the
    // other, as the SQL requires.
    constraint->ForeignKeys.push_back(ref->ForeignKey);
    constraint->References.push_back(ref->PrimaryKey);
    // The constraint belongs to the table holding the foreign key. If users own the primary key
    // and orders hold user_id, it sits on orders and references users; otherwise the owner's table
    // holds the key and the directions swap.
    if (ref->OwnPrimaryKey) {
      constraint->Schema = ref->ForeignKey->Schema;
      constraint->ReferenceSchema = Schema;
    } else {
      constraint->Schema = Schema;
      constraint->ReferenceSchema = ref->PrimaryKey->Schema;
    }
  }
  return constraint;
}

std::pair<std::string, kiln::Values> Constraint::Build() const {
  // The four placeholders take the four values below in order: name, foreign key columns,
  // referenced table, referenced columns. The ON DELETE and ON UPDATE actions are part of the text
  // and take none.
  std::string sql = "CONSTRAINT ? FOREIGN KEY ? REFERENCES ??";
  if (!OnDelete.empty()) sql += " ON DELETE " + OnDelete;
  if (!OnUpdate.empty()) sql += " ON UPDATE " + OnUpdate;
  std::string referenced = ReferenceSchema != nullptr ? ReferenceSchema->Table : std::string();
  return {std::move(sql),
          {clause::TableNamed(Name), columnList(ForeignKeys), clause::TableNamed(referenced), columnList(References)}};
}

std::string Constraint::GetName() const { return Name; }

std::map<std::string, UniqueConstraint> Schema::ParseUniqueConstraints() const {
  std::map<std::string, UniqueConstraint> uniques;
  for (const std::shared_ptr<schema::Field>& field : Fields) {
    if (!field->Unique) continue;
    UniqueConstraint unique;
    unique.Name = namer->UniqueName(Table, field->DBName);
    unique.Field = field;
    // Keyed by the generated name, so a later field with the same name replaces the earlier one.
    uniques[unique.Name] = unique;
  }
  return uniques;
}

std::map<std::string, CheckConstraint> Schema::ParseCheckConstraints() const {
  std::map<std::string, CheckConstraint> checks;
  for (const auto& [db_name, field] : FieldsByDBName) {
    std::string check = setting(field->TagSettings, "CHECK");
    if (check.empty()) continue;
    std::size_t comma = check.find(',');
    // Without a comma the count is npos, and this is the whole text.
    std::string_view first = std::string_view(check).substr(0, comma);
    std::string rest = comma == std::string::npos ? std::string() : check.substr(comma + 1);
    CheckConstraint constraint;
    constraint.Field = field;
    // "chk_age,age > 18" gives the name chk_age and the condition "age > 18". In "age IN (1,2)"
    // the part before the comma is not a plain name, so the whole text stays the condition under a
    // generated name.
    if (comma != std::string::npos && isPlainName(first)) {
      constraint.Name = std::string(first);
      constraint.Constraint = rest;
    } else {
      constraint.Name = namer->CheckerName(Table, db_name);
      // A text that starts with a comma has an empty name part; the comma is dropped and the rest
      // is the condition.
      constraint.Constraint = first.empty() ? rest : check;
    }
    checks[constraint.Name] = constraint;
  }
  return checks;
}

std::pair<std::string, kiln::Values> CheckConstraint::Build() const {
  return {"CONSTRAINT ? CHECK (?)", {clause::ColumnNamed(Name), clause::Expr(Constraint)}};
}

std::pair<std::string, kiln::Values> UniqueConstraint::Build() const {
  return {"CONSTRAINT ? UNIQUE (?)", {clause::ColumnNamed(Name), clause::ColumnNamed(Field->DBName)}};
}

}  // namespace kiln::schema
