// Relationships of the other kinds: polymorphic, many-to-many with its join table, and one
// inside an embedded record.
#include "kiln/schema/relationship.h"

#include <gtest/gtest.h>

#include <array>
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
using testsupport::Describe;

namespace fx {

using relationship_test::Member;

struct Toy {
  std::int64_t ID = 0;
  // The prefix "Owner" plus "ID" and "Type" gives the two column names that "polymorphic:Owner"
  // looks for. OwnerID holds the key of the owning row and OwnerType tells which kind of owner it
  // belongs to.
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
// Crate has no ID and marks no primary key. It is described under the name "Kennel", so the
// failure text for a missing owner key reads like those of the keyed model.
struct Crate {
  std::string Label;
  std::vector<Toy> Toys;
};
struct Rack {
  std::int64_t ID = 0;
  // A fixed-size array is neither a single record nor a vector of records, so no relationship kind
  // fits it.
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
    // The setting names the join table itself; its columns are derived from the two models.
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
    // Both sides of this relationship are User, so the two join columns cannot both be named after
    // the model.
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
    // The direct Author names AuthorID as its key, but that column comes from the embedded Stamp,
    // which is declared later. It resolves only because the fields of embedded records are in
    // place before relationships are worked out.
    static const Descriptor d = Model<Doc>("Doc")
                                    .Field("ID", &Doc::ID)
                                    .Field("Author", &Doc::Author, "foreignKey:AuthorID")
                                    .Field("Stamp", &Doc::Stamp, "embedded");
    return d;
  }
};

}  // namespace fx

TEST_F(RelationshipTest, UnsupportedKind) {
  auto [s, err] = Parse(fx::Rack::Describe());
  // The message names the element type Toy rather than the array that holds it.
  EXPECT_EQ(err.Message(), "unsupported data type Toy for Rack on field Toys");
}

TEST_F(RelationshipTest, PolymorphicHasMany) {
  std::shared_ptr<Schema> dog = MustParse(fx::Dog::Describe());
  std::shared_ptr<Relationship> rel = dog->Relationships.Relations.at("Toys");
  EXPECT_EQ(rel->Type, "has_many");
  ASSERT_NE(rel->Polymorphic, nullptr);
  EXPECT_EQ(rel->Polymorphic->PolymorphicType->Name, "OwnerType");
  EXPECT_EQ(rel->Polymorphic->PolymorphicID->Name, "OwnerID");
  EXPECT_EQ(rel->Polymorphic->Value, "dogs");
  // The type pair comes first and holds a fixed value instead of a key. Only the ID pair refers to
  // a field of Dog, which is why it alone is marked as own.
  EXPECT_EQ(Describe(rel->References),
            (std::vector<std::string>{"'dogs' -> Toy.OwnerType", "Dog.ID -> Toy.OwnerID (own)"}));
  EXPECT_TRUE(rel->FieldSchema->Relationships.Relations.empty());  // polymorphic: not filed in Toy
  // The fixed type value has no column in dogs to refer to, so the constraint covers only
  // owner_id.
  EXPECT_EQ(Describe(rel->ParseConstraint()), "fk_dogs_toys: toys (owner_id) -> dogs (id)");

  // The record carries key 7 and no toys; the conditions are built from the key alone.
  fx::Dog record{7, {}};
  auto conditions = rel->ToQueryConditions(platform::Context(), kiln::Value(ModelRef::Of(&record)));
  // Both conditions are needed. Owner 7 of another kind could also have toys, so the key filter
  // alone would mix the rows of different owners.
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
  // Spaces around a setting's value are trimmed, so " canine " becomes "canine". Without
  // polymorphicValue the owner's table name is used, here "kennels". The second case names both
  // columns one by one instead of by prefix. An owner key must be a single field, so "ID,ID" is
  // refused even though ID exists.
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
    // Both branches describe a model called "Kennel" with the same Toys member; they differ only
    // in whether the owner has a primary key.
    const Descriptor& kennel =
        c.with_key
            ? Keep(
                  Model<fx::Kennel>("Kennel").Field("ID", &fx::Kennel::ID).Field("Toys", &fx::Kennel::Toys, c.settings))
            : Keep(Model<fx::Crate>("Kennel")
                       .Field("Label", &fx::Crate::Label)
                       .Field("Toys", &fx::Crate::Toys, c.settings));
    auto [s, err] = Parse(kennel);
    // The start of the expected text decides how the case is checked, so a type value in the table
    // must not begin with "invalid".
    if (c.value_or_err.starts_with("invalid")) {
      EXPECT_EQ(err.Message(), c.value_or_err);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    // Parsing must have succeeded by now, since at(0) throws when no has-many relationship was
    // registered.
    EXPECT_EQ(s->Relationships.HasMany.at(0)->Polymorphic->Value, c.value_or_err);
  }
}

TEST_F(RelationshipTest, ManyToManyJoinTable) {
  std::shared_ptr<Schema> speaker = MustParse(fx::Speaker::Describe());
  std::shared_ptr<Relationship> rel = speaker->Relationships.Relations.at("Languages");
  EXPECT_EQ(rel->Type, "many_to_many");
  EXPECT_EQ(speaker->Relationships.Many2Many, std::vector<std::shared_ptr<Relationship>>{rel});
  ASSERT_NE(rel->JoinTable, nullptr);
  // The reference stays valid because rel shares ownership of the join schema until the test ends.
  const Schema& join = *rel->JoinTable;
  EXPECT_EQ(join.Name, "speaker_languages");
  EXPECT_EQ(join.Table, "speaker_languages");
  // The owner's column comes first, then the related one. Together they form the primary key, so
  // one speaker and language pair can be stored only once.
  EXPECT_EQ(join.DBNames, (std::vector<std::string>{"speaker_id", "language_id"}));
  EXPECT_EQ(testsupport::Names(join.PrimaryFields), (std::vector<std::string>{"SpeakerID", "LanguageID"}));
  EXPECT_FALSE(join.FieldsByName.at("SpeakerLanguages")->Readable);  // the owner member is ignored
  // Speaker.ID declares no SQL type, so the join column ends up with the general type "int".
  EXPECT_EQ(join.FieldsByName.at("SpeakerID")->DataType, "int");
  // The own mark tells the two sides apart: the pair so marked is filled from the speaker, the
  // other leads on to the language.
  EXPECT_EQ(Describe(rel->References), (std::vector<std::string>{"Speaker.ID -> speaker_languages.SpeakerID (own)",
                                                                 "Language.ID -> speaker_languages.LanguageID"}));
  // Only the owner side of the join table comes from this relationship's constraint.
  EXPECT_EQ(Describe(rel->ParseConstraint()), "fk_speakers_languages: speaker_languages (speaker_id) -> speakers (id)");
  // The join schema has a belongs_to relationship of its own for each side. The one to Language
  // supplies the foreign key that the constraint above leaves out.
  const auto& joins = join.Relationships.Relations;
  ASSERT_TRUE(joins.contains("Speaker") && joins.contains("Language"));
  EXPECT_EQ(joins.at("Language")->Type, "belongs_to");
  EXPECT_EQ(Describe(joins.at("Language")->References),
            std::vector<std::string>{"Language.ID -> speaker_languages.LanguageID"});
  EXPECT_EQ(Describe(joins.at("Language")->ParseConstraint()),
            "fk_speaker_languages_language: speaker_languages (language_id) -> languages (id)");

  fx::Speaker record{3, {}};
  auto conditions = rel->ToQueryConditions(platform::Context(), kiln::Value(ModelRef::Of(&record)));
  // The first condition ties the join table to languages, and the second limits it to the given
  // speakers.
  ASSERT_EQ(conditions.size(), 2u);
  const auto* eq = dynamic_cast<const clause::Eq*>(conditions[0].get());
  ASSERT_NE(eq, nullptr);
  EXPECT_EQ(eq->Column, kiln::Value(clause::ColumnNamed("language_id", "speaker_languages")));
  // The value is a column, not a literal, so this condition compares two tables row by row and
  // does not depend on the records passed in.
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
  // The owner keeps "user_id"; the other column takes its name from the singular of the field
  // Friends, giving "friend_id".
  EXPECT_EQ(rel->JoinTable->DBNames, (std::vector<std::string>{"user_id", "friend_id"}));
  EXPECT_EQ(Describe(rel->References),
            (std::vector<std::string>{"User.ID -> friendships.UserID (own)", "User.ID -> friendships.FriendID"}));
  const auto& joins = rel->JoinTable->Relationships.Relations;
  // The relationship to the other side is filed as "Friends", because "User" is already the entry
  // for the owner's side.
  ASSERT_TRUE(joins.contains("User") && joins.contains("Friends"));
  EXPECT_EQ(Describe(joins.at("Friends")->References), std::vector<std::string>{"User.ID -> friendships.FriendID"});
}

TEST_F(RelationshipTest, ManyToManyKeyThatDoesNotResolve) {
  // Language declares ID and Name only, so "references:Code" finds nothing. The failure names the
  // key itself, not the model and member.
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
  // The bind names give the path from Doc to the member, so they tell this Author apart from the
  // direct one.
  EXPECT_EQ(embedded->Field->BindNames, (std::vector<std::string>{"Stamp", "Author"}));
  EXPECT_EQ(embedded->Type, "belongs_to");
  // The embedded AuthorID became a field of Doc, so the reference names Doc rather than Stamp as
  // the holder of the key.
  EXPECT_EQ(Describe(embedded->References), std::vector<std::string>{"Member.ID -> Doc.AuthorID"});
  // The list by kind holds both relationships, although the embedded one is kept out of the
  // Relations map, where the shared name "Author" would clash.
  EXPECT_EQ(rels.BelongsTo.size(), 2u);
}

}  // namespace
}  // namespace kiln::schema
