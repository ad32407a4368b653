#pragma once

// The generic schema migrator: model ordering, table creation, column reconciliation, constraints
// and indexes. A dialect's migrator derives from it and replaces single operations; every
// operation that may be replaced is asked through the migrator of a session (`db->Migrator()`),
// so a replacement takes effect wherever this code needs it. Calls meant to stay generic are
// qualified on purpose.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/clause/clause.h"
#include "kiln/clause/value.h"
#include "kiln/migrator.h"
#include "kiln/plan.h"
#include "platform/errors.h"

namespace kiln {
class DB;
class Dialector;
class Statement;
namespace schema {
class ConstraintInterface;
struct Schema;
}  // namespace schema
}  // namespace kiln

namespace kiln::migrator {

// An operation that needs the parsed model was given none.
inline constexpr platform::Sentinel ErrFailedToGetSchema{"failed to get schema"};

struct Config {
  bool CreateIndexAfterCreateTable = false;
  std::shared_ptr<kiln::DB> DB;                // the session every statement runs on
  std::shared_ptr<kiln::Dialector> Dialector;  // data types, quoting, placeholders, rendering
};

// One entry of the model ordering: a model, its parsed schema (none when the parse failed) and
// the schemas whose tables must be handled first.
struct Dependency {
  Value Model;
  std::shared_ptr<schema::Schema> Schema;
  std::vector<schema::Schema*> Depends;
};

// A guessed constraint (null when none matches) and the table it lives on.
using GuessedConstraint = std::pair<std::shared_ptr<const schema::ConstraintInterface>, std::string>;

class Migrator : public kiln::Migrator {
 public:
  using Action = std::function<Error(kiln::Statement& stmt)>;

  explicit Migrator(migrator::Config config) : config_(std::move(config)) {}
  const migrator::Config& config() const { return config_; }

  Error AutoMigrate(const Values& models) override;
  Error CreateTable(const Values& models) override;
  bool HasTable(const Value& model) override;

  // The columns of a one-row sample of the table, as the client describes them, in result order.
  std::pair<std::vector<std::shared_ptr<kiln::ColumnType>>, Error> ColumnTypes(const Value& model) override;
  // ALTER TABLE ... ADD with the field's full type; `name` is a column or a declared field name.
  Error AddColumn(const Value& model, std::string_view name) override;
  // ALTER TABLE ... ALTER COLUMN ... TYPE with the field's full type, NOT NULL and DEFAULT included.
  Error AlterColumn(const Value& model, std::string_view field) override;
  // Alters the column once when its type, size, nullability, default or comment differs from the
  // field's declaration, then reconciles its unique constraint. Primary-key fields keep their column.
  Error MigrateColumn(const Value& model, const schema::Field& field, const kiln::ColumnType& column) override;
  // Drops or creates the column's unique constraint, under the naming strategy's name, when the
  // catalogue's uniqueness is known and disagrees with the field's.
  Error MigrateColumnUnique(const Value& model, const schema::Field& field, const kiln::ColumnType& column) override;

  bool HasConstraint(const Value& model, std::string_view name) override;
  Error CreateConstraint(const Value& model, std::string_view name) override;
  Error DropConstraint(const Value& model, std::string_view name) override;
  bool HasIndex(const Value& model, std::string_view name) override;
  Error CreateIndex(const Value& model, std::string_view name) override;
  std::string CurrentDatabase() override;
  // The column's type text with " NOT NULL" and the rendered " DEFAULT ...".
  clause::Expr FullDataTypeOf(const schema::Field& field) override;
  // No aliases in the generic form.
  std::vector<std::string> GetTypeAliases(std::string_view database_type_name) override;
  // One expression per option: expression or quoted column with length, collation, sort.
  Values BuildIndexOptions(const std::vector<schema::IndexOption>& options, kiln::Statement& stmt) override;

  // Prepares a statement for `model` (a text is a bare table name) and runs `action` on it;
  // a parse error is returned without running the action.
  Error RunWithValue(const Value& model, const Action& action);
  // The query session and the exec session for one model. In dry-run mode the query session
  // really reaches the database, and the exec session plans each change without sending it.
  std::pair<std::shared_ptr<kiln::DB>, std::shared_ptr<kiln::DB>> GetQueryAndExecTx();
  // The session catalogue reads run on: the migrator's own outside a dry run; in a dry run a
  // session of it with dry-run off, whose reads are traced but never recorded as planned changes.
  std::shared_ptr<kiln::DB> CatalogueSession() const;
  // Text values first, then the models; with `auto_add`, in dependency order with referenced
  // models added, otherwise in input order without duplicates.
  Values ReorderModels(const Values& models, bool auto_add);
  // The statement's table expression, else its table as a table clause.
  Value CurrentTable(const kiln::Statement& stmt) const;
  // Which declared constraint `name` means (check, unique, foreign key; by name, then by field).
  GuessedConstraint GuessConstraintInterfaceAndTable(kiln::Statement& stmt, std::string_view name);
  // The column's type text: the value type's own data-type hook, else the dialect's mapping.
  std::string DataTypeOf(const schema::Field& field);
  // Marks `table` as made by this run: its later changes look at nothing it holds.
  void TableCreated(const std::string& table) { created_.insert(table); }
  // The field's parsed default as SQL: bound into a throw-away statement, then rendered back as a
  // literal by the dialect ('user', 0). The field must have a parsed default.
  std::string DefaultValueLiteral(const schema::Field& field);

 protected:
  migrator::Config config_;

  // Whether `table` was made by this run (TableCreated).
  bool createdInRun(const std::string& table) const { return created_.contains(table); }

  // Runs before any read or change of AutoMigrate, on the models in order; an error stops the
  // migration. The generic form has nothing to check.
  virtual Error checkTables(const Values& /*ordered*/) { return Error(); }
  // Creates the tables of models already in order (see ReorderModels), each with its indexes.
  Error createOrderedTables(const Values& ordered);
  // True when the column's type or size differs from the field's declaration: the one rule for
  // "same type" of the reconciliation and of the dialect's type change.
  bool typeChanged(const schema::Field& field, const kiln::ColumnType& column);
  // Whether the catalogue path runs inside a transaction (the run's one transaction).
  bool inTransaction() const;
  // Runs `read` on the catalogue path. Inside a transaction a savepoint guards it, so that a read
  // the server refuses leaves the transaction usable.
  Error catalogueRead(const std::function<Error(kiln::DB& db)>& read);
  // True in a dry run that records a plan: the probes of the stored rows run only then.
  bool planning() const;
  // The schema and the bare name of `table` as the statement names them ("schema.table", or a table
  // expression "schema"."table"); the schema is empty when neither names one.
  std::pair<std::string, std::string> NamedSchema(const kiln::Statement& stmt, std::string_view table) const;
  // While planning: a note on `change` naming the tables that inherit from the statement's table
  // (child tables, partitions), when a change of its kind reaches them too. The generic form knows
  // of no such tables.
  virtual void noteChildTables(kiln::Change& /*change*/, const kiln::Statement& /*stmt*/) {}
  // A change of `kind` on the statement's table, in the schema the table is qualified with.
  kiln::Change ChangeOn(std::string kind, const kiln::Statement& stmt) const;
  // While planning: the count that the query `sql` gives on the catalogue path; when it is
  // positive, `describe(count)` becomes a risk note of `change`. Rows of `tables` that the run's
  // role cannot see are noted as well, since the count may miss them.
  void noteRows(kiln::Change& change, const kiln::Statement& stmt, std::string_view sql, const Values& vars,
                const std::function<std::string(std::int64_t)>& describe, const std::vector<std::string>& tables);
  // The note on rows of `table` that the run's role cannot see; the generic form knows of none.
  virtual std::string hiddenRowsNote(const kiln::Statement& /*stmt*/, std::string_view /*table*/) {
    return std::string();
  }
  // `table` as the reads of the stored rows name it; the dialect qualifies it with its schema.
  virtual Value probedTable(const kiln::Statement& /*stmt*/, std::string_view table) {
    return Value(clause::TableNamed(std::string(table)));
  }
  // While planning: notes on `change` the rows of `table` that adding `constraint` would fail on
  // (repeated values of a unique column, keys with no referenced row, a parent this run creates).
  void noteConstraintRisk(kiln::Change& change, const kiln::Statement& stmt,
                          const schema::ConstraintInterface& constraint,
                          const std::string& table_name);
  // "1 row", "2 rows": `count` and the noun, plural unless the count is one.
  static std::string counted(std::int64_t count, std::string_view noun);
  // The start of a risk note on rows: "will fail: 1 row of <table> has", "… 2 rows of <table> have".
  static std::string failingRows(std::int64_t count, std::string_view table);

 private:
  Error reconcile(kiln::Statement& stmt, const Value& model, kiln::Migrator& query, kiln::Migrator& exec);
  Error reconcileColumns(kiln::Statement& stmt, const Value& model, kiln::Migrator& query, kiln::Migrator& exec);
  // Adds the column and, for a unique field, its unique constraint in the same run.
  Error addColumn(const kiln::Statement& stmt, const Value& model, const schema::Field& field, kiln::Migrator& exec);
  // True when the column's catalogue view differs from the field's declaration enough to alter it.
  bool columnChanged(const schema::Field& field, const kiln::ColumnType& column);
  Error buildTable(kiln::Statement& stmt, const Value& model, kiln::DB& tx, kiln::Migrator& handle);

  std::set<std::string> created_;

};

}  // namespace kiln::migrator
