#pragma once

// Test helpers for relationships, constraints and indexes: a fresh schema cache per test, and
// one-line text forms of references and constraints, so that a case reads as a table row.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kiln/schema/naming.h"
#include "kiln/schema/relationship.h"
#include "kiln/schema/schema.h"

namespace kiln::schema::testsupport {

// "Schema.Field", the field's owning schema first.
inline std::string FieldText(const std::shared_ptr<Field>& field) {
  if (!field) return "<nil>";
  return (field->Schema ? field->Schema->Name : std::string("?")) + "." + field->Name;
}

inline std::vector<std::string> Names(const std::vector<std::shared_ptr<Field>>& fields) {
  std::vector<std::string> names;
  for (const auto& field : fields) names.push_back(field->Name);
  return names;
}

// "Company.ID -> User.CompanyID", "'dogs' -> Toy.OwnerType", with " (own)" for an own primary key.
inline std::vector<std::string> Describe(const std::vector<std::shared_ptr<Reference>>& refs) {
  std::vector<std::string> out;
  for (const auto& ref : refs) {
    std::string primary = ref->PrimaryKey ? FieldText(ref->PrimaryKey) : "'" + ref->PrimaryValue + "'";
    out.push_back(primary + " -> " + FieldText(ref->ForeignKey) + (ref->OwnPrimaryKey ? " (own)" : ""));
  }
  return out;
}

inline std::string Columns(const std::vector<std::shared_ptr<Field>>& fields) {
  std::string out = "(";
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? ", " : "") + fields[i]->DBName;
  return out + ")";
}

// "fk_users_company: users (company_id) -> companies (id) ON DELETE CASCADE"; "" for no constraint.
inline std::string Describe(const std::shared_ptr<Constraint>& c) {
  if (!c) return "";
  std::string table = c->Schema ? c->Schema->Table : "?";
  std::string referenced = c->ReferenceSchema ? c->ReferenceSchema->Table : "?";
  std::string out =
      c->Name + ": " + table + " " + Columns(c->ForeignKeys) + " -> " + referenced + " " + Columns(c->References);
  if (!c->OnDelete.empty()) out += " ON DELETE " + c->OnDelete;
  if (!c->OnUpdate.empty()) out += " ON UPDATE " + c->OnUpdate;
  return out;
}

// A fresh schema cache with the dialect's naming (identifier limit 63) for each test.
class SchemaTest : public ::testing::Test {
 protected:
  std::pair<std::shared_ptr<Schema>, platform::Error> Parse(const Descriptor& model) {
    return schema::Parse(kiln::Value(ModelRef::Fresh(model)), cache_, namer_);
  }
  std::shared_ptr<Schema> MustParse(const Descriptor& model) {
    auto [s, err] = Parse(model);
    EXPECT_FALSE(err) << err.Message();
    return s;
  }
  // Keeps a descriptor built at run time alive for the test.
  const Descriptor& Keep(Descriptor d) {
    descriptors_.push_back(std::make_unique<Descriptor>(std::move(d)));
    return *descriptors_.back();
  }

  std::vector<std::unique_ptr<Descriptor>> descriptors_;
  std::shared_ptr<CacheStore> cache_ = std::make_shared<CacheStore>();
  std::shared_ptr<const Namer> namer_ = [] {
    auto ns = std::make_shared<NamingStrategy>();
    ns->IdentifierMaxLength = 63;
    return ns;
  }();
};

}  // namespace kiln::schema::testsupport
