// The generic migrator's text and ordering, on a dry-run handle of a text-only dialect: nothing
// reaches a database, and every statement is read back from the trace.

#include "kiln/migrator/migrator.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiln/callbacks/callbacks.h"
#include "kiln/kiln.h"
#include "kiln/logger/logger.h"
#include "kiln/schema/descriptor.h"
#include "kiln/schema/field.h"
#include "kiln/schema/index.h"
#include "kiln/schema/schema.h"
#include "kiln/statement.h"
#include "platform/fmt.h"
#include "testing/capture.h"

namespace fixtures {

using kiln::schema::Descriptor;
using kiln::schema::Model;

// Every column ignored, no key: the table has nothing inside its parentheses.
struct Ignored {
  std::string Name;
  std::string Note;
  static constexpr std::string_view TableName() { return "ignored"; }
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Ignored>("Ignored")
                                    .Field("Name", &Ignored::Name, "-:migration")
                                    .Field("Note", &Ignored::Note, "-:migration");
    return d;
  }
};

// A key type that dictates its own column type, primary key included.
struct SerialKey {
  std::int64_t N = 0;
  std::pair<kiln::Value, platform::Error> Value() const { return {N, platform::Error()}; }
  platform::Error Scan(const kiln::Value&) { return platform::Error(); }
  // The text already holds "Primary Key", so the expected CREATE TABLE for Hooked has no PRIMARY
  // KEY clause of its own; a second one would declare the key twice.
  std::string KilnDBDataType(kiln::DB&, const kiln::schema::Field&) const { return "bigserial Primary Key"; }
};
struct Hooked {
  SerialKey ID;
  std::string Name;
  static constexpr std::string_view TableName() { return "hooked"; }
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Hooked>("Hooked").Field("ID", &Hooked::ID).Field("Name", &Hooked::Name);
    return d;
  }
};

// A composite key, every kind of default, a unique and a check column, two indexes.
struct Gadget {
  std::string Code;
  std::int64_t Serial = 0;
  std::string Label;
  std::string Stamp;
  std::string Note;
  std::string Memo;
  std::string Sku;
  std::int64_t Qty = 0;
  std::string Title;
  std::string Slug;
  static const Descriptor& Describe() {
    // Of the four default tags only 'plain' and now() lead to a DEFAULT clause; "(-)" and the
    // empty one leave the column without any. The length of 10 on Slug does not show up in the
    // expected index either, because its expression takes the place of the column and its length.
    static const Descriptor d =
        Model<Gadget>("Gadget")
            .Field("Code", &Gadget::Code, "primaryKey")
            .Field("Serial", &Gadget::Serial, "primaryKey")
            .Field("Label", &Gadget::Label, "not null;default:'plain'")
            .Field("Stamp", &Gadget::Stamp, "default:now()")
            .Field("Note", &Gadget::Note, "default:(-)")
            .Field("Memo", &Gadget::Memo, "default:")
            .Field("Sku", &Gadget::Sku, "unique")
            .Field("Qty", &Gadget::Qty, "check:qty > 0")
            .Field("Title", &Gadget::Title, "index:idx_title,class:FULLTEXT,comment:hello,option:WITH PARSER ngram")
            .Field("Slug", &Gadget::Slug, "index:idx_slug,expression:lower(slug),length:10,collate:C,sort:desc");
    return d;
  }
};

// Team has many members; an account belongs to a team and checks its key under the foreign key's name.
struct Member {
  std::int64_t ID = 0;
  std::int64_t TeamID = 0;
  static const Descriptor& Describe() {
    // Nothing here points to Team: the foreign key on team_id comes from the Members field that
    // Team declares.
    static const Descriptor d =
        Model<Member>("Member").Field("ID", &Member::ID).Field("TeamID", &Member::TeamID);
    return d;
  }
};
struct Team {
  std::int64_t ID = 0;
  std::string Name;
  std::vector<fixtures::Member> Members;
  static const Descriptor& Describe() {
    // The has-many relation is declared on this side, yet its key fk_teams_members has to appear
    // in the statements for the members table.
    static const Descriptor d = Model<Team>("Team")
                                    .Field("ID", &Team::ID)
                                    .Field("Name", &Team::Name)
                                    .Field("Members", &Team::Members);
    return d;
  }
};
struct Account {
  std::int64_t ID = 0;
  std::string Code;
  std::string Handle;
  std::int64_t TeamID = 0;
  std::optional<fixtures::Team> Team;
  static const Descriptor& Describe() {
    // The check on TeamID is deliberately given the name fk_accounts_team, the same name that the
    // foreign key of the Team field gets. ConstraintNamesResolveInGuessOrder uses this clash to
    // see which of the two a name lookup finds first.
    static const Descriptor d = Model<Account>("Account")
                                    .Field("ID", &Account::ID)
                                    .Field("Code", &Account::Code, "check:code <> ''")
                                    .Field("Handle", &Account::Handle, "unique")
                                    .Field("TeamID", &Account::TeamID, "check:fk_accounts_team,team_id > 0")
                                    .Field("Team", &Account::Team);
    return d;
  }
};

// Two models that reference each other, and one that references itself.
struct Beta;
struct Alpha {
  std::int64_t ID = 0;
  std::int64_t BetaID = 0;
  std::shared_ptr<fixtures::Beta> Beta;
  static const Descriptor& Describe();
};
struct Beta {
  std::int64_t ID = 0;
  std::int64_t AlphaID = 0;
  std::shared_ptr<fixtures::Alpha> Alpha;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Beta>("Beta")
                                    .Field("ID", &Beta::ID)
                                    .Field("AlphaID", &Beta::AlphaID)
                                    .Field("Alpha", &Beta::Alpha, "belongsTo");
    return d;
  }
};
// Defined after Beta, so that both types are complete when this descriptor is built; inside Alpha,
// Beta is only declared.
const Descriptor& Alpha::Describe() {
  static const Descriptor d = Model<Alpha>("Alpha")
                                  .Field("ID", &Alpha::ID)
                                  .Field("BetaID", &Alpha::BetaID)
                                  .Field("Beta", &Alpha::Beta, "belongsTo");
  return d;
}
struct Node {
  std::int64_t ID = 0;
  // Optional, so that a node can be without a parent and a chain of references can end.
  std::optional<std::int64_t> ParentID;
  std::shared_ptr<Node> Parent;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Node>("Node")
                                    .Field("ID", &Node::ID)
                                    .Field("ParentID", &Node::ParentID)
                                    .Field("Parent", &Node::Parent);
    return d;
  }
};

// Question marks in the texts an index and a foreign key are declared with, ahead of a unique and a
// check constraint whose names and expression would take the place of a placeholder.
struct Pin {
  std::int64_t ID = 0;
  std::optional<std::int64_t> ParentID;
  std::shared_ptr<Pin> Parent;
  std::string Tag;
  std::string Sku;
  std::int64_t Qty = 0;
  static const Descriptor& Describe() {
    // Five question marks are spread over these tags: two in the foreign key's actions and one
    // each in the index's class, comment and option. The tags on Sku and Qty have none, but their
    // constraints are written later in the same CREATE TABLE, so a shifted value would show up
    // there.
    static const Descriptor d = Model<Pin>("Pin")
                                    .Field("ID", &Pin::ID)
                                    .Field("ParentID", &Pin::ParentID)
                                    .Field("Parent", &Pin::Parent, "constraint:OnDelete:SET ?,OnUpdate:NO ?")
                                    .Field("Tag", &Pin::Tag, "index:idx_tag,class:K?,comment:why?,option:opt ?")
                                    .Field("Sku", &Pin::Sku, "unique")
                                    .Field("Qty", &Pin::Qty, "check:qty > 0");
    return d;
  }
};

// Students take courses through a join table.
struct Course {
  std::int64_t ID = 0;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Course>("Course").Field("ID", &Course::ID);
    return d;
  }
};
struct Student {
  std::int64_t ID = 0;
  std::vector<Course> Courses;
  static const Descriptor& Describe() {
    // The join table student_courses has no struct among the fixtures; it exists only through this
    // tag, and ReorderModels has to add it by itself.
    static const Descriptor d = Model<Student>("Student")
                                    .Field("ID", &Student::ID)
                                    .Field("Courses", &Student::Courses, "many2many:student_courses");
    return d;
  }
};

}  // namespace fixtures

namespace {

using kiln::Value;
using kiln::Values;
using kiln::schema::ModelRef;

using Capture = kiln::testing::TraceCapture;

// A catalogue in which every table exists without columns, constraints or indexes; added columns
// are noted among the statements, so that the reconcile steps can be read in their order.
class ExistingTables final : public kiln::migrator::Migrator {
 public:
  // The capture is the one the logger writes to, so added columns and traced statements end up in
  // one list and their relative order can be compared.
  ExistingTables(kiln::migrator::Config config, std::shared_ptr<Capture> capture)
      : kiln::migrator::Migrator(std::move(config)), capture_(std::move(capture)) {}
  // Sends AutoMigrate down its reconcile path for every model instead of to CreateTable. Together
  // with the other overridden reads it also keeps the query session, which has dry-run switched
  // off, from needing a database.
  bool HasTable(const Value&) override { return true; }
  std::pair<std::vector<std::shared_ptr<kiln::ColumnType>>, kiln::Error> ColumnTypes(const Value&) override {
    // An empty list without an error makes reconcileColumns treat every declared column as
    // missing, so each one goes through addColumn and none through MigrateColumn.
    return {};
  }
  kiln::Error AddColumn(const Value&, std::string_view name) override {
    // Stands in for the ALTER TABLE statement, which is therefore absent from the expected lists.
    // The unique constraint that follows such a column still goes through the generic
    // CreateConstraint and is traced as real SQL.
    capture_->traced.push_back({"add column " + std::string(name), ""});
    return kiln::Error();
  }
  // With no constraint or index ever found, reconcile asks for each declared one, which lets the
  // test see all of them in order.
  bool HasConstraint(const Value&, std::string_view) override { return false; }
  bool HasIndex(const Value&, std::string_view) override { return false; }

 private:
  std::shared_ptr<Capture> capture_;
};

// Quotes with double quotes, binds "$n", renders values with the trace's own renderer.
class TextDialector final : public kiln::Dialector, public std::enable_shared_from_this<TextDialector> {
 public:
  explicit TextDialector(bool index_after_table, std::shared_ptr<Capture> existing_tables = nullptr)
      : index_after_table_(index_after_table), existing_tables_(std::move(existing_tables)) {}
  std::string Name() override { return "text"; }
  kiln::Error Initialize(kiln::DB& db) override {
    kiln::callbacks::RegisterDefaultCallbacks(db, {});
    return kiln::Error();
  }
  // Each session's migrator is made here, so the query and the exec session of a dry run get the
  // same kind. shared_from_this needs the dialector to be owned by a shared_ptr, as it is in Open;
  // on any other object it would throw.
  std::shared_ptr<kiln::Migrator> Migrator(std::shared_ptr<kiln::DB> db) override {
    kiln::migrator::Config config{index_after_table_, std::move(db), shared_from_this()};
    if (existing_tables_) return std::make_shared<ExistingTables>(std::move(config), existing_tables_);
    return std::make_shared<kiln::migrator::Migrator>(std::move(config));
  }
  void QuoteTo(kiln::clause::Writer& writer, std::string_view name) override {
    writer.WriteByte('"');
    writer.WriteString(name);
    writer.WriteByte('"');
  }
  // The number is the current size of stmt.Vars, so the value has to be in the list before this
  // call: with one value stored, the text is $1.
  void BindVarTo(kiln::clause::Writer& writer, kiln::Statement& stmt, const Value&) override {
    writer.WriteString("$" + std::to_string(stmt.Vars.size()));
  }
  std::string Explain(std::string_view sql, const Values& vars) override {
    // The pattern has to match the "$n" form that BindVarTo writes; if the two drift apart, the
    // values no longer replace their placeholders in the trace.
    return kiln::logger::ExplainSQL(sql, "\\$(\\d+)", "'", vars);
  }
  // These two mappings explain the column types in the expected texts: a std::string field becomes
  // text and a std::int64_t field bigint. Any other data type is passed on under its own name.
  std::string DataTypeOf(const kiln::schema::Field& field) override {
    if (field.DataType == "string") return "text";
    if (field.DataType == "int") return "bigint";
    return field.DataType;
  }
  std::shared_ptr<const kiln::clause::Expression> DefaultValueOf(const kiln::schema::Field&) override {
    return nullptr;
  }

 private:
  bool index_after_table_;
  // Doubles as a switch: when it is null, Migrator hands out the plain generic migrator, otherwise
  // an ExistingTables that records into it.
  std::shared_ptr<Capture> existing_tables_;
};

class MigratorTest : public ::testing::Test {
 protected:
  // The configure hook runs after DryRun is set and before the ping is disabled, so a case can
  // change the former but not the latter. Without a database behind the handle, both settings
  // matter.
  std::shared_ptr<kiln::DB> Open(bool index_after_table, bool existing_tables = false,
                                 void (*configure)(kiln::Config&) = nullptr) {
    auto config = std::make_shared<kiln::Config>();
    config->DryRun = true;
    if (configure) configure(*config);
    config->DisableAutomaticPing = true;
    kiln::logger::Config log;
    log.LogLevel = kiln::logger::LogLevel::Info;
    config->Logger = kiln::logger::New(capture_, log);
    auto [db, err] = kiln::Open(
        std::make_shared<TextDialector>(index_after_table, existing_tables ? capture_ : nullptr), {config});
    // EXPECT is used because GoogleTest's ASSERT macros return without a value and so do not
    // compile in a function that returns one.
    EXPECT_FALSE(err) << err.Message();
    return db;
  }
  // ReorderModels is called on the generic class, hence the cast from the interface. It gives null
  // if a dialect hands out a migrator that does not derive from that class.
  std::shared_ptr<kiln::migrator::Migrator> Generic(const std::shared_ptr<kiln::DB>& db) {
    return std::dynamic_pointer_cast<kiln::migrator::Migrator>(db->Migrator());
  }
  // The tables of ordered models, texts as they are.
  static std::vector<std::string> Tables(kiln::DB& db, const Values& values) {
    std::vector<std::string> tables;
    for (const Value& v : values) {
      kiln::Statement stmt;
      stmt.DB = &db;
      // Parse returns an error for a text or a number, and the value's own text is then listed:
      // "raw_table" stays as it is and 42 becomes "42". For a model, the parse has filled in
      // stmt.Table by the time it is read.
      tables.push_back(stmt.Parse(v) ? v.String() : stmt.Table);
    }
    return tables;
  }
  template <class T>
  static Value New() {
    return Value(ModelRef::New<T>());
  }

  // Shared by the logger, the dialector and the test body. GoogleTest builds a new fixture for
  // each test, but cases looped inside one test share this object, so loops that compare
  // statements clear it first.
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
};

TEST_F(MigratorTest, CreateTableWritesEveryPieceInItsOrder) {
  using S = std::vector<std::string>;
  struct Case {
    const char* name;
    Value model;
    bool index_after_table;
    S want;
  };
  // Inside the parentheses the order is columns, primary key, indexes, foreign keys, unique
  // constraints, checks. The inline indexes come sorted by name, idx_slug before idx_title,
  // although Title is declared before Slug. With index_after_table set they become separate
  // statements after the table, and the order turns round: idx_title first, then idx_slug.
  const Case cases[] = {
      {"all ignored", New<fixtures::Ignored>(), false, {"CREATE TABLE \"ignored\" ()"}},
      {"hook names the key", New<fixtures::Hooked>(), false,
       {"CREATE TABLE \"hooked\" (\"id\" bigserial Primary Key,\"name\" text)"}},
      {"inline indexes", New<fixtures::Gadget>(), false,
       {"CREATE TABLE \"gadgets\" (\"code\" text,\"serial\" bigint,\"label\" text NOT NULL DEFAULT 'plain',"
        "\"stamp\" text DEFAULT now(),\"note\" text,\"memo\" text,\"sku\" text,\"qty\" bigint,\"title\" text,"
        "\"slug\" text,PRIMARY KEY (\"code\",\"serial\"),INDEX \"idx_slug\" (lower(slug) COLLATE C desc),"
        "FULLTEXT INDEX \"idx_title\" (\"title\") COMMENT 'hello' WITH PARSER ngram,"
        "CONSTRAINT \"uni_gadgets_sku\" UNIQUE (\"sku\"),CONSTRAINT \"chk_gadgets_qty\" CHECK (qty > 0))"}},
      {"indexes afterwards, last first", New<fixtures::Gadget>(), true,
       {"CREATE TABLE \"gadgets\" (\"code\" text,\"serial\" bigint,\"label\" text NOT NULL DEFAULT 'plain',"
        "\"stamp\" text DEFAULT now(),\"note\" text,\"memo\" text,\"sku\" text,\"qty\" bigint,\"title\" text,"
        "\"slug\" text,PRIMARY KEY (\"code\",\"serial\"),CONSTRAINT \"uni_gadgets_sku\" UNIQUE (\"sku\"),"
        "CONSTRAINT \"chk_gadgets_qty\" CHECK (qty > 0))",
        "CREATE FULLTEXT INDEX \"idx_title\" ON \"gadgets\"(\"title\") COMMENT 'hello' WITH PARSER ngram",
        "CREATE INDEX \"idx_slug\" ON \"gadgets\"(lower(slug) COLLATE C desc)"}},
      {"self reference", New<fixtures::Node>(), false,
       {"CREATE TABLE \"nodes\" (\"id\" bigint,\"parent_id\" bigint,PRIMARY KEY (\"id\"),"
        "CONSTRAINT \"fk_nodes_parent\" FOREIGN KEY (\"parent_id\") REFERENCES \"nodes\"(\"id\"))"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->traced.clear();
    // The index mode is fixed when the dialector is built, so each case opens a handle of its own.
    std::shared_ptr<kiln::DB> db = Open(c.index_after_table);
    kiln::Error err = db->Migrator()->CreateTable({c.model});
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(capture_->Statements(), c.want);
  }
}

// A "?" in an index's class, comment or option, or in a foreign key's actions, is text: it takes
// none of the values that follow it.
TEST_F(MigratorTest, QuestionMarksInDeclaredTextsStayText) {
  std::shared_ptr<kiln::DB> db = Open(false);
  // Pin refers to itself, so one model is enough to get an index, a foreign key, a unique
  // constraint and a check into a single statement. If the "?" in class K? were read as a
  // placeholder, it would take the index name, and every later value would move up by one.
  kiln::Error err = db->Migrator()->CreateTable({New<fixtures::Pin>()});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(capture_->Statements(),
            std::vector<std::string>{
                "CREATE TABLE \"pins\" (\"id\" bigint,\"parent_id\" bigint,\"tag\" text,\"sku\" text,"
                "\"qty\" bigint,PRIMARY KEY (\"id\"),K? INDEX \"idx_tag\" (\"tag\") COMMENT 'why?' opt ?,"
                "CONSTRAINT \"fk_pins_parent\" FOREIGN KEY (\"parent_id\") REFERENCES \"pins\"(\"id\") "
                "ON DELETE SET ? ON UPDATE NO ?,CONSTRAINT \"uni_pins_sku\" UNIQUE (\"sku\"),"
                "CONSTRAINT \"chk_pins_qty\" CHECK (qty > 0))"});
}

TEST_F(MigratorTest, HasManyKeyGoesIntoTheChildTable) {
  std::shared_ptr<kiln::DB> db = Open(false);
  // The parent goes first because the key in the second statement references teams, which has to
  // exist by then. The key is named after the parent and its field, fk_teams_members, yet the
  // first statement must not mention it.
  kiln::Error err = db->Migrator()->CreateTable({New<fixtures::Team>(), New<fixtures::Member>()});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(capture_->Statements(),
            (std::vector<std::string>{
                "CREATE TABLE \"teams\" (\"id\" bigint,\"name\" text,PRIMARY KEY (\"id\"))",
                "CREATE TABLE \"members\" (\"id\" bigint,\"team_id\" bigint,PRIMARY KEY (\"id\"),"
                "CONSTRAINT \"fk_teams_members\" FOREIGN KEY (\"team_id\") REFERENCES \"teams\"(\"id\"))"}));
}

TEST_F(MigratorTest, TableOptionsFollowTheClosingParenthesis) {
  std::shared_ptr<kiln::DB> db = Open(false);
  kiln::Error err =
      db->Set("kiln:table_options", " WITH (fillfactor=70)")->Migrator()->CreateTable({New<fixtures::Ignored>()});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(capture_->Statements(), std::vector<std::string>{"CREATE TABLE \"ignored\" () WITH (fillfactor=70)"});
}

TEST_F(MigratorTest, CreateTableOfATextFailsWithoutSchema) {
  std::shared_ptr<kiln::DB> db = Open(false);
  // A text gives RunWithValue a table name but no schema, so there are no columns to write. The
  // second check makes sure that the call fails before any statement is sent.
  EXPECT_EQ(db->Migrator()->CreateTable({Value("plain_table")}).Message(), "failed to get schema");
  EXPECT_TRUE(capture_->traced.empty());
}

TEST_F(MigratorTest, ConstraintNamesResolveInGuessOrder) {
  struct Case {
    const char* name;  // what CreateConstraint is given
    Value model;
    std::string want;  // empty: nothing is sent
  };
  // The foreign key on team_id cannot be reached by its own name, since the check has the same
  // one; the later case asks for it by its field, "Team". "Handle" and "code" show that both a
  // field name and a column name are accepted.
  const Case cases[] = {
      // A check constraint wins over the foreign key of the same name.
      {"fk_accounts_team", New<fixtures::Account>(),
       "ALTER TABLE \"accounts\" ADD CONSTRAINT \"fk_accounts_team\" CHECK (team_id > 0)"},
      {"uni_accounts_handle", New<fixtures::Account>(),
       "ALTER TABLE \"accounts\" ADD CONSTRAINT \"uni_accounts_handle\" UNIQUE (\"handle\")"},
      // By column or field: its check first, then its unique constraint, then its foreign key.
      {"code", New<fixtures::Account>(),
       "ALTER TABLE \"accounts\" ADD CONSTRAINT \"chk_accounts_code\" CHECK (code <> '')"},
      {"Handle", New<fixtures::Account>(),
       "ALTER TABLE \"accounts\" ADD CONSTRAINT \"uni_accounts_handle\" UNIQUE (\"handle\")"},
      {"Team", New<fixtures::Account>(),
       "ALTER TABLE \"accounts\" ADD CONSTRAINT \"fk_accounts_team\" FOREIGN KEY (\"team_id\") REFERENCES "
       "\"teams\"(\"id\")"},
      // A has-many key, named from the parent, lives on the child's table.
      {"fk_teams_members", New<fixtures::Team>(),
       "ALTER TABLE \"members\" ADD CONSTRAINT \"fk_teams_members\" FOREIGN KEY (\"team_id\") REFERENCES "
       "\"teams\"(\"id\")"},
      {"no_such_constraint", New<fixtures::Account>(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->traced.clear();
    std::shared_ptr<kiln::DB> db = Open(false);
    kiln::Error err = db->Migrator()->CreateConstraint(c.model, c.name);
    // This holds for no_such_constraint too: an unknown constraint name is no error and sends
    // nothing, whereas CreateIndex reports an unknown index.
    EXPECT_FALSE(err) << err.Message();
    std::vector<std::string> want;
    if (!c.want.empty()) want.push_back(c.want);
    EXPECT_EQ(capture_->Statements(), want);
  }
}

TEST_F(MigratorTest, DropConstraintOfAnUnknownNameStillDropsIt) {
  std::shared_ptr<kiln::DB> db = Open(false);
  // The model does not declare legacy_check, so the name goes into the statement unchanged, which
  // allows a constraint to be dropped after its declaration is gone. A declared one is still
  // resolved first: "Handle" becomes uni_accounts_handle.
  ASSERT_FALSE(db->Migrator()->DropConstraint(New<fixtures::Account>(), "legacy_check"));
  ASSERT_FALSE(db->Migrator()->DropConstraint(New<fixtures::Account>(), "Handle"));
  EXPECT_EQ(capture_->Statements(),
            (std::vector<std::string>{"ALTER TABLE \"accounts\" DROP CONSTRAINT \"legacy_check\"",
                                      "ALTER TABLE \"accounts\" DROP CONSTRAINT \"uni_accounts_handle\""}));
}

TEST_F(MigratorTest, CreateIndexNeedsADeclaredIndex) {
  std::shared_ptr<kiln::DB> db = Open(false);
  EXPECT_EQ(db->Migrator()->CreateIndex(New<fixtures::Gadget>(), "idx_missing").Message(),
            "failed to create index with name idx_missing");
  // Gadget does declare idx_title, but the bare text "gadgets" is not parsed, so the declaration
  // cannot be found and the missing schema is reported instead of the index name.
  EXPECT_EQ(db->Migrator()->CreateIndex(Value("gadgets"), "idx_title").Message(), "failed to get schema");
  EXPECT_TRUE(capture_->traced.empty());
}

TEST_F(MigratorTest, BuildIndexOptions) {
  std::shared_ptr<kiln::DB> db = Open(false);
  // Built by hand with only a column name, so the test depends on no model or tag parsing.
  auto field = std::make_shared<kiln::schema::Field>();
  field->DBName = "code";
  auto option = [&](std::string expression, std::int64_t length, std::string collate, std::string sort) {
    kiln::schema::IndexOption o;
    o.Field = field;
    o.Expression = std::move(expression);
    o.Length = length;
    o.Collate = std::move(collate);
    o.Sort = std::move(sort);
    return o;
  };
  // The statement needs the handle because the column is quoted by its dialect.
  kiln::Statement stmt;
  stmt.DB = db.get();
  // The third option gives both an expression and the length 5, and its expected text has no
  // "(5)"; the second has the same length on a plain column and keeps it. The sort text is written
  // as given, ASC or DESC, and an empty one adds nothing.
  Values built = Generic(db)->BuildIndexOptions(
      {option("", 0, "", ""), option("", 5, "", "ASC"), option("lower(code)", 5, "C", "DESC"), option("", 0, "C", "")},
      stmt);
  std::vector<std::string> texts;
  for (const Value& v : built) texts.push_back(v.Capability<kiln::clause::Expr>()->SQL);
  // An expression replaces the column and its length; collation and sort still apply.
  EXPECT_EQ(texts, (std::vector<std::string>{"\"code\"", "\"code\"(5) ASC", "lower(code) COLLATE C DESC",
                                             "\"code\" COLLATE C"}));
}

TEST_F(MigratorTest, ReorderModels) {
  using S = std::vector<std::string>;
  struct Case {
    const char* name;
    Values models;
    bool auto_add;
    S want;
  };
  // In the cycle, Alpha is taken first and pulls in Beta ahead of itself; Beta's need for Alpha is
  // then ignored because Alpha is already being placed, which gives betas, alphas. In the texts
  // case the account brings teams along, so four tables come out of three inputs. A node's
  // reference to itself neither repeats it nor holds it back.
  const Case cases[] = {
      {"empty", {}, true, {}},
      {"passed twice", {New<fixtures::Team>(), New<fixtures::Team>()}, true, {"teams"}},
      {"referenced model added before its user", {New<fixtures::Account>()}, true, {"teams", "accounts"}},
      {"not added without auto add", {New<fixtures::Account>()}, false, {"accounts"}},
      {"texts first", {New<fixtures::Account>(), Value("raw_table"), New<fixtures::Member>()}, true,
       {"raw_table", "teams", "accounts", "members"}},
      {"self reference", {New<fixtures::Node>(), New<fixtures::Team>()}, true, {"nodes", "teams"}},
      {"a cycle: the first placed comes last", {New<fixtures::Alpha>(), New<fixtures::Beta>()}, true,
       {"betas", "alphas"}},
      // The child is parsed before its parent registers the has-many key in it: no dependency.
      {"join table after the models it joins", {New<fixtures::Student>()}, true,
       {"courses", "students", "student_courses"}},
      {"child before parent", {New<fixtures::Member>(), New<fixtures::Team>()}, true, {"members", "teams"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<kiln::DB> db = Open(false);
    EXPECT_EQ(Tables(*db, Generic(db)->ReorderModels(c.models, c.auto_add)), c.want);
  }
}

TEST_F(MigratorTest, UnparsableValueKeepsItsPlaceAndFailsTheRun) {
  std::shared_ptr<kiln::DB> db = Open(false);
  // The number sits between two models on purpose: the expected order shows that a value without a
  // schema is kept in the middle and that the model after it is still placed.
  Values ordered = Generic(db)->ReorderModels({New<fixtures::Team>(), Value(42), New<fixtures::Member>()}, true);
  EXPECT_EQ(Tables(*db, ordered), (std::vector<std::string>{"teams", "42", "members"}));
  // An assertion that ends the test here keeps front() from being called on an empty list.
  ASSERT_FALSE(capture_->messages.empty());
  EXPECT_NE(capture_->messages.front().find("failed to parse value 42, got error"), std::string::npos)
      << capture_->messages.front();
  // Ordering only logs the failed parse, so the error has to come back from the migration itself;
  // an Error converts to true when it holds one.
  EXPECT_TRUE(db->AutoMigrate({Value(42)}));
}

TEST_F(MigratorTest, ExistingTablesGetColumnsThenOwnForeignKeysThenChecksThenIndexes) {
  using S = std::vector<std::string>;
  const S teams = {"add column id", "add column name"};
  const S members = {"add column id", "add column team_id"};
  const std::string members_key =
      "ALTER TABLE \"members\" ADD CONSTRAINT \"fk_teams_members\" FOREIGN KEY (\"team_id\") REFERENCES "
      "\"teams\"(\"id\")";
  // The added unique column sku gets its constraint at once, before the next column.
  const S gadgets = {"add column code", "add column serial", "add column label", "add column stamp",
                     "add column note", "add column memo", "add column sku",
                     "ALTER TABLE \"gadgets\" ADD CONSTRAINT \"uni_gadgets_sku\" UNIQUE (\"sku\")", "add column qty",
                     "add column title", "add column slug",
                     "ALTER TABLE \"gadgets\" ADD CONSTRAINT \"chk_gadgets_qty\" CHECK (qty > 0)",
                     "CREATE INDEX \"idx_slug\" ON \"gadgets\"(lower(slug) COLLATE C desc)",
                     "CREATE FULLTEXT INDEX \"idx_title\" ON \"gadgets\"(\"title\") COMMENT 'hello' WITH PARSER ngram"};
  auto join = [](std::initializer_list<S> parts) {
    S all;
    for (const S& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  struct Case {
    const char* name;
    // A plain function pointer, which lambdas without captures convert to; null leaves the
    // configuration as Open makes it.
    void (*configure)(kiln::Config&);
    S want;
  };
  // Either setting alone makes foreignKeysMigrated false, and the only difference in the expected
  // lists is the missing members_key. Columns, the unique constraint, the check and the indexes do
  // not depend on them.
  const Case cases[] = {
      // The parent's has-many key is created with the child, never on the parent's table.
      {"foreign keys migrated", nullptr, join({teams, members, {members_key}, gadgets})},
      {"foreign keys disabled", [](kiln::Config& c) { c.DisableForeignKeyConstraintWhenMigrating = true; },
       join({teams, members, gadgets})},
      {"relationships ignored", [](kiln::Config& c) { c.IgnoreRelationshipsWhenMigrating = true; },
       join({teams, members, gadgets})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->traced.clear();
    std::shared_ptr<kiln::DB> db = Open(true, true, c.configure);
    // Team is passed before Member, so that its has-many key is known by the time members is
    // reconciled; the ReorderModels case with the child first shows that the order given here is
    // kept.
    kiln::Error err = db->AutoMigrate({New<fixtures::Team>(), New<fixtures::Member>(), New<fixtures::Gadget>()});
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(capture_->Statements(), c.want);
  }
}

}  // namespace
