/*
 * Parses the service's eight entities once and compares the schemas with tables of expected
 * values: whole entities against kEntities, single fields against kColumns and kBaseColumns
 * through expectColumn. Two further tests work on live objects, one reading and writing a User
 * through its field accessors, the other running the create hook on a Company. The parsed schemas
 * are shared by the tests that use them, so a test must not change them.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/models/activity.h"
#include "internal/models/company.h"
#include "internal/models/customer.h"
#include "internal/models/project.h"
#include "internal/models/timeentry.h"
#include "internal/models/user.h"
#include "internal/permissions/roles.h"
#include "kiln/fatal.h"
#include "kiln/kiln.h"
#include "kiln/schema/schema.h"

namespace internal::models {
namespace {

using kiln::schema::ModelRef;
using kiln::schema::Schema;
using kiln::schema::TimeType;

// The eight entities parsed through one cache, as a migration parses them.
const std::map<std::string, std::shared_ptr<Schema>>& parsedEntities() {
  // Built on first use and never freed, so the schemas stay valid until the process ends,
  // whichever test asks first.
  static const auto* parsed = [] {
    // One cache for the whole loop lets entities that refer to each other share a schema instead
    // of each getting its own.
    auto cache = std::make_shared<kiln::schema::CacheStore>();
    auto namer = std::make_shared<kiln::schema::NamingStrategy>();
    namer->IdentifierMaxLength = 63;
    auto* out = new std::map<std::string, std::shared_ptr<Schema>>();
    for (const kiln::Value& model :
         {kiln::Value(ModelRef::New<Company>()), kiln::Value(ModelRef::New<User>()),
          kiln::Value(ModelRef::New<Customer>()), kiln::Value(ModelRef::New<Project>()),
          kiln::Value(ModelRef::New<Activity>()), kiln::Value(ModelRef::New<TimeEntry>()),
          kiln::Value(ModelRef::New<permissions::Role>()), kiln::Value(ModelRef::New<permissions::Policy>())}) {
      auto [s, err] = kiln::schema::Parse(model, cache, namer);
      // A non-fatal check, since a fatal one cannot be used in a lambda that returns a value. An
      // entity that yields no schema is left out of the map, and the at() calls of the tests then
      // throw for it.
      EXPECT_FALSE(err) << err.Message();
      if (s) (*out)[s->Name] = s;
    }
    return out;
  }();
  return *parsed;
}

struct EntityCase {
  std::string_view name;
  std::string_view table;
  std::vector<std::string> columns;  // DBNames, in field order
  // Also tells which entities embed the base record: BaseMembersAreSplicedIntoEachBusinessEntity
  // skips those where it is false.
  bool before_create;
};

// Must stay above kEntities, whose initializer copies it through base(); globals of one source
// file are initialized from top to bottom.
const std::vector<std::string> kBase = {"id", "created_at", "updated_at", "deleted_at"};

std::vector<std::string> base(std::vector<std::string> own) {
  std::vector<std::string> all = kBase;
  all.insert(all.end(), own.begin(), own.end());
  return all;
}

// Relationship members have no column and so do not appear: Project has a Customer member, but
// only customer_id is listed. Role and Policy do not embed the base record, so they spell out
// their id and have no create hook.
const EntityCase kEntities[] = {
    {"Company", "companies", base({"name"}), true},
    {"User", "users", base({"email", "salt", "hash", "role", "company_id", "hourly_rate", "companies"}), true},
    {"Customer", "customers", base({"name", "company_id", "owner_user_id"}), true},
    {"Project", "projects", base({"name", "customer_id"}), true},
    {"Activity", "activities", base({"name", "billing_rate"}), true},
    {"TimeEntry", "time_entries",
     base({"user_id", "project_id", "activity_id", "start", "end", "description", "billable"}), true},
    {"Role", "roles", {"id", "name"}, false},
    {"Policy", "policies", {"id", "name", "role_id", "scopes"}, false},
};

TEST(Entities, SchemaLevelResults) {
  for (const EntityCase& c : kEntities) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<Schema>& s = parsedEntities().at(std::string(c.name));
    EXPECT_FALSE(s->err);
    EXPECT_EQ(s->Table, c.table);
    EXPECT_EQ(s->DBNames, c.columns);
    // Fatal, because the next lines read element 0.
    ASSERT_EQ(s->PrimaryFields.size(), 1u);
    EXPECT_EQ(s->PrimaryFields[0]->Name, "ID");
    EXPECT_EQ(s->PrimaryFieldDBNames, std::vector<std::string>{"id"});
    EXPECT_EQ(s->PrioritizedPrimaryField, s->PrimaryFields[0]);
    EXPECT_FALSE(s->PrioritizedPrimaryField->AutoIncrement);  // the key is not an integer
    // Holds for User too, although role and hourly_rate have defaults: both are parsed into
    // values, "user" and 0.0, as kColumns shows.
    EXPECT_TRUE(s->FieldsWithDefaultDBValue.empty());
    EXPECT_EQ(s->BeforeCreate, c.before_create);
    // BeforeCreate is the one hook an entity may have; adding another to an entity makes this loop
    // fail.
    for (bool flag : {s->AfterCreate, s->BeforeUpdate, s->AfterUpdate, s->BeforeSave, s->AfterSave, s->BeforeDelete,
                      s->AfterDelete, s->AfterFind}) {
      EXPECT_FALSE(flag);
    }
  }
}

// Describes one field as parsed. The defaults stand for a nullable, non-unique column without
// size, default value or automatic time stamp, so a row names just what differs, up to its last
// such value.
struct ColumnCase {
  std::string_view entity;
  std::string_view member;
  std::string_view column;  // empty: a relationship field
  std::string_view data_type;
  std::string_view kiln_data_type;
  bool not_null = false;
  bool unique = false;
  // A length written in the column type stays there: User.Salt is varchar(64) with size 0, while
  // the float and int columns have size 64.
  std::int64_t size = 0;
  // The default as text, with its parsed form in the next member: hourly_rate has "0" here and the
  // number 0.0 there.
  std::string_view default_value = "";
  kiln::Value default_interface = {};
  TimeType create = TimeType::None;
  TimeType update = TimeType::None;
};

// The base record's members, spliced into each of the six business entities.
const ColumnCase kBaseColumns[] = {
    {"", "ID", "id", "bytea", "bytes"},
    {"", "CreatedAt", "created_at", "time", "time", false, false, 0, "", {}, TimeType::UnixTime},
    {"", "UpdatedAt", "updated_at", "time", "time", false, false, 0, "", {}, TimeType::None, TimeType::UnixTime},
    {"", "DeletedAt", "deleted_at", "time", "time"},
};

// Relationship rows have an empty column and empty types, which proves that such a member is a
// field of the schema but not a column. User.Companies shows that a column type can be set while
// the general type stays empty.
const ColumnCase kColumns[] = {
    {"Company", "Name", "name", "string", "string"},
    {"Activity", "Name", "name", "string", "string"},
    {"Activity", "BillingRate", "billing_rate", "float", "float", false, false, 64},
    {"Customer", "Name", "name", "string", "string"},
    {"Customer", "CompanyID", "company_id", "bytea", "bytes"},
    {"Customer", "OwnerUserID", "owner_user_id", "bytea", "bytes"},
    {"Project", "Name", "name", "string", "string", true},
    {"Project", "CustomerID", "customer_id", "bytea", "bytes", true},
    {"Project", "Customer", "", "", ""},
    {"User", "Email", "email", "string", "string", true, true},
    {"User", "Salt", "salt", "varchar(64)", "string", true},
    {"User", "Hash", "hash", "varchar(128)", "string", true},
    {"User", "Role", "role", "string", "string", true, false, 0, "user", kiln::Value("user")},
    {"User", "CompanyID", "company_id", "bytea", "bytes"},
    {"User", "HourlyRate", "hourly_rate", "float", "float", true, false, 64, "0", kiln::Value(0.0)},
    {"User", "Companies", "companies", "text[]", ""},
    {"User", "Company", "", "", ""},
    {"TimeEntry", "UserID", "user_id", "bytea", "bytes", true},
    {"TimeEntry", "ProjectID", "project_id", "bytea", "bytes", true},
    {"TimeEntry", "ActivityID", "activity_id", "bytea", "bytes", true},
    {"TimeEntry", "Start", "start", "time", "time", true},
    {"TimeEntry", "End", "end", "time", "time", true},
    {"TimeEntry", "Description", "description", "string", "string"},
    {"TimeEntry", "Billable", "billable", "int", "int", false, false, 64},
    {"TimeEntry", "User", "", "", ""},
    {"TimeEntry", "Project", "", "", ""},
    {"TimeEntry", "Activity", "", "", ""},
    {"Role", "ID", "id", "bytea", "bytes"},
    {"Role", "Name", "name", "string", "string", true, true},
    {"Role", "Policies", "", "", ""},
    {"Policy", "ID", "id", "bytea", "bytes"},
    {"Policy", "Name", "name", "string", "string", true},
    {"Policy", "RoleID", "role_id", "bytea", "bytes"},
    {"Policy", "Scopes", "scopes", "jsonb", "bytes", true},
};

void expectColumn(const Schema& s, const ColumnCase& c) {
  // Throws if the member is missing, which fails the running test.
  std::shared_ptr<kiln::schema::Field> f = s.FieldsByName.at(std::string(c.member));
  EXPECT_EQ(f->DBName, c.column);
  EXPECT_EQ(f->DataType, c.data_type);
  EXPECT_EQ(f->KILNDataType, c.kiln_data_type);
  // Derived from the member name, so no row needs a flag for it: ID must be the key, while
  // CompanyID or RoleID must not.
  EXPECT_EQ(f->PrimaryKey, c.member == "ID");
  EXPECT_EQ(f->NotNull, c.not_null);
  EXPECT_EQ(f->Unique, c.unique);
  EXPECT_EQ(f->Size, c.size);
  EXPECT_EQ(f->DefaultValue, c.default_value);
  EXPECT_EQ(f->DefaultValueInterface, c.default_interface);
  EXPECT_EQ(f->AutoCreateTime, c.create);
  EXPECT_EQ(f->AutoUpdateTime, c.update);
  // Holds for base members as well: they belong to the entity they were spliced into, and only
  // OwnerSchema still points to EntityBase.
  EXPECT_EQ(f->Schema, &s);
}

TEST(Entities, OwnMembers) {
  for (const ColumnCase& c : kColumns) {
    SCOPED_TRACE(std::string(c.entity) + "." + std::string(c.member));
    const Schema& s = *parsedEntities().at(std::string(c.entity));
    expectColumn(s, c);
    const kiln::schema::Field& f = *s.FieldsByName.at(std::string(c.member));
    // A member declared by the entity itself is reached in one step and has no owner schema,
    // unlike the base members tested below.
    EXPECT_EQ(f.BindNames, std::vector<std::string>{std::string(c.member)});
    EXPECT_EQ(f.OwnerSchema, nullptr);
  }
}

TEST(Entities, BaseMembersAreSplicedIntoEachBusinessEntity) {
  for (const EntityCase& e : kEntities) {
    // Leaves the six business entities. The rows of kBaseColumns have no entity name because each
    // row is checked against all six.
    if (!e.before_create) continue;
    const Schema& s = *parsedEntities().at(std::string(e.name));
    for (const ColumnCase& c : kBaseColumns) {
      SCOPED_TRACE(std::string(e.name) + "." + std::string(c.member));
      expectColumn(s, c);
      const kiln::schema::Field& f = *s.FieldsByName.at(std::string(c.member));
      // The full path from the entity goes through EntityBase, while the embedded path starts
      // inside it. The extra parentheses keep the macro from splitting the list at its comma.
      EXPECT_EQ(f.BindNames, (std::vector<std::string>{"EntityBase", std::string(c.member)}));
      EXPECT_EQ(f.EmbeddedBindNames, std::vector<std::string>{std::string(c.member)});
      ASSERT_NE(f.OwnerSchema, nullptr);
      EXPECT_EQ(f.OwnerSchema->Name, "EntityBase");
    }
    // Only the deletion time stamp contributes soft-delete clauses.
    EXPECT_EQ(s.QueryClauses.size(), 1u);
    EXPECT_EQ(s.UpdateClauses.size(), 1u);
    EXPECT_EQ(s.DeleteClauses.size(), 1u);
    EXPECT_TRUE(s.CreateClauses.empty());
  }
}

TEST(Entities, AccessorsReachTheEmbeddedBase) {
  const Schema& s = *parsedEntities().at("User");
  User user;
  user.Email = "a@example.com";
  platform::Context ctx;
  const kiln::schema::Field& created = *s.FieldsByName.at("CreatedAt");
  // The second value says whether the field is zero, which holds for a time stamp not yet set.
  EXPECT_TRUE(created.ValueOf(ctx, &user).second);
  platform::Time t = platform::Time::FromUnix(1700000000, 0);
  ASSERT_FALSE(created.Set(ctx, &user, kiln::Value(t)));
  // Read directly from the struct, to show that the accessor wrote into the embedded record of
  // this very object.
  EXPECT_EQ(user.EntityBase.CreatedAt, t);
  auto [email, zero] = s.FieldsByName.at("Email")->ValueOf(ctx, &user);
  EXPECT_EQ(email, kiln::Value("a@example.com"));
  EXPECT_FALSE(zero);
  // An optional identifier that was never set must read as null, not as an identifier made of zero
  // bytes.
  auto [company, none] = s.FieldsByName.at("CompanyID")->ValueOf(ctx, &user);
  EXPECT_TRUE(company.IsNull());
  EXPECT_TRUE(none);
}

// Calls the hook directly on an object, without a database statement, in two rounds: an empty
// identifier is filled, an existing one is kept.
TEST(EntityBase, BeforeCreateAssignsAnIdentifierOnce) {
  kiln::DB db;
  Company company;
  // Clock readings before and after the call bracket the millisecond time held in the identifier.
  // Both bounds are inclusive, since all three may fall in the same millisecond.
  std::uint64_t before = static_cast<std::uint64_t>(platform::Time::Now().UnixMilli());
  kiln::schema::HookFn hook = Company::Describe().FindHook("BeforeCreate");
  ASSERT_TRUE(hook);
  ASSERT_FALSE(hook(&company, db));
  std::uint64_t after = static_cast<std::uint64_t>(platform::Time::Now().UnixMilli());
  EXPECT_FALSE(company.EntityBase.ID.IsZero());
  EXPECT_GE(company.EntityBase.ID.Time(), before);
  EXPECT_LE(company.EntityBase.ID.Time(), after);

  // The second call must change nothing, so an identifier that is already set survives creation.
  types::ULID assigned = company.EntityBase.ID;
  ASSERT_FALSE(hook(&company, db));
  EXPECT_EQ(company.EntityBase.ID, assigned);
}

}  // namespace
}  // namespace internal::models
