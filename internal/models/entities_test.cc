// What relationship, constraint and index parsing makes of the service's eight entities.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/models/activity.h"
#include "internal/models/company.h"
#include "internal/models/customer.h"
#include "internal/models/project.h"
#include "internal/models/timeentry.h"
#include "internal/models/user.h"
#include "internal/permissions/roles.h"
#include "kiln/schema/schema.h"
#include "testing/schema_fixture.h"

namespace kiln::schema {
namespace {

namespace models = ::internal::models;
namespace permissions = ::internal::permissions;
using testsupport::Describe;

// All eight parsed through one cache, in the order the migration hands them over.
class EntitiesTest : public testsupport::SchemaTest {
 protected:
  // A failed assertion here ends set-up, and the test framework then skips the test body, so the
  // tests may look entities up without testing for null.
  void SetUp() override {
    for (const Descriptor* d :
         {&models::Company::Describe(), &models::User::Describe(), &models::Customer::Describe(),
          &models::Project::Describe(), &models::Activity::Describe(), &models::TimeEntry::Describe(),
          &permissions::Role::Describe(), &permissions::Policy::Describe()}) {
      std::shared_ptr<Schema> s = MustParse(*d);
      ASSERT_NE(s, nullptr);
      schemas_[d->Name] = s;
    }
  }
  // Keyed by descriptor name and rebuilt for each test. Iteration follows name order, Activity
  // first and User last, not the order of parsing.
  std::map<std::string, std::shared_ptr<Schema>> schemas_;
};

// Runs in two passes: the first checks the six expected relationships one by one, the second
// proves that no entity has a relationship beyond them.
TEST_F(EntitiesTest, Relationships) {
  struct Case {
    std::string owner;
    std::string member;
    std::string type;
    // The referenced key stands on the left and the foreign key on the right. For Role.Policies
    // the foreign key lies in the other entity, Policy.RoleID, so its constraint belongs to table
    // policies although Role declares the member.
    std::string reference;
    std::string constraint;
  };
  const Case cases[] = {
      {"User", "Company", "belongs_to", "Company.ID -> User.CompanyID",
       "fk_users_company: users (company_id) -> companies (id)"},
      {"Project", "Customer", "belongs_to", "Customer.ID -> Project.CustomerID",
       "fk_projects_customer: projects (customer_id) -> customers (id)"},
      {"TimeEntry", "User", "belongs_to", "User.ID -> TimeEntry.UserID",
       "fk_time_entries_user: time_entries (user_id) -> users (id)"},
      {"TimeEntry", "Project", "belongs_to", "Project.ID -> TimeEntry.ProjectID",
       "fk_time_entries_project: time_entries (project_id) -> projects (id)"},
      {"TimeEntry", "Activity", "belongs_to", "Activity.ID -> TimeEntry.ActivityID",
       "fk_time_entries_activity: time_entries (activity_id) -> activities (id)"},
      {"Role", "Policies", "has_many", "Role.ID -> Policy.RoleID (own)",
       "fk_roles_policies: policies (role_id) -> roles (id)"},
  };
  std::map<std::string, std::vector<std::string>> declared;  // owner -> relationship names
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner + "." + c.member);
    declared[c.owner].push_back(c.member);
    const Relationships& rels = schemas_.at(c.owner)->Relationships;
    ASSERT_TRUE(rels.Relations.contains(c.member));
    std::shared_ptr<Relationship> rel = rels.Relations.at(c.member);
    EXPECT_EQ(rel->Type, c.type);
    EXPECT_EQ(Describe(rel->References), std::vector<std::string>{c.reference});
    // The cases use just two types, so whatever is not belongs_to is looked up among the has_many.
    // A case of a third type would need its own branch here.
    const auto& list = c.type == "belongs_to" ? rels.BelongsTo : rels.HasMany;
    // Compares pointers: the list must hold the very object that Relations holds under the member
    // name, not an equal copy.
    EXPECT_NE(std::find(list.begin(), list.end(), rel), list.end());
    std::shared_ptr<Constraint> constraint = rel->ParseConstraint();
    EXPECT_EQ(Describe(constraint), c.constraint);
    ASSERT_NE(constraint, nullptr);
    // The statement text carries placeholders instead of names, so it is the same for all six
    // cases; the names were checked through the description above.
    EXPECT_EQ(constraint->Build().first, "CONSTRAINT ? FOREIGN KEY ? REFERENCES ??");
    // The foreign key must have the same binary type as the identifier it points to, whichever
    // side declares the relationship.
    const Field& foreign_key = *rel->References[0]->ForeignKey;
    EXPECT_EQ(foreign_key.DataType, "bytea");
    EXPECT_EQ(foreign_key.KILNDataType, "bytes");
  }
  for (const auto& [name, s] : schemas_) {
    SCOPED_TRACE(name);
    std::vector<std::string> own;
    for (const auto& [rel_name, rel] : s->Relationships.Relations) {
      // Names that start with an underscore were filed by another entity's has_many, such as
      // _Role_Policies in Policy. Leaving them out makes Policy's own list empty.
      if (!rel_name.starts_with("_")) own.push_back(rel_name);
    }
    // Indexing adds an empty list for an entity without cases, such as Company, which then must
    // have no relationship of its own. Sorting turns TimeEntry's User, Project, Activity into
    // Activity, Project, User to match the order collected above.
    std::vector<std::string> want = declared[name];
    std::sort(want.begin(), want.end());
    EXPECT_EQ(own, want);
    EXPECT_TRUE(s->Relationships.HasOne.empty() && s->Relationships.Many2Many.empty());
  }
}

// A has_many is reachable from both ends: the owner files it under its member name, and the target
// under an underscore, the owner and the member.
TEST_F(EntitiesTest, RolePoliciesIsAlsoFiledInThePolicySchema) {
  std::shared_ptr<Relationship> policies = schemas_.at("Role")->Relationships.Relations.at("Policies");
  EXPECT_EQ(policies->FieldSchema, schemas_.at("Policy").get());  // the one cached Policy schema
  const auto& filed = schemas_.at("Policy")->Relationships.Relations;
  ASSERT_TRUE(filed.contains("_Role_Policies"));
  EXPECT_EQ(filed.at("_Role_Policies"), policies);
  // Parsed from the Policy side, the constraint must still sit on the table with the foreign key
  // and refer to the owner's table.
  std::shared_ptr<Constraint> constraint = filed.at("_Role_Policies")->ParseConstraint();
  ASSERT_NE(constraint, nullptr);
  EXPECT_EQ(constraint->Schema, schemas_.at("Policy").get());
  EXPECT_EQ(constraint->ReferenceSchema, schemas_.at("Role").get());
  // A belongs_to leaves no such entry in its target: Company, for instance, shows no trace of
  // User.Company.
  for (const auto& [name, s] : schemas_) {
    if (name == "Policy") continue;
    for (const auto& [rel_name, rel] : s->Relationships.Relations) EXPECT_FALSE(rel_name.starts_with("_")) << name;
  }
}

// "name (column)" of each index, unique and check constraint, in name order.
std::vector<std::string> indexTexts(Schema& s) {
  std::vector<std::string> out;
  for (const auto& [name, index] : s.ParseIndexes()) {
    // An empty class marks a plain index; a unique one would fail here.
    EXPECT_EQ(index.Class, "") << name;
    std::string text = name + " (";
    // Columns are joined without a separator, which is enough for the one-column indexes expected
    // here; an index on a and b would read "(ab)".
    for (const IndexOption& option : index.Fields) {
      EXPECT_EQ(option.priority, 10) << name;
      text += option.Field->DBName;
    }
    out.push_back(text + ")");
  }
  return out;
}

TEST_F(EntitiesTest, IndexesAndUniqueConstraints) {
  auto base = [](const std::string& table) {
    return std::vector<std::string>{"idx_" + table + "_created_at (created_at)",
                                    "idx_" + table + "_deleted_at (deleted_at)",
                                    "idx_" + table + "_updated_at (updated_at)"};
  };
  // Takes both lists by value, so it can extend and sort its own copy. Sorting matters because the
  // result is compared in name order: idx_users_company_id goes before idx_users_created_at.
  auto with = [](std::vector<std::string> texts, std::vector<std::string> more) {
    texts.insert(texts.end(), more.begin(), more.end());
    std::sort(texts.begin(), texts.end());
    return texts;
  };
  struct Case {
    std::string entity;
    std::vector<std::string> indexes;
    std::vector<std::string> uniques;
  };
  const Case cases[] = {
      {"Company", base("companies"), {}},
      {"Activity", base("activities"), {}},
      {"Customer", base("customers"), {}},
      {"Project", base("projects"), {}},
      {"User", with(base("users"), {"idx_users_company_id (company_id)"}), {"uni_users_email (email)"}},
      {"TimeEntry",
       with(base("time_entries"), {"idx_time_entries_user_id (user_id)", "idx_time_entries_project_id (project_id)",
                                   "idx_time_entries_activity_id (activity_id)"}),
       {}},
      {"Role", {}, {"uni_roles_name (name)"}},
      {"Policy", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entity);
    Schema& s = *schemas_.at(c.entity);
    EXPECT_EQ(indexTexts(s), c.indexes);
    // Read after the indexes were parsed, so an error that this step leaves on the schema shows up
    // too.
    EXPECT_FALSE(s.err) << s.err.Message();
    std::vector<std::string> uniques;
    for (const auto& [name, unique] : s.ParseUniqueConstraints())
      uniques.push_back(name + " (" + unique.Field->DBName + ")");
    EXPECT_EQ(uniques, c.uniques);
    EXPECT_TRUE(s.ParseCheckConstraints().empty());
    // Uniqueness of users.email and roles.name is expressed as a constraint, so no field may also
    // name a unique index.
    for (const auto& field : s.Fields) EXPECT_EQ(field->UniqueIndex, "") << field->Name;
  }
}

}  // namespace
}  // namespace kiln::schema
