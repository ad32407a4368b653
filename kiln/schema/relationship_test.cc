// Relationships found from keys: which side holds the key, the related schema, and the
// conditions that load related records.
#include "kiln/schema/relationship.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiln/clause/clause.h"
#include "kiln/schema/relationship_test_models.h"
#include "kiln/schema/schema.h"
#include "testing/schema_fixture.h"

namespace kiln::schema {
namespace {

using relationship_test::RelationshipTest;
using relationship_test::invalidField;
using testsupport::Describe;

// Small models, one per way a relationship is decided.
namespace fx {

using relationship_test::Company;
using relationship_test::Member;

// Both sides could hold the key: a record member tries has first.
struct Desk {
  std::int64_t ID = 0;
  // This column, the owner's name plus "ID", is what lets Clerk.Desk become a has_one.
  std::int64_t ClerkID = 0;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Desk>("Desk").Field("ID", &Desk::ID).Field("ClerkID", &Desk::ClerkID);
    return d;
  }
};
struct Clerk {
  std::int64_t ID = 0;
  // DeskID would also support a belongs_to, but it stays unused as a key: the result is Clerk.ID
  // -> Desk.ClerkID.
  std::int64_t DeskID = 0;
  std::optional<fx::Desk> Desk;
  static const Descriptor& Describe() {
    static const Descriptor d =
        Model<Clerk>("Clerk").Field("ID", &Clerk::ID).Field("DeskID", &Clerk::DeskID).Field("Desk", &Clerk::Desk);
    return d;
  }
};

// A self-reference starts at belongs: "EmployeeID" would satisfy level has, but "ManagerID" wins.
struct Employee {
  std::int64_t ID = 0;
  std::optional<std::int64_t> EmployeeID;
  std::optional<std::int64_t> ManagerID;
  // A pointer is required here, since a struct cannot hold an optional of its own, still
  // incomplete, type.
  std::shared_ptr<Employee> Manager;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Employee>("Employee")
                                    .Field("ID", &Employee::ID)
                                    .Field("EmployeeID", &Employee::EmployeeID)
                                    .Field("ManagerID", &Employee::ManagerID)
                                    .Field("Manager", &Employee::Manager);
    return d;
  }
};

// A has-one and its inverse belongs-to over the same key pair.
struct Person;
struct Account {
  std::int64_t ID = 0;
  std::int64_t PersonID = 0;
  std::shared_ptr<fx::Person> Person;
  // Account and Person refer to each other. Person holds an Account by value and needs it
  // complete, while Account needs only a pointer to Person. The body of this method therefore
  // waits until both types are defined.
  static const Descriptor& Describe();
};
struct Person {
  std::int64_t ID = 0;
  std::optional<fx::Account> Account;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Person>("Person").Field("ID", &Person::ID).Field("Account", &Person::Account);
    return d;
  }
};
const Descriptor& Account::Describe() {
  static const Descriptor d = Model<Account>("Account")
                                  .Field("ID", &Account::ID)
                                  .Field("PersonID", &Account::PersonID)
                                  .Field("Person", &Account::Person);
  return d;
}

struct Comment {
  std::int64_t ID = 0;
  // Post finds its key here by its own name plus "ID". No other model in this group matches a
  // field of Comment.
  std::int64_t PostID = 0;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Comment>("Comment").Field("ID", &Comment::ID).Field("PostID", &Comment::PostID);
    return d;
  }
};
struct Post {
  std::int64_t ID = 0;
  std::vector<Comment> Comments;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Post>("Post").Field("ID", &Post::ID).Field("Comments", &Post::Comments);
    return d;
  }
};
// Comment has no "ShelfID".
struct Shelf {
  std::int64_t ID = 0;
  std::vector<Comment> Comments;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Shelf>("Shelf").Field("ID", &Shelf::ID).Field("Comments", &Shelf::Comments);
    return d;
  }
};

}  // namespace fx

TEST_F(RelationshipTest, GuessingPicksTheSideThatHoldsTheKey) {
  struct Case {
    // The descriptors are function-local statics that last until the program ends, so keeping a
    // reference is enough.
    const Descriptor& model;
    std::string member;
    std::string type;
    std::vector<std::string> references;
    std::string registered_in_related;  // the "_Owner_Member" entry, when one is expected
    std::string constraint;
  };
  // The constraint goes on the table that holds the key, yet its name comes from the declaring
  // model and member. Clerk.Desk gives "fk_clerks_desk", placed on desks. Only the has kinds,
  // whose key sits in the other table, expect an entry in the related schema.
  const Case cases[] = {
      {fx::Member::Describe(),
       "Company",
       "belongs_to",
       {"Company.ID -> Member.CompanyID"},
       "",
       "fk_members_company: members (company_id) -> companies (id)"},
      {fx::Clerk::Describe(),
       "Desk",
       "has_one",
       {"Clerk.ID -> Desk.ClerkID (own)"},
       "_Clerk_Desk",
       "fk_clerks_desk: desks (clerk_id) -> clerks (id)"},
      {fx::Employee::Describe(),
       "Manager",
       "belongs_to",
       {"Employee.ID -> Employee.ManagerID"},
       "",
       "fk_employees_manager: employees (manager_id) -> employees (id)"},
      {fx::Post::Describe(),
       "Comments",
       "has_many",
       {"Post.ID -> Comment.PostID (own)"},
       "_Post_Comments",
       "fk_posts_comments: comments (post_id) -> posts (id)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model.Name + "." + c.member);
    std::shared_ptr<Schema> s = MustParse(c.model);
    ASSERT_TRUE(s->Relationships.Relations.contains(c.member));
    std::shared_ptr<Relationship> rel = s->Relationships.Relations.at(c.member);
    EXPECT_EQ(rel->Type, c.type);
    EXPECT_EQ(Describe(rel->References), c.references);
    EXPECT_EQ(Describe(rel->ParseConstraint()), c.constraint);
    // The type selects the one list in which the relationship must appear.
    const auto& list = c.type == "belongs_to" ? s->Relationships.BelongsTo
                       : c.type == "has_one"  ? s->Relationships.HasOne
                                              : s->Relationships.HasMany;
    // Shared pointers compare by identity, so this proves that the list and the map hold the same
    // object and that the list has no second entry.
    EXPECT_EQ(list, std::vector<std::shared_ptr<Relationship>>{rel});
    const auto& related = rel->FieldSchema->Relationships.Relations;
    if (c.registered_in_related.empty()) {
      // For Employee the related schema is the declaring one, so the loop meets "Manager" itself.
      // That is why it looks for the leading underscore instead of expecting an empty map.
      for (const auto& [name, other] : related) EXPECT_FALSE(name.starts_with("_")) << name;
    } else {
      ASSERT_TRUE(related.contains(c.registered_in_related));
      EXPECT_EQ(related.at(c.registered_in_related), rel);  // the same relationship, in the related schema
    }
  }
}

TEST_F(RelationshipTest, RelatedSchemaIsTheCachedOne) {
  std::shared_ptr<Schema> member = MustParse(fx::Member::Describe());
  std::shared_ptr<Schema> company = MustParse(fx::Company::Describe());
  // FieldSchema is a plain pointer, so comparing addresses shows that parsing Company afterwards
  // returned the schema already made for Member, not a second copy.
  EXPECT_EQ(member->Relationships.Relations.at("Company")->FieldSchema, company.get());
  std::shared_ptr<Schema> employee = MustParse(fx::Employee::Describe());
  // A self-reference points back to the schema that declares it.
  EXPECT_EQ(employee->Relationships.Relations.at("Manager")->FieldSchema, employee.get());
}

TEST_F(RelationshipTest, InverseHasOneOwnsTheConstraint) {
  std::shared_ptr<Schema> person = MustParse(fx::Person::Describe());
  std::shared_ptr<Schema> account = MustParse(fx::Account::Describe());
  std::shared_ptr<Relationship> has_one = person->Relationships.Relations.at("Account");
  std::shared_ptr<Relationship> belongs = account->Relationships.Relations.at("Person");
  EXPECT_EQ(has_one->Type, "has_one");
  EXPECT_EQ(belongs->Type, "belongs_to");
  EXPECT_EQ(Describe(belongs->References), std::vector<std::string>{"Person.ID -> Account.PersonID"});
  // Both relationships cover the same key pair, Person.ID and Account.PersonID. If each gave a
  // constraint, the accounts table would get two for one column, so the belongs_to side yields
  // null.
  EXPECT_EQ(belongs->ParseConstraint(), nullptr);
  // The table name uses the irregular plural: Person becomes "people".
  EXPECT_EQ(Describe(has_one->ParseConstraint()), "fk_people_account: accounts (person_id) -> people (id)");
  EXPECT_EQ(account->Relationships.Relations.at("_Person_Account"), has_one);
}

TEST_F(RelationshipTest, HasManyWithoutKeyFails) {
  auto [s, err] = Parse(fx::Shelf::Describe());
  // Comment has a PostID but nothing that matches Shelf, and a list member cannot keep the key on
  // its own side, so every guess fails.
  EXPECT_EQ(err.Message(), invalidField("Shelf", "Comments"));
}

TEST_F(RelationshipTest, LoadingConditionsSkipDuplicatesAndZeroRecords) {
  std::shared_ptr<Schema> member = MustParse(fx::Member::Describe());
  std::shared_ptr<Relationship> rel = member->Relationships.Relations.at("Company");
  // The vector gets its full size at once and never grows, so the record addresses compared below
  // stay valid.
  std::vector<fx::Member> members(4);
  members[0].CompanyID = 1;
  members[1].CompanyID = 2;
  members[2].CompanyID = 1;  // members[3] has none
  kiln::Value records(ModelRef::OfList(&members));

  auto [groups, values] =
      GetIdentityFieldValuesMap(platform::Context(), records, {member->FieldsByName.at("CompanyID")});
  // Company 1 occurs twice but is listed once, and the member without a company adds nothing. Each
  // entry is a tuple, even with a single key field.
  EXPECT_EQ(values, (std::vector<kiln::Values>{{std::int64_t{1}}, {std::int64_t{2}}}));
  ASSERT_EQ(groups.size(), 2u);
  // The map is ordered by the text of the key, so the first group is company 1. It keeps both of
  // its records, members 0 and 2, because duplicates are dropped from the values but not from the
  // groups.
  EXPECT_EQ(groups.begin()->second, (std::vector<void*>{&members[0], &members[2]}));

  auto conditions = rel->ToQueryConditions(platform::Context(), records);
  ASSERT_EQ(conditions.size(), 1u);
  const auto* in = dynamic_cast<const clause::IN*>(conditions[0].get());
  ASSERT_NE(in, nullptr);
  // The member holds the key, so the condition filters the id column of companies with the values
  // read from company_id.
  EXPECT_EQ(in->Column, kiln::Value(clause::ColumnNamed("id", "companies")));
  EXPECT_EQ(in->Values, (kiln::Values{std::int64_t{1}, std::int64_t{2}}));
}

TEST(ToQueryValues, OneColumnOrATuple) {
  // With one column the tuples are unwrapped: {{1}, {2}} becomes the flat list 1, 2, to fit a
  // plain "a IN (1, 2)".
  auto [column, values] = ToQueryValues("t", {"a"}, {{1}, {2}});
  EXPECT_EQ(column, kiln::Value(clause::ColumnNamed("a", "t")));
  EXPECT_EQ(values, (kiln::Values{1, 2}));
  // With two columns the column side becomes a list and each tuple stays whole, so that 1 and "x"
  // are matched together as one row.
  auto [columns, tuples] = ToQueryValues("t", {"a", "b"}, {{1, "x"}});
  EXPECT_EQ(columns, kiln::Value(kiln::Values{clause::ColumnNamed("a", "t"), clause::ColumnNamed("b", "t")}));
  EXPECT_EQ(tuples, (kiln::Values{kiln::Values{1, "x"}}));
}

}  // namespace
}  // namespace kiln::schema
