// Keys of a relationship: composite keys, the foreign-key constraint and its settings, and the
// key types a foreign key takes over.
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

namespace fx {

using relationship_test::Member;

// A composite primary key.
struct Pair {
  // Both members carry "primaryKey", so a foreign key to Pair needs one column for each of them,
  // matched in the order A, then B, unless "references" gives another order.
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
  // A third column lets one case list more foreign keys than Pair has primary keys.
  std::int64_t PairC = 0;
  std::optional<fx::Pair> Pair;
};

// Keys whose data types a foreign key may or may not take over.
struct Maker {
  std::int64_t ID = 0;
  static const Descriptor& Describe() {
    // The type holds neither "auto_increment" nor "primary key", so a column that refers to this
    // key may take it over: Gadget.MakerID goes from bigint to numeric(20).
    static const Descriptor d = Model<Maker>("Maker").Field("ID", &Maker::ID, "type:numeric(20)");
    return d;
  }
};
struct Owner {
  std::int64_t ID = 0;
  static const Descriptor& Describe() {
    // The type contains "auto_increment" once lower-cased, so it stays with the key. A column that
    // merely refers to the key must not number its own rows.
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
    // Maker and Owner carry no settings, so their key columns are found by name, as MakerID and
    // OwnerID. Both declare bigint, which makes a type taken over from the key visible after
    // parsing.
    static const Descriptor d = Model<Gadget>("Gadget")
                                    .Field("ID", &Gadget::ID)
                                    .Field("MakerID", &Gadget::MakerID, "type:bigint")
                                    .Field("OwnerID", &Gadget::OwnerID, "type:bigint")
                                    .Field("Maker", &Gadget::Maker)
                                    .Field("Owner", &Gadget::Owner);
    return d;
  }
};

}  // namespace fx

TEST_F(RelationshipTest, CompositeKeysPairInOrder) {
  struct Case {
    std::string settings;
    std::vector<std::string> references;
    std::string err;
  };
  // Keys pair by position, not by name. With "foreignKey:PairB,PairA;references:B,A" the first
  // pair is B with PairB and the second A with PairA. Three foreign keys against two primary keys
  // fail, and so does a name that Link does not declare; both give the same message.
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
    // A failed case ends here, because there is no relationship to look up and at() would throw.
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
  // A leading part becomes the constraint name only when a comma follows it and it is made of name
  // characters: "my-fk_2" is accepted, while "my fk" has a space and falls back to the derived
  // name. "my_fk" on its own is not taken as a name either. A single "-" turns the constraint off.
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
    // The constraint setting is added only when the case has one, so the first case covers a
    // member with no such setting at all.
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
  // The constraint is copied into a local value, so the changes below affect only what this test
  // builds.
  Constraint constraint = *s->Relationships.Relations.at("Company")->ParseConstraint();
  constraint.OnUpdate = "CASCADE";
  auto [sql, values] = constraint.Build();
  EXPECT_EQ(sql, "CONSTRAINT ? FOREIGN KEY ? REFERENCES ?? ON UPDATE CASCADE");
  // One value stands for each mark, in order: constraint name, foreign-key columns, referenced
  // table, referenced columns. The column lists are nested Values even for a single column, so
  // that a composite key still fills one mark.
  EXPECT_EQ(values, (kiln::Values{clause::TableNamed("fk_members_company"),
                                  kiln::Values{clause::ColumnNamed("company_id")},
                                  clause::TableNamed("companies"), kiln::Values{clause::ColumnNamed("id")}}));
  EXPECT_EQ(constraint.GetName(), "fk_members_company");
  // OnDelete is set after OnUpdate yet comes first in the SQL, since Build fixes the order of the
  // two clauses.
  constraint.OnDelete = "SET NULL";
  EXPECT_EQ(constraint.Build().first, "CONSTRAINT ? FOREIGN KEY ? REFERENCES ?? ON DELETE SET NULL ON UPDATE CASCADE");
}

TEST(CopyableDataType, Cases) {
  struct Case {
    std::string_view type;
    bool copyable;
  };
  // The search is for whole phrases: "primarykey" lacks the space and stays copyable, and an empty
  // type contains neither phrase. Mixed case still matches, as "serial Primary Key" shows.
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
  // The general type is kept apart from the SQL type, so it is "int" even where the declared
  // bigint stays.
  EXPECT_EQ(gadget->FieldsByName.at("OwnerID")->KILNDataType, "int");
}
}  // namespace
}  // namespace kiln::schema
