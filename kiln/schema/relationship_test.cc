#include "kiln/schema/relationship.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiln/clause/clause.h"
#include "kiln/schema/schema.h"
#include "platform/fmt.h"
#include "testing/schema_fixture.h"

namespace kiln::schema {
namespace {

using testsupport::Describe;
using testsupport::SchemaTest;

// Small models, one per way a relationship is decided.
namespace fx {

struct Company {
  std::int64_t ID = 0;
  std::string Name;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Company>("Company").Field("ID", &Company::ID).Field("Name", &Company::Name);
    return d;
  }
};

// Company has no "MemberID", so level has fails and level belongs finds Member.CompanyID.
struct Member {
  std::int64_t ID = 0;
  std::optional<std::int64_t> CompanyID;
  std::optional<fx::Company> Company;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Member>("Member")
                                    .Field("ID", &Member::ID)
                                    .Field("CompanyID", &Member::CompanyID)
                                    .Field("Company", &Member::Company);
    return d;
  }
};

// Both sides could hold the key: a record member tries has first.
struct Desk {
  std::int64_t ID = 0;
  std::int64_t ClerkID = 0;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Desk>("Desk").Field("ID", &Desk::ID).Field("ClerkID", &Desk::ClerkID);
    return d;
  }
};
struct Clerk {
  std::int64_t ID = 0;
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

// A composite primary key.
struct Pair {
  std::int64_t A = 0;
  std::int64_t B = 0;
  static const Descriptor& Describe() {
    static const Descriptor d =
        Model<Pair>("Pair").Field("A", &Pair::A, "primaryKey").Field("B", &Pair::B, "primaryKey");
    return d;
  }
};
// Declared at run time with the relationship settings under test.
struct Link {
  std::int64_t ID = 0;
  std::int64_t PairA = 0;
  std::int64_t PairB = 0;
  std::int64_t PairC = 0;
  std::optional<fx::Pair> Pair;
};

// Keys whose data types a foreign key may or may not take over.
struct Maker {
  std::int64_t ID = 0;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Maker>("Maker").Field("ID", &Maker::ID, "type:numeric(20)");
    return d;
  }
};
struct Owner {
  std::int64_t ID = 0;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Owner>("Owner").Field("ID", &Owner::ID, "type:integer AUTO_INCREMENT");
    return d;
  }
};
struct Gadget {
  std::int64_t ID = 0;
  std::int64_t MakerID = 0;
  std::int64_t OwnerID = 0;
  std::optional<fx::Maker> Maker;
  std::optional<fx::Owner> Owner;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Gadget>("Gadget")
                                    .Field("ID", &Gadget::ID)
                                    .Field("MakerID", &Gadget::MakerID, "type:bigint")
                                    .Field("OwnerID", &Gadget::OwnerID, "type:bigint")
                                    .Field("Maker", &Gadget::Maker)
                                    .Field("Owner", &Gadget::Owner);
    return d;
  }
};

struct Toy {
  std::int64_t ID = 0;
  std::int64_t OwnerID = 0;
  std::string OwnerType;
  friend bool operator==(const Toy&, const Toy&) = default;  // for the array member of Rack
  static const Descriptor& Describe() {
    static const Descriptor d =
        Model<Toy>("Toy").Field("ID", &Toy::ID).Field("OwnerID", &Toy::OwnerID).Field("OwnerType", &Toy::OwnerType);
    return d;
  }
};
struct Dog {
  std::int64_t ID = 0;
  std::vector<Toy> Toys;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Dog>("Dog").Field("ID", &Dog::ID).Field("Toys", &Dog::Toys, "polymorphic:Owner");
    return d;
  }
};
// Declared at run time, with and without a key.
struct Kennel {
  std::int64_t ID = 0;
  std::vector<Toy> Toys;
};
struct Crate {
  std::string Label;
  std::vector<Toy> Toys;
};
struct Rack {
  std::int64_t ID = 0;
  std::array<Toy, 2> Toys;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Rack>("Rack").Field("ID", &Rack::ID).Field("Toys", &Rack::Toys);
    return d;
  }
};

struct Language {
  std::int64_t ID = 0;
  std::string Name;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Language>("Language").Field("ID", &Language::ID).Field("Name", &Language::Name);
    return d;
  }
};
struct Speaker {
  std::int64_t ID = 0;
  std::vector<Language> Languages;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Speaker>("Speaker")
                                    .Field("ID", &Speaker::ID)
                                    .Field("Languages", &Speaker::Languages, "many2many:speaker_languages");
    return d;
  }
};
struct User {
  std::int64_t ID = 0;
  std::vector<User> Friends;
  static const Descriptor& Describe() {
    static const Descriptor d =
        Model<User>("User").Field("ID", &User::ID).Field("Friends", &User::Friends, "many2many:friendships");
    return d;
  }
};

// A relationship inside an embedded record, next to a direct one of the same name.
struct Stamp {
  std::optional<std::int64_t> AuthorID;
  std::optional<fx::Member> Author;
  static const Descriptor& Describe() {
    static const Descriptor d =
        Model<Stamp>("Stamp").Field("AuthorID", &Stamp::AuthorID).Field("Author", &Stamp::Author);
    return d;
  }
};
struct Doc {
  std::int64_t ID = 0;
  std::optional<fx::Member> Author;
  fx::Stamp Stamp;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Doc>("Doc")
                                    .Field("ID", &Doc::ID)
                                    .Field("Author", &Doc::Author, "foreignKey:AuthorID")
                                    .Field("Stamp", &Doc::Stamp, "embedded");
    return d;
  }
};

}  // namespace fx

constexpr std::string_view kInvalidField =
    "invalid field found for struct %s's field %s: define a valid foreign key for relations or implement the "
    "Valuer/Scanner interface";

std::string invalidField(std::string_view model, std::string_view field) {
  return platform::Sprintf(kInvalidField, model, field);
}

class RelationshipTest : public SchemaTest {};

TEST_F(RelationshipTest, GuessingPicksTheSideThatHoldsTheKey) {
  struct Case {
    const Descriptor& model;
    std::string member;
    std::string type;
    std::vector<std::string> references;
    std::string registered_in_related;  // the "_Owner_Member" entry, when one is expected
    std::string constraint;
  };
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
    const auto& list = c.type == "belongs_to" ? s->Relationships.BelongsTo
                       : c.type == "has_one"  ? s->Relationships.HasOne
                                              : s->Relationships.HasMany;
    EXPECT_EQ(list, std::vector<std::shared_ptr<Relationship>>{rel});
    const auto& related = rel->FieldSchema->Relationships.Relations;
    if (c.registered_in_related.empty()) {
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
  EXPECT_EQ(member->Relationships.Relations.at("Company")->FieldSchema, company.get());
  std::shared_ptr<Schema> employee = MustParse(fx::Employee::Describe());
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
  EXPECT_EQ(belongs->ParseConstraint(), nullptr);
  EXPECT_EQ(Describe(has_one->ParseConstraint()), "fk_people_account: accounts (person_id) -> people (id)");
  EXPECT_EQ(account->Relationships.Relations.at("_Person_Account"), has_one);
}

TEST_F(RelationshipTest, HasManyWithoutKeyFails) {
  auto [s, err] = Parse(fx::Shelf::Describe());
  EXPECT_EQ(err.Message(), invalidField("Shelf", "Comments"));
}

TEST_F(RelationshipTest, UnsupportedKind) {
  auto [s, err] = Parse(fx::Rack::Describe());
  EXPECT_EQ(err.Message(), "unsupported data type Toy for Rack on field Toys");
}

TEST_F(RelationshipTest, CompositeKeysPairInOrder) {
  struct Case {
    std::string settings;
    std::vector<std::string> references;
    std::string err;
  };
  const Case cases[] = {
      {"foreignKey:PairA,PairB", {"Pair.A -> Link.PairA", "Pair.B -> Link.PairB"}, ""},
      {"foreignKey:PairB,PairA;references:B,A", {"Pair.B -> Link.PairB", "Pair.A -> Link.PairA"}, ""},
      {"foreignKey:PairA,PairB,PairC", {}, invalidField("Link", "Pair")},
      {"foreignKey:PairA,Missing", {}, invalidField("Link", "Pair")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    const Descriptor& link = Keep(Model<fx::Link>("Link")
                                      .Field("ID", &fx::Link::ID)
                                      .Field("PairA", &fx::Link::PairA)
                                      .Field("PairB", &fx::Link::PairB)
                                      .Field("PairC", &fx::Link::PairC)
                                      .Field("Pair", &fx::Link::Pair, c.settings));
    auto [s, err] = Parse(link);
    EXPECT_EQ(err.Message(), c.err);
    if (err) continue;
    std::shared_ptr<Relationship> rel = s->Relationships.Relations.at("Pair");
    EXPECT_EQ(rel->Type, "belongs_to");
    EXPECT_EQ(Describe(rel->References), c.references);
  }
}

TEST_F(RelationshipTest, ConstraintSettings) {
  struct Case {
    std::string constraint;
    std::string want;  // empty: no constraint
  };
  const Case cases[] = {
      {"", "fk_members_company: members (company_id) -> companies (id)"},
      {"-", ""},
      {"OnDelete:CASCADE", "fk_members_company: members (company_id) -> companies (id) ON DELETE CASCADE"},
      {"my_fk,OnDelete:CASCADE", "my_fk: members (company_id) -> companies (id) ON DELETE CASCADE"},
      {"my-fk_2,OnUpdate:CASCADE", "my-fk_2: members (company_id) -> companies (id) ON UPDATE CASCADE"},
      {"my fk,OnDelete:CASCADE", "fk_members_company: members (company_id) -> companies (id) ON DELETE CASCADE"},
      {"my_fk", "fk_members_company: members (company_id) -> companies (id)"},
      {"OnUpdate:CASCADE,OnDelete:SET NULL",
       "fk_members_company: members (company_id) -> companies (id) ON DELETE SET NULL ON UPDATE CASCADE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.constraint);
    std::string settings = "foreignKey:CompanyID";
    if (!c.constraint.empty()) settings += ";constraint:" + c.constraint;
    const Descriptor& member = Keep(Model<fx::Member>("Member")
                                        .Field("ID", &fx::Member::ID)
                                        .Field("CompanyID", &fx::Member::CompanyID)
                                        .Field("Company", &fx::Member::Company, settings));
    std::shared_ptr<Schema> s = MustParse(member);
    ASSERT_EQ(s->Relationships.BelongsTo.size(), 1u);  // registered, with or without a constraint
    EXPECT_EQ(Describe(s->Relationships.BelongsTo[0]->ParseConstraint()), c.want);
  }
}

TEST_F(RelationshipTest, ConstraintBuild) {
  std::shared_ptr<Schema> s = MustParse(fx::Member::Describe());
  Constraint constraint = *s->Relationships.Relations.at("Company")->ParseConstraint();
  constraint.OnUpdate = "CASCADE";
  auto [sql, values] = constraint.Build();
  EXPECT_EQ(sql, "CONSTRAINT ? FOREIGN KEY ? REFERENCES ?? ON UPDATE CASCADE");
  EXPECT_EQ(values, (kiln::Values{clause::TableNamed("fk_members_company"),
                                  kiln::Values{clause::ColumnNamed("company_id")},
                                  clause::TableNamed("companies"), kiln::Values{clause::ColumnNamed("id")}}));
  EXPECT_EQ(constraint.GetName(), "fk_members_company");
  constraint.OnDelete = "SET NULL";
  EXPECT_EQ(constraint.Build().first, "CONSTRAINT ? FOREIGN KEY ? REFERENCES ?? ON DELETE SET NULL ON UPDATE CASCADE");
}

TEST(CopyableDataType, Cases) {
  struct Case {
    std::string_view type;
    bool copyable;
  };
  const Case cases[] = {
      {"bigint", true},     {"", true}, {"integer AUTO_INCREMENT", false}, {"serial Primary Key", false},
      {"primarykey", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(copyableDataType(c.type), c.copyable);
  }
}

TEST_F(RelationshipTest, ForeignKeyTakesOverTheKeyType) {
  std::shared_ptr<Schema> gadget = MustParse(fx::Gadget::Describe());
  EXPECT_EQ(gadget->FieldsByName.at("MakerID")->DataType, "numeric(20)");
  EXPECT_EQ(gadget->FieldsByName.at("OwnerID")->DataType, "bigint");  // the key's type is not copyable
  EXPECT_EQ(gadget->FieldsByName.at("OwnerID")->KILNDataType, "int");
}

TEST_F(RelationshipTest, PolymorphicHasMany) {
  std::shared_ptr<Schema> dog = MustParse(fx::Dog::Describe());
  std::shared_ptr<Relationship> rel = dog->Relationships.Relations.at("Toys");
  EXPECT_EQ(rel->Type, "has_many");
  ASSERT_NE(rel->Polymorphic, nullptr);
  EXPECT_EQ(rel->Polymorphic->PolymorphicType->Name, "OwnerType");
  EXPECT_EQ(rel->Polymorphic->PolymorphicID->Name, "OwnerID");
  EXPECT_EQ(rel->Polymorphic->Value, "dogs");
  EXPECT_EQ(Describe(rel->References),
            (std::vector<std::string>{"'dogs' -> Toy.OwnerType", "Dog.ID -> Toy.OwnerID (own)"}));
  EXPECT_TRUE(rel->FieldSchema->Relationships.Relations.empty());  // polymorphic: not filed in Toy
  EXPECT_EQ(Describe(rel->ParseConstraint()), "fk_dogs_toys: toys (owner_id) -> dogs (id)");

  fx::Dog record{7, {}};
  auto conditions = rel->ToQueryConditions(platform::Context(), kiln::Value(ModelRef::Of(&record)));
  ASSERT_EQ(conditions.size(), 2u);
  const auto* eq = dynamic_cast<const clause::Eq*>(conditions[0].get());
  ASSERT_NE(eq, nullptr);
  EXPECT_EQ(eq->Column, kiln::Value(clause::ColumnNamed("owner_type", "toys")));
  EXPECT_EQ(eq->Value, kiln::Value("dogs"));
  const auto* in = dynamic_cast<const clause::IN*>(conditions[1].get());
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->Column, kiln::Value(clause::ColumnNamed("owner_id", "toys")));
  EXPECT_EQ(in->Values, kiln::Values{kiln::Value(std::int64_t{7})});
}

TEST_F(RelationshipTest, PolymorphicSettingsAndFailures) {
  struct Case {
    std::string settings;
    bool with_key;
    std::string value_or_err;  // the type value, or the failure text
  };
  const Case cases[] = {
      {"polymorphic:Owner;polymorphicValue: canine ", true, "canine"},
      {"polymorphicType: OwnerType ;polymorphicId:OwnerID", true, "kennels"},
      {"polymorphic:Holder", true, "invalid polymorphic type Toy for Kennel on field Toys, missing field HolderID"},
      {"polymorphic:Owner;polymorphicType:Kind", true,
       "invalid polymorphic type Toy for Kennel on field Toys, missing field OwnerType"},
      // A name that does not resolve leaves no owner key, whose failure comes last.
      {"polymorphic:Owner;foreignKey:Nope", true,
       "invalid polymorphic type Toy for Kennel on field Toys, missing primaryKey field"},
      {"polymorphic:Owner;foreignKey:ID,ID", true, "invalid polymorphic foreign keys [ID ID] for Kennel on field Toys"},
      {"polymorphic:Owner", false, "invalid polymorphic type Toy for Kennel on field Toys, missing primaryKey field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    const Descriptor& kennel =
        c.with_key
            ? Keep(
                  Model<fx::Kennel>("Kennel").Field("ID", &fx::Kennel::ID).Field("Toys", &fx::Kennel::Toys, c.settings))
            : Keep(Model<fx::Crate>("Kennel")
                       .Field("Label", &fx::Crate::Label)
                       .Field("Toys", &fx::Crate::Toys, c.settings));
    auto [s, err] = Parse(kennel);
    if (c.value_or_err.starts_with("invalid")) {
      EXPECT_EQ(err.Message(), c.value_or_err);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(s->Relationships.HasMany.at(0)->Polymorphic->Value, c.value_or_err);
  }
}

TEST_F(RelationshipTest, ManyToManyJoinTable) {
  std::shared_ptr<Schema> speaker = MustParse(fx::Speaker::Describe());
  std::shared_ptr<Relationship> rel = speaker->Relationships.Relations.at("Languages");
  EXPECT_EQ(rel->Type, "many_to_many");
  EXPECT_EQ(speaker->Relationships.Many2Many, std::vector<std::shared_ptr<Relationship>>{rel});
  ASSERT_NE(rel->JoinTable, nullptr);
  const Schema& join = *rel->JoinTable;
  EXPECT_EQ(join.Name, "speaker_languages");
  EXPECT_EQ(join.Table, "speaker_languages");
  EXPECT_EQ(join.DBNames, (std::vector<std::string>{"speaker_id", "language_id"}));
  EXPECT_EQ(testsupport::Names(join.PrimaryFields), (std::vector<std::string>{"SpeakerID", "LanguageID"}));
  EXPECT_FALSE(join.FieldsByName.at("SpeakerLanguages")->Readable);  // the owner member is ignored
  EXPECT_EQ(join.FieldsByName.at("SpeakerID")->DataType, "int");
  EXPECT_EQ(Describe(rel->References), (std::vector<std::string>{"Speaker.ID -> speaker_languages.SpeakerID (own)",
                                                                 "Language.ID -> speaker_languages.LanguageID"}));
  // Only the owner side of the join table comes from this relationship's constraint.
  EXPECT_EQ(Describe(rel->ParseConstraint()), "fk_speakers_languages: speaker_languages (speaker_id) -> speakers (id)");
  const auto& joins = join.Relationships.Relations;
  ASSERT_TRUE(joins.contains("Speaker") && joins.contains("Language"));
  EXPECT_EQ(joins.at("Language")->Type, "belongs_to");
  EXPECT_EQ(Describe(joins.at("Language")->References),
            std::vector<std::string>{"Language.ID -> speaker_languages.LanguageID"});
  EXPECT_EQ(Describe(joins.at("Language")->ParseConstraint()),
            "fk_speaker_languages_language: speaker_languages (language_id) -> languages (id)");

  fx::Speaker record{3, {}};
  auto conditions = rel->ToQueryConditions(platform::Context(), kiln::Value(ModelRef::Of(&record)));
  ASSERT_EQ(conditions.size(), 2u);
  const auto* eq = dynamic_cast<const clause::Eq*>(conditions[0].get());
  ASSERT_NE(eq, nullptr);
  EXPECT_EQ(eq->Column, kiln::Value(clause::ColumnNamed("language_id", "speaker_languages")));
  EXPECT_EQ(eq->Value, kiln::Value(clause::ColumnNamed("id", "languages")));
  const auto* in = dynamic_cast<const clause::IN*>(conditions[1].get());
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->Column, kiln::Value(clause::ColumnNamed("speaker_id", "speaker_languages")));
  EXPECT_EQ(in->Values, kiln::Values{kiln::Value(std::int64_t{3})});
}

TEST_F(RelationshipTest, SelfReferencingManyToManyNamesTheOtherSideAfterTheField) {
  std::shared_ptr<Schema> user = MustParse(fx::User::Describe());
  std::shared_ptr<Relationship> rel = user->Relationships.Relations.at("Friends");
  ASSERT_NE(rel->JoinTable, nullptr);
  EXPECT_EQ(rel->JoinTable->DBNames, (std::vector<std::string>{"user_id", "friend_id"}));
  EXPECT_EQ(Describe(rel->References),
            (std::vector<std::string>{"User.ID -> friendships.UserID (own)", "User.ID -> friendships.FriendID"}));
  const auto& joins = rel->JoinTable->Relationships.Relations;
  ASSERT_TRUE(joins.contains("User") && joins.contains("Friends"));
  EXPECT_EQ(Describe(joins.at("Friends")->References), std::vector<std::string>{"User.ID -> friendships.FriendID"});
}

TEST_F(RelationshipTest, ManyToManyKeyThatDoesNotResolve) {
  const Descriptor& speaker = Keep(Model<fx::Speaker>("Speaker")
                                       .Field("ID", &fx::Speaker::ID)
                                       .Field("Languages", &fx::Speaker::Languages, "many2many:sl;references:Code"));
  auto [s, err] = Parse(speaker);
  EXPECT_EQ(err.Message(), "invalid foreign key: Code");
}

TEST_F(RelationshipTest, EmbeddedRelationshipIsFiledUnderItsMember) {
  std::shared_ptr<Schema> doc = MustParse(fx::Doc::Describe());
  const Relationships& rels = doc->Relationships;
  ASSERT_TRUE(rels.Relations.contains("Author"));
  EXPECT_EQ(rels.Relations.at("Author")->Field->BindNames, std::vector<std::string>{"Author"});  // direct one kept
  ASSERT_TRUE(rels.EmbeddedRelations.contains("Stamp"));
  std::shared_ptr<Relationship> embedded = rels.EmbeddedRelations.at("Stamp")->Relations.at("Author");
  EXPECT_EQ(embedded->Field->BindNames, (std::vector<std::string>{"Stamp", "Author"}));
  EXPECT_EQ(embedded->Type, "belongs_to");
  EXPECT_EQ(Describe(embedded->References), std::vector<std::string>{"Member.ID -> Doc.AuthorID"});
  EXPECT_EQ(rels.BelongsTo.size(), 2u);
}

TEST_F(RelationshipTest, LoadingConditionsSkipDuplicatesAndZeroRecords) {
  std::shared_ptr<Schema> member = MustParse(fx::Member::Describe());
  std::shared_ptr<Relationship> rel = member->Relationships.Relations.at("Company");
  std::vector<fx::Member> members(4);
  members[0].CompanyID = 1;
  members[1].CompanyID = 2;
  members[2].CompanyID = 1;  // members[3] has none
  kiln::Value records(ModelRef::OfList(&members));

  auto [groups, values] =
      GetIdentityFieldValuesMap(platform::Context(), records, {member->FieldsByName.at("CompanyID")});
  EXPECT_EQ(values, (std::vector<kiln::Values>{{std::int64_t{1}}, {std::int64_t{2}}}));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups.begin()->second, (std::vector<void*>{&members[0], &members[2]}));

  auto conditions = rel->ToQueryConditions(platform::Context(), records);
  ASSERT_EQ(conditions.size(), 1u);
  const auto* in = dynamic_cast<const clause::IN*>(conditions[0].get());
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->Column, kiln::Value(clause::ColumnNamed("id", "companies")));
  EXPECT_EQ(in->Values, (kiln::Values{std::int64_t{1}, std::int64_t{2}}));
}

TEST(ToQueryValues, OneColumnOrATuple) {
  auto [column, values] = ToQueryValues("t", {"a"}, {{1}, {2}});
  EXPECT_EQ(column, kiln::Value(clause::ColumnNamed("a", "t")));
  EXPECT_EQ(values, (kiln::Values{1, 2}));
  auto [columns, tuples] = ToQueryValues("t", {"a", "b"}, {{1, "x"}});
  EXPECT_EQ(columns, kiln::Value(kiln::Values{clause::ColumnNamed("a", "t"), clause::ColumnNamed("b", "t")}));
  EXPECT_EQ(tuples, (kiln::Values{kiln::Values{1, "x"}}));
}

}  // namespace
}  // namespace kiln::schema
