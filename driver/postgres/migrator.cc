/*
 * Carries out schema migration on PostgreSQL: it asks the catalogue what exists, then sends
 * statements such as ALTER TABLE, CREATE INDEX and COMMENT ON COLUMN. The methods that take a
 * model run inside RunWithValue, which hands them the statement with its table and parsed schema,
 * and CurrentSchema then gives the namespace for catalogue queries. Each statement sent here
 * travels with a kiln::Change that describes it, filled with notes on cost, child tables or
 * failing rows before it is sent. checkTables looks at the target schema and at table ownership,
 * so that a run can be refused with a reason.
 */
#include "driver/postgres/migrator.h"

#include <functional>
#include <map>
#include <span>

#include "kiln/kiln.h"
#include "kiln/logger/logger.h"
#include "kiln/schema/field.h"
#include "kiln/schema/index.h"
#include "kiln/schema/schema.h"
#include "kiln/statement.h"
#include "driver/postgres/quote.h"
#include "kiln/utils/text.h"
#include "platform/fmt.h"

namespace driver::postgres {

namespace {

// Equivalent spellings of PostgreSQL type names.
const std::map<std::string, std::vector<std::string>, std::less<>>& typeAliases() {
  // Lookups go one way, from key to list. A pair that must be found from both sides needs two
  // rows, as "int8" and "bigint" have.
  static const std::map<std::string, std::vector<std::string>, std::less<>> aliases = {
      {"int", {"integer"}},
      {"int2", {"smallint"}},
      {"int4", {"integer"}},
      {"int8", {"bigint"}},
      {"smallint", {"int2"}},
      {"integer", {"int4"}},
      {"bigint", {"int8"}},
      {"decimal", {"numeric"}},
      {"numeric", {"decimal"}},
      {"float4", {"real"}},
      {"float8", {"double precision"}},
      {"timestamptz", {"timestamp with time zone"}},
      {"timestamp with time zone", {"timestamptz"}},
      {"bool", {"boolean"}},
      {"boolean", {"bool"}},
      {"serial2", {"smallserial"}},
      {"serial4", {"serial"}},
      {"serial8", {"bigserial"}},
      {"varbit", {"bit varying"}},
      {"char", {"character"}},
      {"varchar", {"character varying"}},
      {"timetz", {"time with time zone"}},
  };
  return aliases;
}

// Whether the declaration asks for the index to be built concurrently.
bool declaredConcurrently(const kiln::schema::Index& index) {
  // The whole option must be the word, in any letter case and with spaces around it; an option
  // with further text does not count.
  return kiln::utils::UpperTrimmed(index.Option) == "CONCURRENTLY";
}

// CREATE [class] INDEX [CONCURRENTLY] IF NOT EXISTS name ON table [USING type](columns) ..., written
// into the working statement `st`; the columns are spread inside the USING form's parentheses.
void writeCreateIndex(kiln::Statement& st, const kiln::schema::Index& index, const kiln::Value& table,
                      const kiln::Value& columns, bool concurrently) {
  st.WriteString("CREATE ");
  if (!index.Class.empty()) {
    st.WriteString(index.Class);
    st.WriteByte(' ');
  }
  // IF NOT EXISTS compares only the name: an index of the same name but other columns makes the
  // server skip the statement.
  st.WriteString(concurrently ? "INDEX CONCURRENTLY IF NOT EXISTS " : "INDEX IF NOT EXISTS ");
  st.DB->QuoteTo(st, index.Name);
  st.WriteString(" ON ");
  st.AddOneVar(st, table);
  if (index.Type.empty()) {
    st.WriteByte(' ');
    st.AddOneVar(st, columns);
  } else {
    st.WriteString(" USING ");
    st.WriteString(index.Type);
    kiln::clause::Expr::BuildText(st, "(?)", std::span<const kiln::Value>(&columns, 1));
  }
  // CONCURRENTLY belongs after INDEX and was written there, so it must not appear again at the end
  // as an ordinary option.
  if (!index.Option.empty() && !declaredConcurrently(index)) {
    st.WriteByte(' ');
    st.WriteString(index.Option);
  }
  if (!index.Where.empty()) {
    st.WriteString(" WHERE ");
    st.WriteString(index.Where);
  }
}

}  // namespace

// A failed query yields 0, the same as no match, so HasTable, HasIndex and HasConstraint then
// answer false.
std::int64_t Migrator::count(std::string_view sql, const kiln::Values& vars) {
  std::int64_t n = 0;
  if (CatalogueSession()->Raw(sql, vars)->Scan(&n)->Error) return 0;
  return n;
}

// Calls `read` once per row and stops at its first error, which takes precedence over an error of
// the result set. The rows are closed on both paths, and `read` must not keep the reference it
// gets.
kiln::Error Migrator::eachRow(std::string_view sql, const kiln::Values& vars, const RowReader& read) {
  auto [rows, err] = CatalogueSession()->Raw(sql, vars)->Rows();
  if (!err && !rows) err = platform::Errorf("no rows for the catalogue query %s", std::string(sql));
  if (err) return err;
  while (!err && rows->Next()) err = read(*rows);
  if (!err) err = rows->Err();
  (void)rows->Close();
  return err;
}

// The change is attached to the session that runs this one statement, so notes must be complete
// before the call.
kiln::Error Migrator::exec(kiln::Change change, std::string_view sql, const kiln::Values& vars) {
  return config_.DB->WithChange(std::move(change))->Exec(sql, vars)->Error;
}

std::string Migrator::CurrentDatabase() {
  std::string name;
  // A failed query gives an empty name, not an error.
  if (CatalogueSession()->Raw("SELECT CURRENT_DATABASE()")->Scan(&name)->Error) return std::string();
  return name;
}

// The schema is a text when the table name carries one, else the SQL expression CURRENT_SCHEMA(),
// which the server evaluates when the query runs. Both fit the same placeholder, so callers need
// not tell them apart. The second part is the table name without its schema.
std::pair<kiln::Value, std::string> Migrator::CurrentSchema(const kiln::Statement& stmt, std::string_view table) {
  auto [schema, bare] = NamedSchema(stmt, table);
  if (schema.empty()) return {kiln::Value(kiln::clause::Expr("CURRENT_SCHEMA()")), std::move(bare)};
  return {kiln::Value(std::move(schema)), std::move(bare)};
}

namespace {

// The owner of each table the run may change and of each table that inherits from one of them
// (partitions too), at any depth, where the session's role lacks the owner's rights: the table of
// the models it comes from, its name (with its schema for a child table), the owner, the session's
// role, whether that role is a member of the owner's all the same, and the depth (0 for a table of
// the models). The tables of the models follow as "OR (n.nspname = ? AND c.relname = ?)".
constexpr std::string_view kRefusedOwners =
    "SELECT changed.root, CASE WHEN changed.depth = 0 THEN c.relname ELSE n.nspname || '.' || c.relname END, "
    "pg_catalog.pg_get_userbyid(c.relowner), current_user, pg_catalog.pg_has_role(c.relowner, 'MEMBER'), "
    "changed.depth FROM (WITH RECURSIVE changed(oid, depth, root) AS (SELECT c.oid, 0, c.relname FROM "
    "pg_catalog.pg_class AS c JOIN pg_catalog.pg_namespace AS n ON n.oid = c.relnamespace WHERE c.relkind IN ('r', "
    "'p') AND (false";
// Closes the list of tables opened with "(false". UNION drops repeated rows, and the depth limit
// bounds the recursion at 32 levels below a model's table. Only owners whose rights the role lacks
// remain, sorted by depth and then name, an order checkTables relies on.
constexpr std::string_view kRefusedOwnersEnd =
    ") UNION SELECT i.inhrelid, changed.depth + 1, changed.root FROM pg_catalog.pg_inherits AS i JOIN changed ON "
    "i.inhparent = changed.oid WHERE changed.depth < 32) SELECT * FROM changed) AS changed JOIN pg_catalog.pg_class "
    "AS c ON c.oid = changed.oid JOIN pg_catalog.pg_namespace AS n ON n.oid = c.relnamespace WHERE NOT "
    "pg_catalog.pg_has_role(c.relowner, 'USAGE') ORDER BY changed.depth, 2";

// Why a table of the run refuses the session's role, or a child table of it.
struct Refusal {
  std::string name;   // schema.table for a child table, else the table
  std::string owner;  // the owner's role
  std::string role;   // the session's role
  bool member = false;  // of the owner's role, but without its rights (NOINHERIT)
  std::int64_t depth = 0;
};

// Names from the catalogue may contain control characters, so they are escaped before they enter a
// message. A member without the owner's rights can switch with SET ROLE and is told so; another
// role can only run as the owner.
platform::Error refusalError(const Refusal& r, const std::string& table) {
  const std::string name = platform::EscapeControls(r.name);
  const std::string owner = platform::EscapeControls(r.owner);
  const std::string role = platform::EscapeControls(r.role);
  const std::string subject =
      r.depth == 0 ? "table " + name : "table " + name + " (a child table of " + table + ")";
  if (r.member) {
    return platform::Errorf("%s is owned by role %s, and %s is a member of %s without its rights (NOINHERIT): run "
                            "as the owner or SET ROLE",
                            subject, owner, role, owner);
  }
  return platform::Errorf("%s is owned by role %s, not by %s or a role it belongs to: run as the owner", subject,
                          owner, role);
}

// The schema a name of the search path stands for when it is the one unqualified tables go to:
// empty when the run may act there, else why not.
std::string refusedSchema(std::string_view name) {
  // Covers the alias pg_temp and the numbered schemas behind it, such as pg_temp_3.
  if (name == "pg_temp" || name.starts_with("pg_temp_")) {
    return "the search path starts with pg_temp: the tables would be temporary";
  }
  if (name == "pg_catalog") return "the search path starts with pg_catalog: the tables would be system tables";
  return std::string();
}

}  // namespace

// Walks the search path in order and compares each entry with current_schema(), the schema where
// the server would put an unqualified table. With the path "$user", public, the role app and no
// schema app, the first entry is passed over and public is returned.
std::pair<std::string, kiln::Error> TargetSchema(kiln::DB& session) {
  std::string setting, user, current;
  auto [rows, err] =
      session.Raw("SELECT current_setting('search_path'), current_user, coalesce(current_schema(), '')")->Rows();
  if (!err && !rows) err = platform::Error::New("no row for the search path");
  if (err) return {"", err};
  if (rows->Next()) err = rows->Scan({&setting, &user, &current});
  if (!err) err = rows->Err();
  (void)rows->Close();
  if (err) return {"", err};
  // The server skips a schema of the path that does not exist; the tables then go to the next
  // one. Only the default entry "$user" may be absent.
  for (const std::string& entry : SplitSearchPath(setting)) {
    if (std::string refused = refusedSchema(entry); !refused.empty()) return {"", platform::Error::New(refused)};
    // "$user" stands for the schema named after the current role, so the role's name is compared
    // in its place.
    const std::string& name = entry == "$user" ? user : entry;
    if (name == current) return {current, kiln::Error()};
    if (entry == "$user") continue;
    // current_schema() passes over an entry that is missing or that the role may not use; the
    // count tells these apart. With the path app, public and no schema app, the result is an
    // error, where the server itself would quietly create the tables in public.
    std::int64_t exists = 0;
    err = session.Raw("SELECT count(*) FROM pg_catalog.pg_namespace WHERE nspname = ?", {name})->Scan(&exists)->Error;
    const std::string shown = platform::EscapeControls(name);
    if (err || exists == 0) {
      return {"", platform::Errorf("schema %s of the search path does not exist: create it first", shown)};
    }
    return {"", platform::Errorf("role %s may not use schema %s of the search path (no USAGE privilege): grant it "
                                 "first",
                                 platform::EscapeControls(user), shown)};
  }
  // Reached when no entry ended the walk, for example when the path holds only "$user" and the
  // role has no schema of its name.
  return {"", platform::Errorf("no schema of the search path (%s) exists: create one first",
                               platform::EscapeControls(setting))};
}

// Checks the target schema first, then asks for the owners of all tables in a single query. The
// first refused table in the order of the models decides the error.
kiln::Error Migrator::checkTables(const kiln::Values& ordered) {
  if (kiln::Error err = TargetSchema(*CatalogueSession()).second) return err;
  std::string sql(kRefusedOwners);
  kiln::Values vars;
  std::vector<std::string> tables;  // in the order of the models
  for (const kiln::Value& model : ordered) {
    (void)RunWithValue(model, [&](kiln::Statement& stmt) {
      auto [schema, table] = CurrentSchema(stmt, stmt.Table);
      // Each model adds one condition with two placeholders, and the values follow in the same
      // order: schema, then table. Two models give four values.
      sql += " OR (n.nspname = ? AND c.relname = ?)";
      vars.push_back(schema);
      vars.push_back(table);
      tables.push_back(table);
      return kiln::Error();
    });
  }
  // Without a table there is nothing to look up, so the query is not sent.
  if (tables.empty()) return kiln::Error();
  sql += kRefusedOwnersEnd;
  std::map<std::string, Refusal> refused;  // table of the models -> its first refusal
  kiln::Error err = eachRow(sql, vars, [&](platform::sql::Rows& rows) {
    std::string root;
    Refusal r;
    if (kiln::Error e = rows.Scan({&root, &r.name, &r.owner, &r.role, &r.member, &r.depth})) return e;
    // emplace keeps the entry already there. As rows come by depth, a refusal of the table itself
    // wins over one of its children.
    refused.emplace(root, std::move(r));
    return kiln::Error();
  });
  if (err) return err;
  // Goes through the list and not the map, whose order is alphabetical.
  for (const std::string& table : tables) {
    if (auto found = refused.find(table); found != refused.end()) return refusalError(found->second, table);
  }
  // A plan notes such a refusal on the change itself.
  if (config_.DB->Config->MigrateOnline && !config_.DB->Config->DryRun) return checkOnlineTypes(ordered);
  return kiln::Error();
}

namespace {

// The kinds of change that PostgreSQL makes on the child tables as well.
bool reachesChildTables(std::string_view kind) {
  for (std::string_view k : {"add column", "alter type", "set not null", "drop not null", "set default",
                             "drop default", "add constraint"}) {
    if (kind == k) return true;
  }
  return false;
}

// The tables that inherit from the table that follows as (schema, name), at any depth, as
// schema.table in name order.
constexpr std::string_view kChildTables =
    "SELECT n.nspname || '.' || c.relname FROM (WITH RECURSIVE children(oid) AS (SELECT i.inhrelid FROM "
    "pg_catalog.pg_inherits AS i WHERE i.inhparent = (SELECT c.oid FROM pg_catalog.pg_class AS c JOIN "
    "pg_catalog.pg_namespace AS n ON n.oid = c.relnamespace WHERE n.nspname = ? AND c.relname = ?) UNION SELECT "
    "i.inhrelid FROM pg_catalog.pg_inherits AS i JOIN children ON i.inhparent = children.oid) SELECT oid FROM "
    "children) AS children JOIN pg_catalog.pg_class AS c ON c.oid = children.oid JOIN pg_catalog.pg_namespace AS n "
    "ON n.oid = c.relnamespace ORDER BY 1";

// At most this many child tables are named in a note; the rest are counted.
constexpr std::size_t kNamedChildTables = 10;

}  // namespace

// Adds a note to the change only while planning, and only for kinds that spread to child tables.
// The names come from the catalogue once per table and stay in child_tables_ for later changes of
// the same table.
void Migrator::noteChildTables(kiln::Change& change, const kiln::Statement& stmt) {
  if (!planning() || !reachesChildTables(change.kind)) return;
  auto [schema, table] = CurrentSchema(stmt, stmt.Table);
  // Without a named schema the value is an SQL expression and no text, so the table name alone
  // becomes the key.
  const std::string* named = schema.GetIf<std::string>();
  const std::string key = named ? *named + "." + table : table;
  auto found = child_tables_.find(key);
  if (found == child_tables_.end()) {
    std::vector<std::string> names;
    (void)catalogueRead([&](kiln::DB& db) {
      auto [rows, err] = db.Raw(kChildTables, {schema, table})->Rows();
      if (err || !rows) return err;
      std::string name;
      while (!err && rows->Next()) {
        err = rows->Scan({&name});
        if (!err) names.push_back(name);
      }
      (void)rows->Close();
      return err;
    });
    // An empty list is stored too, so a table without children is not asked about again.
    found = child_tables_.emplace(key, std::move(names)).first;
  }
  const std::vector<std::string>& children = found->second;
  if (children.empty()) return;
  std::string text = "also changes the child tables ";
  // With 12 children the note names the first 10 in name order and ends with "and 2 more".
  for (std::size_t i = 0; i < children.size() && i < kNamedChildTables; ++i) {
    text += (i == 0 ? "" : ", ") + children[i];
  }
  if (children.size() > kNamedChildTables) {
    text += " and " + std::to_string(children.size() - kNamedChildTables) + " more";
  }
  change.Note(kiln::NoteKind::kChildren, text);
}

// Only ordinary tables count; a view of the same name does not.
bool Migrator::HasTable(const kiln::Value& model) {
  std::int64_t n = 0;
  (void)RunWithValue(model, [&](kiln::Statement& stmt) {
    auto [schema, table] = CurrentSchema(stmt, stmt.Table);
    n = count("SELECT count(*) FROM information_schema.tables WHERE table_schema = ? AND table_name = ? AND "
              "table_type = ?",
              {schema, table, "BASE TABLE"});
    return kiln::Error();
  });
  return n > 0;
}

// `name` may be whatever LookIndex accepts; a declared index supplies its real name, and otherwise
// `name` is used as given. An index marked invalid, such as one left by a failed concurrent build,
// counts as absent.
bool Migrator::HasIndex(const kiln::Value& model, std::string_view name) {
  std::int64_t n = 0;
  (void)RunWithValue(model, [&](kiln::Statement& stmt) {
    std::string wanted(name);
    if (stmt.Schema) {
      if (std::shared_ptr<kiln::schema::Index> index = stmt.Schema->LookIndex(name)) wanted = index->Name;
    }
    auto [schema, table] = CurrentSchema(stmt, stmt.Table);
    n = count("SELECT count(*) FROM pg_catalog.pg_index AS x JOIN pg_catalog.pg_class AS i ON i.oid = x.indexrelid "
              "JOIN pg_catalog.pg_class AS t ON t.oid = x.indrelid JOIN pg_catalog.pg_namespace AS n ON n.oid = "
              "t.relnamespace WHERE t.relname = ? AND i.relname = ? AND n.nspname = ? AND x.indisvalid",
              {table, wanted, schema});
    return kiln::Error();
  });
  return n > 0;
}

// The constraint may belong to another table than the model's own, so the schema is resolved for
// the table the guess returns. A constraint added as NOT VALID counts as absent until it is
// validated.
bool Migrator::HasConstraint(const kiln::Value& model, std::string_view name) {
  std::int64_t n = 0;
  (void)RunWithValue(model, [&](kiln::Statement& stmt) {
    auto [constraint, owner] = GuessConstraintInterfaceAndTable(stmt, name);
    const std::string wanted = constraint ? constraint->GetName() : std::string(name);
    auto [schema, table] = CurrentSchema(stmt, owner);
    n = count("SELECT count(*) FROM pg_catalog.pg_constraint AS k JOIN pg_catalog.pg_class AS t ON t.oid = k.conrelid "
              "JOIN pg_catalog.pg_namespace AS n ON n.oid = t.relnamespace WHERE n.nspname = ? AND t.relname = ? AND "
              "k.conname = ? AND k.convalidated",
              {schema, table, wanted});
    return kiln::Error();
  });
  return n > 0;
}

// Creates all tables first, in the order ReorderModels gives, and only then sends the column
// comments, which need the column to exist. An error ends the run at that point and leaves later
// comments unsent.
kiln::Error Migrator::CreateTable(const kiln::Values& models) {
  const kiln::Values ordered = ReorderModels(models, false);
  if (kiln::Error err = createOrderedTables(ordered)) return err;
  for (const kiln::Value& model : ordered) {
    kiln::Error err = RunWithValue(model, [&](kiln::Statement& stmt) {
      TableCreated(stmt.Table);
      if (!stmt.Schema) return kiln::Error();
      for (const std::string& db_name : stmt.Schema->DBNames) {
        auto field = stmt.Schema->FieldsByDBName.find(db_name);
        // A column left out of the table has nothing to comment on.
        if (field == stmt.Schema->FieldsByDBName.end() || field->second->Comment.empty() ||
            field->second->IgnoreMigration) {
          continue;
        }
        if (kiln::Error e = commentOnColumn(stmt, db_name, field->second->Comment)) return e;
      }
      return kiln::Error();
    });
    if (err) return err;
  }
  return kiln::Error();
}

// COMMENT takes no bound parameters in PostgreSQL, so the text must stand in the statement.
// Explain quotes it, and wrapping the result in an Expr keeps it from being bound again.
kiln::Error Migrator::commentOnColumn(const kiln::Statement& stmt, std::string_view column,
                                      std::string_view comment) {
  // The comment becomes a literal the way the dialect renders a bound text.
  const std::string literal = config_.Dialector->Explain("$1", {std::string(comment)});
  return exec(costedChange("comment", stmt, stmt.Table, CostKind::kComment), "COMMENT ON COLUMN ?.? IS ?",
              {CurrentTable(stmt), kiln::clause::ColumnNamed(std::string(column)), kiln::clause::Expr(literal)});
}

// Descriptions are keyed by table and column number, so the query translates both names first. A
// column without a description gives an empty string.
std::string Migrator::currentComment(const kiln::Statement& stmt, std::string_view column) {
  auto [schema, table] = CurrentSchema(stmt, stmt.Table);
  platform::sql::NullString description;
  (void)eachRow(
      "SELECT description FROM pg_catalog.pg_description "
      "WHERE objsubid = (SELECT ordinal_position FROM information_schema.columns WHERE table_schema = ? AND "
      "table_name = ? AND column_name = ?) "
      "AND objoid = (SELECT oid FROM pg_catalog.pg_class WHERE relname = ? AND relnamespace = "
      "(SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = ?))",
      {schema, table, std::string(column), table, schema}, [&](platform::sql::Rows& rows) {
        (void)rows.Scan({&description});
        return kiln::Error();
      });
  return description.String;
}

// A field excluded from migration succeeds without sending anything. Otherwise the notes are
// gathered first, then the column is added, and its comment goes out as a separate statement, so a
// failure there leaves the column in place.
kiln::Error Migrator::AddColumn(const kiln::Value& model, std::string_view name) {
  return RunWithValue(model, [&](kiln::Statement& stmt) -> kiln::Error {
    if (!stmt.Schema) return kiln::migrator::ErrFailedToGetSchema;
    std::shared_ptr<kiln::schema::Field> field = stmt.Schema->LookUpField(name);
    if (!field) return platform::Errorf("failed to look up field with name: %s", std::string(name));
    if (field->IgnoreMigration) return kiln::Error();
    kiln::Change change = ChangeOn("add column", stmt);
    noteChildTables(change, stmt);
    noteCost(change, stmt, stmt.Table, CostKind::kAddColumn);
    // Existing rows would have no value for such a column, and PostgreSQL rejects the statement if
    // there are any. The change therefore carries a note built from the row count.
    if (field->NotNull && !field->HasDefaultValue) {
      const std::string table = CurrentSchema(stmt, stmt.Table).second;
      noteRows(change, stmt, "SELECT count(*) FROM ?", {probedTable(stmt, stmt.Table)}, [&](std::int64_t n) {
        return failingRows(n, table) + " no value for the new NOT NULL column " + field->DBName;
      }, {table});
    }
    kiln::Error err = exec(std::move(change), "ALTER TABLE ? ADD ? ?",
                           {CurrentTable(stmt), kiln::clause::ColumnNamed(field->DBName),
                            kiln::Value(config_.DB->Migrator()->FullDataTypeOf(*field))});
    if (err) return err;
    // Statements prepared earlier may describe the old set of columns, and PostgreSQL refuses a
    // cached plan whose result type has changed.
    ResetPreparedStatements();
    if (field->Comment.empty()) return kiln::Error();
    return commentOnColumn(stmt, field->DBName, field->Comment);
  });
}

// The shared migration runs first, then dropLeftNotNullCheck, and the comment last; an error stops
// the sequence. A primary key skips the first two steps but still has its comment compared.
kiln::Error Migrator::MigrateColumn(const kiln::Value& model, const kiln::schema::Field& field,
                                    const kiln::ColumnType& column) {
  // A primary key keeps its type, size, nullability, uniqueness and default as they are.
  if (!field.PrimaryKey) {
    if (kiln::Error err = kiln::migrator::Migrator::MigrateColumn(model, field, column)) return err;
  }
  return RunWithValue(model, [&](kiln::Statement& stmt) -> kiln::Error {
    if (!field.PrimaryKey && !field.IgnoreMigration) {
      if (kiln::Error err = dropLeftNotNullCheck(stmt, field)) return err;
    }
    const std::string description = currentComment(stmt, field.DBName);
    if (field.Comment.empty()) return kiln::Error();
    const std::string_view wanted = kiln::utils::TrimChar(kiln::utils::TrimChar(field.Comment, '\''), '"');
    if (wanted == description) return kiln::Error();
    return commentOnColumn(stmt, field.DBName, field.Comment);
  });
}

// Each option becomes raw SQL, with the collation before the sort order as the syntax demands. The
// expression lower(name) with collation "C" and sort desc gives lower(name) COLLATE "C" desc; a
// plain field is quoted instead.
kiln::Values Migrator::BuildIndexOptions(const std::vector<kiln::schema::IndexOption>& options,
                                         kiln::Statement& stmt) {
  kiln::Values expressions;
  for (const kiln::schema::IndexOption& option : options) {
    std::string text = option.Expression.empty() ? stmt.Quote(kiln::Value(option.Field->DBName)) : option.Expression;
    if (!option.Collate.empty()) text += " COLLATE " + option.Collate;
    if (!option.Sort.empty()) text += " " + option.Sort;
    expressions.emplace_back(kiln::clause::Expr(std::move(text)));
  }
  return expressions;
}

kiln::Error Migrator::CreateIndex(const kiln::Value& model, std::string_view name) {
  return RunWithValue(model, [&](kiln::Statement& stmt) -> kiln::Error {
    std::shared_ptr<kiln::schema::Index> index = stmt.Schema ? stmt.Schema->LookIndex(name) : nullptr;
    if (!index) return platform::Errorf("failed to create index with name %v", name);
    // Must come before the build: IF NOT EXISTS sees only the name, so an invalid index still
    // holding it would make the server skip the new one.
    if (kiln::Error err = dropInvalidIndex(stmt, stmt.Table, index->Name)) return err;
    // One flag decides both the SQL and the cost kind, so the lock in the note matches the
    // statement: SHARE UPDATE EXCLUSIVE for a concurrent build, else SHARE.
    const bool concurrently = online(stmt, stmt.Table) || declaredConcurrently(*index);
    const kiln::Value columns(BuildIndexOptions(index->Fields, stmt));
    const kiln::Value table = CurrentTable(stmt);
    // Holds references to the locals above, so it has to run before this scope ends.
    auto write = [&](kiln::Statement& st) { writeCreateIndex(st, *index, table, columns, concurrently); };
    kiln::Change change = costedChange("create index", stmt, stmt.Table,
                                       concurrently ? CostKind::kCreateIndexConcurrently : CostKind::kCreateIndex);
    return config_.DB->WithChange(std::move(change))->ExecWritten(std::ref(write))->Error;
  });
}

// The name must match a key exactly, in lower case and without a size; another name gives an empty
// list.
std::vector<std::string> Migrator::GetTypeAliases(std::string_view database_type_name) {
  auto found = typeAliases().find(database_type_name);
  if (found == typeAliases().end()) return {};
  return found->second;
}

}  // namespace driver::postgres
