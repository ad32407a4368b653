// Column reconciliation on a dry-run handle: a catalogue made up in the test, a migrator that
// notes the alter and constraint calls it is asked for, and the statements read from the trace.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiln/kiln.h"
#include "kiln/logger/logger.h"
#include "kiln/migrator/column_type.h"
#include "kiln/migrator/migrator.h"
#include "kiln/schema/descriptor.h"
#include "kiln/schema/field.h"
#include "kiln/schema/schema.h"
#include "kiln/statement.h"
#include "testing/capture.h"
#include "testing/dialect.h"
#include "platform/time.h"

namespace fixtures {

using kiln::schema::Descriptor;
using kiln::schema::Model;

// One column per decision the reconciliation makes.
struct Item {
  // The descriptor gives it no options, yet the last row of the alter cases relies on it being the
  // primary key.
  std::int64_t ID = 0;
  std::string Code;    // sized
  std::string Tag;     // a size only in the type text
  std::string Amount;  // precision and scale
  // The 12 stands both in the type text and in the precision option, so a catalogue precision of
  // 10 asks for an alter and one of 12 does not.
  double Price = 0;    // declared precision
  double Total = 0;    // a type the catalogue names by an alias
  std::string Name;
  // The plain column: nullable text with no options, so whatever default or unique flag the
  // catalogue reports for it is one the declaration lacks.
  std::string Note;
  std::string Status;
  bool Active = false;
  platform::Time Seen;
  double Ratio = 0;
  // Its default is the word Null, which has to count as no default whatever its letter case.
  std::string Legacy;
  std::string Body;
  std::string Email;
  // Declared unique like Email but left out of migrations, so a constraint or an added column for
  // it means that the exclusion was not honoured.
  std::string Skip;
  std::string Labels;  // an array type
  std::string Stamp;   // a type whose name another type's name begins
  std::string Shout;   // a type written in capitals
  double Rate = 0;     // a declared precision that only the default's text holds
  // Built on the first call and shared afterwards. The tests mostly use the lower-case column
  // names, such as "code" for Code, and the statements name the table "items".
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Item>("Item")
                                    .Field("ID", &Item::ID)
                                    .Field("Code", &Item::Code, "type:varchar(64);size:64")
                                    .Field("Tag", &Item::Tag, "type:varchar(64)")
                                    .Field("Amount", &Item::Amount, "type:decimal(10,2)")
                                    .Field("Price", &Item::Price, "type:decimal(12,2);precision:12")
                                    .Field("Total", &Item::Total, "type:decimal")
                                    .Field("Name", &Item::Name, "not null")
                                    .Field("Note", &Item::Note)
                                    .Field("Status", &Item::Status, "default:'new'")
                                    .Field("Active", &Item::Active, "default:true")
                                    .Field("Seen", &Item::Seen, "default:now()")
                                    .Field("Ratio", &Item::Ratio, "default:0")
                                    .Field("Legacy", &Item::Legacy, "default:Null")
                                    .Field("Body", &Item::Body, "comment:the body")
                                    .Field("Email", &Item::Email, "unique")
                                    .Field("Skip", &Item::Skip, "unique;-:migration")
                                    .Field("Labels", &Item::Labels, "type:text[]")
                                    .Field("Stamp", &Item::Stamp, "type:timestamptz")
                                    .Field("Shout", &Item::Shout, "type:VARCHAR(32)")
                                    .Field("Rate", &Item::Rate, "precision:5;default:round(5)");
    return d;
  }
};

}  // namespace fixtures

namespace {

using kiln::Value;
using kiln::migrator::ColumnType;
using kiln::schema::ModelRef;
using S = std::vector<std::string>;

// What the made-up catalogue holds, and the calls the migrator was asked for.
struct Catalogue {
  // Read only through ColumnTypes, so it matters to AutoMigrate alone. Tests that call
  // MigrateColumn directly hand over their own column and leave this empty.
  std::vector<std::shared_ptr<kiln::ColumnType>> columns;
  // One entry per call in the order made, such as "alter code" or "create uni_items_email". Tests
  // that loop over cases clear it before each one.
  S calls;
};

// Reads columns from the catalogue, knows "numeric" as "decimal", and notes each alter and
// constraint call before running the generic one.
class Recording final : public kiln::migrator::Migrator {
 public:
  // The catalogue is shared with the fixture because the dialect makes a new migrator at each
  // request; notes kept in the migrator itself would be lost with it.
  Recording(kiln::migrator::Config config, std::shared_ptr<Catalogue> catalogue)
      : kiln::migrator::Migrator(std::move(config)), catalogue_(std::move(catalogue)) {}
  // Answered without the base's query, which sends AutoMigrate down the path for an existing
  // table.
  bool HasTable(const Value&) override { return true; }
  // Since the answer is yes for each name, a noted create of a unique constraint cannot come from
  // the constraint being reported absent.
  bool HasConstraint(const Value&, std::string_view) override { return true; }
  bool HasIndex(const Value&, std::string_view) override { return true; }
  std::pair<std::vector<std::shared_ptr<kiln::ColumnType>>, kiln::Error> ColumnTypes(const Value&) override {
    return {catalogue_->columns, kiln::Error()};
  }
  // Works in one direction: the catalogue's "numeric" leads to the declared "decimal", while
  // asking for "decimal" gives nothing. The comparison therefore has to ask with the catalogue's
  // name.
  std::vector<std::string> GetTypeAliases(std::string_view name) override {
    if (name == "numeric") return {"decimal"};
    return {};
  }
  // The note is made before the base runs, so a call that ends in an error is recorded too. The
  // base call is still needed, as it writes the statement the trace is checked for.
  kiln::Error AlterColumn(const Value& model, std::string_view name) override {
    catalogue_->calls.push_back("alter " + std::string(name));
    return kiln::migrator::Migrator::AlterColumn(model, name);
  }
  kiln::Error CreateConstraint(const Value& model, std::string_view name) override {
    catalogue_->calls.push_back("create " + std::string(name));
    return kiln::migrator::Migrator::CreateConstraint(model, name);
  }
  // For uni_items_note the model declares no constraint, so the base finds none and drops the name
  // exactly as it was given.
  kiln::Error DropConstraint(const Value& model, std::string_view name) override {
    catalogue_->calls.push_back("drop " + std::string(name));
    return kiln::migrator::Migrator::DropConstraint(model, name);
  }

 private:
  std::shared_ptr<Catalogue> catalogue_;
};

// Migrator() hands out a shared pointer to this object, so the dialect has to be owned by a
// shared_ptr already, as it is through make_shared in SetUp.
class RecordingDialect final : public kiln::testing::TestDialect,
                               public std::enable_shared_from_this<RecordingDialect> {
 public:
  explicit RecordingDialect(std::shared_ptr<Catalogue> catalogue) : catalogue_(std::move(catalogue)) {}
  // Only the general kinds are translated. A type written in a field's options, such as
  // varchar(64), matches no branch and comes back unchanged, with its numbers and letter case.
  std::string DataTypeOf(const kiln::schema::Field& field) override {
    if (field.DataType == "string") return "text";
    if (field.DataType == "int") return "bigint";
    if (field.DataType == "float") return "double precision";
    if (field.DataType == "bool") return "boolean";
    if (field.DataType == "time") return "timestamptz";
    return field.DataType;
  }
  std::shared_ptr<kiln::Migrator> Migrator(std::shared_ptr<kiln::DB> db) override {
    return std::make_shared<Recording>(kiln::migrator::Config{true, std::move(db), shared_from_this()}, catalogue_);
  }

 private:
  std::shared_ptr<Catalogue> catalogue_;
};

// A catalogue column named `name` of type `type`; nothing else is known about it.
std::shared_ptr<ColumnType> column(std::string name, std::string type) {
  // Members left unset mean different things to the cases below: an unset unique flag asks for
  // nothing, but an unset default on "status" counts as a missing default and asks for an alter.
  auto c = std::make_shared<ColumnType>();
  c->NameValue = std::move(name);
  c->DataTypeValue = std::move(type);
  return c;
}

// The catalogue, the trace and the handle are members, and gtest builds a new fixture for each
// test, so each test starts with no notes and no traced statements.
class ColumnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = std::make_shared<kiln::Config>();
    // No database stands behind the handle; statements are written and traced but not run, which
    // is also why the ping is turned off.
    config->DryRun = true;
    config->DisableAutomaticPing = true;
    kiln::logger::Config log;
    // The statement checks read what this logger passes to trace_, so the level has to let
    // ordinary statements through, not just errors.
    log.LogLevel = kiln::logger::LogLevel::Info;
    config->Logger = kiln::logger::New(trace_, log);
    auto [db, err] = kiln::Open(std::make_shared<RecordingDialect>(catalogue_), {config});
    // A fatal failure here keeps gtest from running the test body, which would otherwise use an
    // empty db_.
    ASSERT_FALSE(err) << err.Message();
    db_ = db;
  }
  // MigrateColumn of the field whose column is `name`, against `c`.
  kiln::Error Migrate(const std::string& name, const ColumnType& c) {
    // The statement serves only to parse the model and reach its schema. It borrows db_ and is
    // gone when the helper returns.
    kiln::Statement stmt;
    stmt.DB = db_.get();
    EXPECT_FALSE(stmt.Parse(item_));
    std::shared_ptr<kiln::schema::Field> field = stmt.Schema->LookUpField(name);
    EXPECT_NE(field, nullptr) << name;
    // Goes straight to one column's reconciliation, past AutoMigrate and ColumnTypes, so what is
    // compared is exactly `c` and not the shared catalogue.
    return db_->Migrator()->MigrateColumn(item_, *field, c);
  }

  std::shared_ptr<Catalogue> catalogue_ = std::make_shared<Catalogue>();
  std::shared_ptr<kiln::testing::TraceCapture> trace_ = std::make_shared<kiln::testing::TraceCapture>();
  std::shared_ptr<kiln::DB> db_;
  Value item_ = Value(ModelRef::New<fixtures::Item>());
};

// Each row sets one catalogue column against the declaration in Item. Type names are compared as
// whole names: "timestamp" against timestamptz is a change, while "double" against double
// precision is not. Sizes are compared on their own, so varchar with length 32 against varchar(64)
// alters although the names agree. Defaults are compared by kind: "t" equals true for a bool, but
// "0.0" differs from 0 for a number.
TEST_F(ColumnsTest, MigrateColumnAltersOnlyWhatChanged) {
  struct Case {
    const char* name;
    const char* column;
    const char* type;                 // the catalogue's type name
    // A plain function pointer, which the lambdas in the table convert to because they capture
    // nothing.
    void (*fill)(ColumnType&);        // what else the catalogue knows
    bool alter;
  };
  auto nothing = [](ColumnType&) {};
  const Case cases[] = {
      {"declared size equals the length", "code", "varchar", [](ColumnType& c) { c.LengthValue = 64; }, false},
      {"declared and catalogue sizes differ", "code", "varchar", [](ColumnType& c) { c.LengthValue = 32; }, true},
      {"the one number of the type equals the length", "tag", "varchar", [](ColumnType& c) { c.LengthValue = 64; },
       false},
      {"the one number of the type differs", "tag", "varchar", [](ColumnType& c) { c.LengthValue = 32; }, true},
      {"a type with two numbers never alters on length", "amount", "decimal",
       [](ColumnType& c) {
         // Matches neither 10 nor 2. With two numbers in decimal(10,2) neither can be read as a
         // length, so this difference must be ignored.
         c.LengthValue = 7;
         // Precision and scale agree with the declaration, which leaves the length as the only
         // mismatch in the row.
         c.DecimalSizeValue = 10;
         c.ScaleValue = 2;
       },
       false},
      {"declared precision stands in the type", "price", "decimal", [](ColumnType& c) { c.DecimalSizeValue = 10; },
       true},
      {"declared precision equals the catalogue's", "price", "decimal",
       [](ColumnType& c) { c.DecimalSizeValue = 12; }, false},
      {"an alias is the same type", "total", "numeric", nothing, false},
      {"another type", "total", "integer", nothing, true},
      {"the array type itself", "labels", "text[]", nothing, false},
      {"the element type of a declared array", "labels", "text", nothing, true},
      {"a type whose name begins the declared one", "stamp", "timestamp", nothing, true},
      {"the declared type", "stamp", "timestamptz", nothing, false},
      {"an unknown catalogue type", "note", "", nothing, false},
      {"letter case of either type", "shout", "Varchar", [](ColumnType& c) { c.LengthValue = 32; }, false},
      {"letter case kept, length differs", "shout", "VARCHAR", [](ColumnType& c) { c.LengthValue = 16; }, true},
      // The precision is looked for in the type alone, not in the default after it.
      {"precision only in the default", "rate", "double",
       [](ColumnType& c) {
         // The declared precision is 5 and the catalogue says 3, but the type text, double
         // precision, contains no 5, so altering to it would not change the precision.
         c.DecimalSizeValue = 3;
         // Equal to the declared default, so the default gives no reason to alter. Its 5 is the
         // bait: a search through the full column text would find it and alter.
         c.DefaultValueValue = "round(5)";
       },
       false},
      {"nullable column, not null field", "name", "text", [](ColumnType& c) { c.NullableValue = true; }, true},
      {"not null column, nullable field", "note", "text", [](ColumnType& c) { c.NullableValue = false; }, false},
      {"default added to the declaration", "status", "text", nothing, true},
      {"default removed from the declaration", "note", "text", [](ColumnType& c) { c.DefaultValueValue = "x"; },
       true},
      {"equal text defaults", "status", "text", [](ColumnType& c) { c.DefaultValueValue = "new"; }, false},
      {"equal defaults keep a type change", "status", "integer", [](ColumnType& c) { c.DefaultValueValue = "new"; },
       true},
      {"bool true against t", "active", "boolean", [](ColumnType& c) { c.DefaultValueValue = "t"; }, false},
      {"bool true against false", "active", "boolean", [](ColumnType& c) { c.DefaultValueValue = "false"; }, true},
      {"time call against its name in capitals", "seen", "timestamptz",
       [](ColumnType& c) { c.DefaultValueValue = "NOW"; }, false},
      {"number defaults compare as text", "ratio", "double precision",
       [](ColumnType& c) { c.DefaultValueValue = "0.0"; }, true},
      {"declared NULL in any case is no default", "legacy", "text", nothing, false},
      {"comment differs", "body", "text", [](ColumnType& c) { c.CommentValue = "old"; }, true},
      {"comment equal", "body", "text", [](ColumnType& c) { c.CommentValue = "the body"; }, false},
      {"primary key is left as it is", "id", "integer",
       [](ColumnType& c) {
         // Nullability, default and comment all differ here, and so does the type, integer against
         // bigint. On another column these would ask for an alter; on the key none of them may.
         c.NullableValue = true;
         c.DefaultValueValue = "1";
         c.CommentValue = "key";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The notes and the trace are checked per row, so what the row before left behind has to go
    // first.
    catalogue_->calls.clear();
    trace_->traced.clear();
    std::shared_ptr<ColumnType> catalogued = column(c.column, c.type);
    c.fill(*catalogued);
    kiln::Error err = Migrate(c.column, *catalogued);
    EXPECT_FALSE(err) << err.Message();
    // The whole list is compared, so a create or drop call would fail the row as well. None is
    // due, since no row fills in the unique flag.
    EXPECT_EQ(catalogue_->calls, c.alter ? S{"alter " + std::string(c.column)} : S{});
    // Counts statements as well as calls: several differences in one column still give a single
    // alter, and an alter that was asked for has to reach the trace.
    EXPECT_EQ(trace_->traced.size(), c.alter ? 1u : 0u);
  }
}

TEST_F(ColumnsTest, AlterAndAddWriteTheFullType) {
  // The type already agrees, so nullability alone triggers the alter. The statement repeats the
  // type all the same, because it carries the full column text.
  std::shared_ptr<ColumnType> nullable = column("name", "text");
  nullable->NullableValue = true;
  ASSERT_FALSE(Migrate("name", *nullable));
  // Looked up by the field name "Status", while the statement is expected to use the column name
  // "status".
  ASSERT_FALSE(db_->Migrator()->AddColumn(item_, "Status"));
  ASSERT_FALSE(db_->Migrator()->AddColumn(item_, "skip"));  // ignored by migrations: nothing is sent
  // Compares the entire trace in order, which also shows that the call for "skip" added nothing
  // between or after these two.
  EXPECT_EQ(trace_->Statements(), (S{"ALTER TABLE \"items\" ALTER COLUMN \"name\" TYPE text NOT NULL",
                                      "ALTER TABLE \"items\" ADD \"status\" text DEFAULT 'new'"}));
}

// A constraint is created when the field is unique and the catalogue says it is not, and dropped
// in the opposite case. Agreement, or no knowledge at all, leaves it alone.
TEST_F(ColumnsTest, UniqueFollowsTheFieldWhenTheCatalogueKnowsIt) {
  struct Case {
    const char* column;
    // Three states are needed: an empty value means the catalogue cannot tell, which must not be
    // read as false, or email would get a constraint it may already have.
    std::optional<bool> unique;  // the catalogue's view
    S want;
  };
  const Case cases[] = {
      {"email", false, {"create uni_items_email"}},
      {"note", true, {"drop uni_items_note"}},
      {"email", true, {}},
      {"note", false, {}},
      {"email", std::nullopt, {}},
      {"skip", false, {}},  // ignored by migrations
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + (c.unique ? (*c.unique ? " unique" : " not unique") : " unknown"));
    catalogue_->calls.clear();
    // "text" is what the dialect gives for these string fields, so no alter call gets mixed in
    // with the constraint calls.
    std::shared_ptr<ColumnType> catalogued = column(c.column, "text");
    catalogued->UniqueValue = c.unique;
    kiln::Error err = Migrate(c.column, *catalogued);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(catalogue_->calls, c.want);
  }
}

TEST_F(ColumnsTest, AddedUniqueColumnGetsItsConstraintInTheSameRun) {
  // Every column is there but email and the ignored skip.
  for (const char* name : {"id", "code", "tag", "amount", "price", "total", "name", "note", "status", "active",
                           "seen", "ratio", "legacy", "body", "labels", "stamp", "shout", "rate"}) {
    // The unique flag stays unset, so none of the listed columns asks for a constraint. Several,
    // such as id and price, are not text and may bring alters into the trace, hence the search
    // below instead of fixed positions.
    catalogue_->columns.push_back(column(name, "text"));
  }
  kiln::Error err = db_->AutoMigrate({item_});
  ASSERT_FALSE(err) << err.Message();
  const S statements = trace_->Statements();
  auto at = std::find(statements.begin(), statements.end(), "ALTER TABLE \"items\" ADD \"email\" text");
  ASSERT_NE(at, statements.end());
  // The next element is read just below, so it has to exist; being right after the add also means
  // the constraint is not put off to a later run.
  ASSERT_NE(at + 1, statements.end());
  EXPECT_EQ(*(at + 1), "ALTER TABLE \"items\" ADD CONSTRAINT \"uni_items_email\" UNIQUE (\"email\")");
  // Exactly one create: neither the step that adds the column nor a later pass over the
  // constraints may repeat it.
  EXPECT_EQ(std::count(catalogue_->calls.begin(), catalogue_->calls.end(), "create uni_items_email"), 1);
  // The quotes limit the match to the column's own name, and going through all statements covers
  // adding, altering and constraining it.
  for (const std::string& sql : statements) EXPECT_EQ(sql.find("\"skip\""), std::string::npos) << sql;
}

// AddColumn tells a model without a schema from an unknown field, while AlterColumn reports both
// as a failed field lookup.
TEST_F(ColumnsTest, LookupErrorsNameWhatWasAsked) {
  EXPECT_EQ(db_->Migrator()->AddColumn(Value("plain"), "x").Message(), "failed to get schema");
  EXPECT_EQ(db_->Migrator()->AddColumn(item_, "nope").Message(), "failed to look up field with name: nope");
  EXPECT_EQ(db_->Migrator()->AlterColumn(item_, "nope").Message(), "failed to look up field with name: nope");
  EXPECT_EQ(db_->Migrator()->AlterColumn(Value("plain"), "x").Message(), "failed to look up field with name: x");
  EXPECT_EQ(db_->AutoMigrate({Value("plain")}).Message(), "failed to get schema");  // an existing table
  // Each error has to arise before any SQL is sent, so that a bad name leaves the table untouched.
  EXPECT_TRUE(trace_->traced.empty());
}

}  // namespace
