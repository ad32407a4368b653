/*
 * Checks how index, unique and check settings on a model's fields become index and constraint
 * definitions. The tests declare the same five-member model with different settings through the
 * fixture's user helper, parse it and compare the result. Index maps are flattened to short
 * strings first, so that name, class, field order and priority are compared at once. Separate
 * tests cover the kept parse with its copies and repeated errors, and the SQL that constraints
 * build.
 */
#include "kiln/schema/index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kiln/clause/clause.h"
#include "kiln/schema/schema.h"
#include "testing/schema_fixture.h"

namespace kiln::schema {
namespace {


// Declared at run time as a "User" (table "users") with the settings under test.
struct Row {
  std::int64_t ID = 0;
  std::string A;
  std::string B;
  std::string C;
  std::int64_t Age = 0;
};

// "name [CLASS] | Field:priority ...".
std::string describeIndex(const Index& index) {
  // The class is left out when empty, so a plain two-field index reads "idx_ab | B:1 A:2" and a
  // unique one "idx_name UNIQUE | A:10".
  std::string out = index.Name + (index.Class.empty() ? "" : " " + index.Class) + " |";
  for (const IndexOption& option : index.Fields)
    out += " " + option.Field->Name + ":" + std::to_string(option.priority);
  return out;
}

// The result follows the map's key order, not the order of declaration, so expected lists must be
// sorted by index name. It also checks that each key equals the name stored in its index.
std::vector<std::string> describeIndexes(const std::map<std::string, Index>& indexes) {
  std::vector<std::string> out;
  for (const auto& [name, index] : indexes) {
    EXPECT_EQ(name, index.Name);
    out.push_back(describeIndex(index));
  }
  return out;
}

class IndexTest : public testsupport::SchemaTest {
 protected:
  // Each argument is the settings text of one member, and an empty one leaves that member without
  // settings. The fields are declared as ID, A, B, C, Age; that order breaks priority ties and
  // decides which fields come before a failure.
  std::shared_ptr<Schema> user(const std::string& a, const std::string& b = "", const std::string& c = "",
                               const std::string& age = "") {
    return MustParse(Keep(Model<Row>("User")
                              .Field("ID", &Row::ID)
                              .Field("A", &Row::A, a)
                              .Field("B", &Row::B, b)
                              .Field("C", &Row::C, c)
                              .Field("Age", &Row::Age, age)));
  }
};

TEST_F(IndexTest, ParseIndexes) {
  // a, b and c are the settings of the members with those letters. An empty err means the schema
  // must carry no error after the parse.
  struct Case {
    std::string a, b, c;
    std::vector<std::string> want;
    std::string err;
  };
  const Case cases[] = {
      {"index", "", "", {"idx_users_a | A:10"}, ""},
      {"index:idx_name,unique", "", "", {"idx_name UNIQUE | A:10"}, ""},
      {"uniqueIndex", "", "", {"idx_users_a UNIQUE | A:10"}, ""},
      {"index:idx_ab,priority:2", "index:idx_ab,priority:1", "", {"idx_ab | B:1 A:2"}, ""},
      {"index:,composite:pair", "index:,composite:pair", "", {"idx_users_pair | A:10 B:10"}, ""},
      // Equal priorities keep declaration order; an unparsable priority counts as 10.
      {"index:idx_abc,priority:x",
       "index:idx_abc,priority:10",
       "index:idx_abc,priority:5",
       {"idx_abc | C:5 A:10 B:10"},
       ""},
      {"index:idx_x,class:FULLTEXT;index:idx_y", "", "", {"idx_x FULLTEXT | A:10", "idx_y | A:10"}, ""},
      {"index:", "index", "", {"idx_users_b | B:10"}, ""},  // an empty value declares nothing
      {"uniqueIndex:idx_u", "uniqueIndex:idx_u", "", {"idx_u UNIQUE | A:10 B:10"}, ""},
      // A failure keeps what earlier fields gave and looks at no later field.
      {"index", "index:,composite", "index", {"idx_users_a | A:10"}, "The composite tag of User.B cannot be empty"},
      {"index:,composite:", "", "", {}, "The composite tag of User.A cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b + " / " + c.c);
    std::shared_ptr<Schema> s = user(c.a, c.b, c.c);
    // This call has to come before the check of err, because parsing the indexes is what records
    // the composite error on the schema.
    EXPECT_EQ(describeIndexes(s->ParseIndexes()), c.want);
    EXPECT_EQ(s->err.Message(), c.err);
  }
}

TEST_F(IndexTest, OptionsAreReadVerbatim) {
  // All three fields name idx_e, so their options meet in one index. A gives no type, B gives
  // btree and C gives hash, which leaves btree. The mixed-case option keys show that case does not
  // matter there.
  std::shared_ptr<Schema> s =
      user("index:idx_e,EXPRESSION:lower(email),Sort:desc,collate:C,length:12", "index:idx_e,type:btree,where:b > 0",
           "index:idx_e,type:hash,comment:note,option:CONCURRENTLY,length:abc");
  std::map<std::string, Index> indexes = s->ParseIndexes();
  ASSERT_TRUE(indexes.contains("idx_e"));
  const Index& index = indexes.at("idx_e");
  EXPECT_EQ(index.Type, "btree");  // the first non-empty value is kept
  EXPECT_EQ(index.Where, "b > 0");
  EXPECT_EQ(index.Comment, "note");
  EXPECT_EQ(index.Option, "CONCURRENTLY");
  // This must be an assertion that stops the test, since the lines below index into the vector.
  ASSERT_EQ(index.Fields.size(), 3u);
  const IndexOption& a = index.Fields[0];
  EXPECT_EQ(a.Expression, "lower(email)");
  EXPECT_EQ(a.Sort, "desc");
  EXPECT_EQ(a.Collate, "C");
  EXPECT_EQ(a.Length, 12);
  // "abc" is not a number, so the length of C falls back to 0. C is last because all three
  // priorities are equal.
  EXPECT_EQ(index.Fields[2].Length, 0);
}

TEST_F(IndexTest, SingleFieldUniqueIndexIsNamedOnTheField) {
  std::shared_ptr<Schema> s = user("uniqueIndex", "uniqueIndex:idx_pair", "uniqueIndex:idx_pair");
  // Called only for its side effect: UniqueIndex on a field is filled in while the indexes are
  // parsed.
  s->ParseIndexes();
  EXPECT_EQ(s->FieldsByName.at("A")->UniqueIndex, "idx_users_a");
  EXPECT_EQ(s->FieldsByName.at("B")->UniqueIndex, "");  // two fields: not a single-column unique index
}

TEST_F(IndexTest, LookIndexByNameOrField) {
  std::shared_ptr<Schema> s = user("index:idx_ab", "index:idx_ab");
  // The index name and the name of either member must all lead to the same index, whether or not
  // the member comes first in it.
  for (std::string_view name : {"idx_ab", "A", "B"}) {
    SCOPED_TRACE(name);
    std::shared_ptr<Index> index = s->LookIndex(name);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->Name, "idx_ab");
  }
  EXPECT_EQ(s->LookIndex("C"), nullptr);
}

// The kept parse is shared: what a caller does to its copy never reaches later callers, and a
// failed parse is not kept, so every call reports its error again.
TEST_F(IndexTest, KeptIndexesAreCopiedOutAndFailuresRepeat) {
  std::shared_ptr<Schema> s = user("index:idx_ab", "index:idx_ab");
  // Both changes are made to copies, one returned by LookIndex and one by ParseIndexes, so the
  // parse below must still show the name and both fields.
  s->LookIndex("idx_ab")->Fields.clear();
  s->ParseIndexes().at("idx_ab").Name = "changed";
  EXPECT_EQ(describeIndexes(s->ParseIndexes()), std::vector<std::string>{"idx_ab | A:10 B:10"});
  // Compares the pointers, not the contents: a successful parse is done once and the same map is
  // handed out again.
  EXPECT_EQ(s->Indexes(), s->Indexes());

  std::shared_ptr<Schema> failing = user("index:,composite");
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    // Clearing the error before each call proves that the message comes from this call and was not
    // left over from the one before.
    failing->err = platform::Error();
    EXPECT_TRUE(failing->ParseIndexes().empty());
    EXPECT_EQ(failing->err.Message(), "The composite tag of User.A cannot be empty");
  }
}

TEST_F(IndexTest, UniqueConstraints) {
  // "unique:false" on B declares nothing, which leaves two constraints. C is renamed to the column
  // email, and its constraint is named after that column, not after the member.
  std::shared_ptr<Schema> s = user("unique", "unique:false", "column:email;unique");
  std::map<std::string, UniqueConstraint> uniques = s->ParseUniqueConstraints();
  ASSERT_EQ(uniques.size(), 2u);
  ASSERT_TRUE(uniques.contains("uni_users_email"));
  EXPECT_TRUE(uniques.contains("uni_users_a"));
  const UniqueConstraint& email = uniques.at("uni_users_email");
  EXPECT_EQ(email.GetName(), "uni_users_email");
  auto [sql, values] = email.Build();
  EXPECT_EQ(sql, "CONSTRAINT ? UNIQUE (?)");
  // Both placeholders are filled with column references, the constraint's name first and the
  // column second.
  EXPECT_EQ(values, (kiln::Values{clause::ColumnNamed("uni_users_email"), clause::ColumnNamed("email")}));
}

TEST_F(IndexTest, CheckConstraintNames) {
  struct Case {
    std::string settings;
    std::string name;
    std::string condition;
  };
  // The text before the first comma is taken as the constraint's name only if it looks like a
  // plain name; letters, underscores, hyphens and digits occur here. Later commas belong to the
  // condition, so "age > 18,age < 99" stays whole. An empty name part is dropped together with its
  // comma and the name is generated.
  const Case cases[] = {
      {"check:age > 18", "chk_users_age", "age > 18"},
      {"check:age_checker,age > 18", "age_checker", "age > 18"},
      {"check:age-check_2,age > 18,age < 99", "age-check_2", "age > 18,age < 99"},
      {"check:,a > 1, b < 2", "chk_users_age", "a > 1, b < 2"},
      {"check:a > 1, b < 2", "chk_users_age", "a > 1, b < 2"},  // not a plain name: the whole text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    std::shared_ptr<Schema> s = user("", "", "", c.settings);
    std::map<std::string, CheckConstraint> checks = s->ParseCheckConstraints();
    // Without exactly one entry, the begin() below could point at nothing.
    ASSERT_EQ(checks.size(), 1u);
    const CheckConstraint& check = checks.begin()->second;
    EXPECT_EQ(checks.begin()->first, c.name);
    EXPECT_EQ(check.GetName(), c.name);
    EXPECT_EQ(check.Constraint, c.condition);
    EXPECT_EQ(check.Field->Name, "Age");
  }
}

TEST_F(IndexTest, CheckConstraintBuild) {
  std::shared_ptr<Schema> s = user("", "", "", "check:age > 18");
  auto [sql, values] = s->ParseCheckConstraints().at("chk_users_age").Build();
  EXPECT_EQ(sql, "CONSTRAINT ? CHECK (?)");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], kiln::Value(clause::ColumnNamed("chk_users_age")));
  // The condition travels as a raw SQL expression with no bound variables, unlike the name, which
  // is passed as a column.
  const auto* condition = values[1].Capability<clause::Expr>();
  ASSERT_NE(condition, nullptr);
  EXPECT_EQ(condition->SQL, "age > 18");
  EXPECT_TRUE(condition->Vars.empty());
}

}  // namespace
}  // namespace kiln::schema
