#pragma once

// The PostgreSQL migrator: the generic migrator with the catalogue queries and the PostgreSQL
// forms of table, index and column changes. Its definitions live in four files: migrator.cc
// (existence checks, tables, indexes, added columns and comments), catalogue.cc (the column
// descriptions), columns.cc (altered columns and their sequences) and online.cc (what a change
// depends on in the table it changes: its rows, its size, what an earlier run left half made).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/postgres/cost.h"
#include "kiln/clause/value.h"
#include "kiln/migrator/column_type.h"
#include "kiln/logger/logger.h"
#include "kiln/migrator/migrator.h"
#include "kiln/statement.h"
#include "platform/context.h"
#include "platform/sql/sql.h"

namespace kiln::schema {
struct UniqueConstraint;
}  // namespace kiln::schema

namespace driver::postgres {

class Migrator : public kiln::migrator::Migrator {
 public:
  using kiln::migrator::Migrator::Migrator;
  using ColumnTypeList = std::vector<std::shared_ptr<kiln::ColumnType>>;

  bool HasTable(const kiln::Value& model) override;
  // Whether the table has a valid index of that name: one left invalid by a failed concurrent
  // build counts as missing.
  bool HasIndex(const kiln::Value& model, std::string_view name) override;
  // Whether the table has the constraint, validated: one added NOT VALID counts as half made.
  bool HasConstraint(const kiln::Value& model, std::string_view name) override;
  // The constraint, or what is missing of it: a NOT VALID one is validated, a unique one takes a
  // unique index of its name that is already there. Under MigrateOnline, on a table with rows, a
  // unique constraint takes an index built concurrently and the others are validated apart.
  kiln::Error CreateConstraint(const kiln::Value& model, std::string_view name) override;
  kiln::Error DropConstraint(const kiln::Value& model, std::string_view name) override;
  std::string CurrentDatabase() override;
  // The generic table creation, then one COMMENT ON COLUMN per commented field.
  kiln::Error CreateTable(const kiln::Values& models) override;
  // CREATE [class] INDEX [CONCURRENTLY] IF NOT EXISTS name ON table [USING type(...)|(...)] ...,
  // after dropping an invalid index of that name; CONCURRENTLY under MigrateOnline on a table with rows.
  kiln::Error CreateIndex(const kiln::Value& model, std::string_view name) override;
  // Like the generic form, but an option's length is not written.
  kiln::Values BuildIndexOptions(const std::vector<kiln::schema::IndexOption>& options,
                                 kiln::Statement& stmt) override;
  // Equivalent PostgreSQL type names ("int8" -> "bigint"); empty when unknown.
  std::vector<std::string> GetTypeAliases(std::string_view database_type_name) override;

  // Every column of the table as the catalogue describes it, in column order; the first failing
  // query's error comes with the entries gathered so far.
  std::pair<ColumnTypeList, kiln::Error> ColumnTypes(const kiln::Value& model) override;
  // ALTER TABLE ... ADD, then the column's comment.
  kiln::Error AddColumn(const kiln::Value& model, std::string_view name) override;
  // The generic reconciliation for every column but the primary key's, then the comment.
  kiln::Error MigrateColumn(const kiln::Value& model, const kiln::schema::Field& field,
                            const kiln::ColumnType& column) override;
  // Type (or sequence), nullability and default, one statement each and only where they differ.
  kiln::Error AlterColumn(const kiln::Value& model, std::string_view name) override;

  // The schema of `table` (an explicit text, or the expression CURRENT_SCHEMA()) and the bare table.
  std::pair<kiln::Value, std::string> CurrentSchema(const kiln::Statement& stmt, std::string_view table);
  // The first row of the table (LIMIT 1), sent through the simple query protocol where the
  // connection allows it; the caller closes the rows.
  std::pair<std::unique_ptr<platform::sql::Rows>, kiln::Error> GetRows(const kiln::Value& schema,
                                                                      std::string_view table);
  // Forgets prepared statements after a column change. No pool of this layer keeps prepared
  // statements, so there is nothing to forget yet; the hook marks the places that need it.
  void ResetPreparedStatements() {}

 private:
  // What the catalogue says of a table that its changes depend on: read at the first change of
  // the table, then kept up to date by the changes this migrator makes.
  struct TableFacts {
    bool existing = false;         // there before the run: a table the run creates is not
    std::optional<bool> has_rows;  // read when first asked
    TableSize size;
    // Invalid indexes (false) and valid unique ones that back no constraint (true).
    std::map<std::string, bool, std::less<>> indexes;
    // Check constraints and constraints not yet validated: whether each is validated.
    std::map<std::string, bool, std::less<>> constraints;
  };
  TableFacts& facts(const kiln::Statement& stmt, const std::string& table);
  // Whether changes of `table` take the forms that leave it readable and writable: MigrateOnline
  // and a table that exists and holds rows.
  bool online(const kiln::Statement& stmt, const std::string& table);
  // In a plan: the cost of `kind` on `table` as `change`'s cost note (in place of one it has),
  // when the table exists.
  void noteCost(kiln::Change& change, const kiln::Statement& stmt, const std::string& table, CostKind kind);
  // A change of `kind` on `table` with the cost of `cost` noted.
  kiln::Change costedChange(std::string kind, const kiln::Statement& stmt, const std::string& table, CostKind cost);
  // `name` in the schema of `table`, as a value written quoted: for DROP INDEX.
  kiln::Value indexNamed(const kiln::Statement& stmt, const std::string& table, const std::string& name);
  // Drops an invalid index `name` of `table` when there is one (CONCURRENTLY when online).
  kiln::Error dropInvalidIndex(const kiln::Statement& stmt, const std::string& table, const std::string& name);
  kiln::Error createUnique(const kiln::Statement& stmt, const std::string& table, const kiln::Value& target,
                           const kiln::schema::UniqueConstraint& unique);
  // VALIDATE CONSTRAINT, with the risk notes of `risks` (the change it completes).
  kiln::Error validateConstraint(const kiln::Statement& stmt, const std::string& table, const kiln::Value& target,
                                 const std::string& name, const kiln::Change& risks);
  // The name of the check that proves `column` not null before SET NOT NULL is sent online.
  std::string notNullCheckName(const kiln::Statement& stmt, std::string_view column);
  // SET NOT NULL through a validated check of that name, which is dropped afterwards; what an
  // earlier run left of the check is taken up where it stopped.
  // `set_not_null` is the SET NOT NULL change, with its notes.
  kiln::Error setNotNullChecked(const kiln::Statement& stmt, const kiln::schema::Field& field,
                                kiln::Change set_not_null);
  // Drops a check of notNullCheckName left by a run that stopped before it dropped it.
  kiln::Error dropLeftNotNullCheck(const kiln::Statement& stmt, const kiln::schema::Field& field);
  // The type ALTER COLUMN ... TYPE would give the column (see alterType); empty when it sends none.
  std::string typeTarget(const kiln::schema::Field& field, const kiln::migrator::ColumnType& existing);
  // Whether the server changes a column from `from` to `to` in the catalogue alone: a longer or
  // unbounded varchar, or text, from a character type that is not char.
  static bool typeChangeInPlace(std::string_view from, std::string_view to);
  // Under MigrateOnline on a table with rows, the refusal of a type change that rewrites the
  // table; empty otherwise.
  std::string onlineTypeProblem(const kiln::Statement& stmt, const kiln::schema::Field& field,
                                const std::string& from, const std::string& target);
  // Unless `refused` already holds a reason: sets it to onlineTypeProblem's, which fails a real run
  // (a plan goes on and marks the column's changes refused).
  kiln::Error refuseOnline(const kiln::Statement& stmt, const kiln::schema::Field& field,
                           const kiln::migrator::ColumnType& existing, const std::string& target, std::string& refused);
  // Before any change of an online run: the first type change that -online refuses, as an error.
  kiln::Error checkOnlineTypes(const kiln::Values& ordered);

  // Before the migration: the target schema (TargetSchema), then the first table of the models, or
  // table inheriting from one (a partition too, in any schema), whose owner's rights the session's
  // role lacks, as an error that names both roles and says whether the role is a member without
  // the rights (NOINHERIT). The views the catalogue reads use hide such a table or its
  // constraints; pg_class hides nothing.
  kiln::Error checkTables(const kiln::Values& ordered) override;
  // Runs a count query on the catalogue path; any failure counts as zero.
  std::int64_t count(std::string_view sql, const kiln::Values& vars);
  using RowReader = std::function<kiln::Error(platform::sql::Rows&)>;
  // Runs a catalogue query and hands each row to `read` until it fails; the first error of the
  // query, of `read` or of reading the rows. The rows are closed in every case.
  kiln::Error eachRow(std::string_view sql, const kiln::Values& vars, const RowReader& read);
  // The column's comment in the catalogue; empty when it has none or the lookup fails.
  std::string currentComment(const kiln::Statement& stmt, std::string_view column);
  // COMMENT ON COLUMN table.column IS 'comment'.
  kiln::Error commentOnColumn(const kiln::Statement& stmt, std::string_view column, std::string_view comment);

  // The steps of ColumnTypes: the column query, the sample row's descriptions, the key and
  // unique-constraint columns, the formatted types.
  kiln::Error readColumns(const kiln::Values& where, std::vector<std::shared_ptr<kiln::migrator::ColumnType>>& columns);
  kiln::Error describeFromSample(const kiln::Value& schema, const std::string& table,
                                 std::vector<std::shared_ptr<kiln::migrator::ColumnType>>& columns);
  // How many columns each unique constraint of the table covers.
  std::pair<std::map<std::string, int>, kiln::Error> uniqueSizes(const kiln::Values& where);
  kiln::Error markKeys(const kiln::Values& where, std::vector<std::shared_ptr<kiln::migrator::ColumnType>>& columns);
  kiln::Error readFormattedTypes(const kiln::Value& schema, const std::string& table,
                                 std::vector<std::shared_ptr<kiln::migrator::ColumnType>>& columns);

  // Steps of AlterColumn. In a plan, the type change sets `refused` to the problem a run would
  // refuse it for, and every change of the column is marked refused with it.
  kiln::Error alterType(const kiln::Statement& stmt, const kiln::schema::Field& field,
                        const kiln::migrator::ColumnType& existing, std::string& refused);
  kiln::Error modifyColumn(const kiln::Statement& stmt, const kiln::schema::Field& field, const std::string& target,
                           const kiln::migrator::ColumnType& existing, std::string& refused);
  kiln::Error alterNullability(const kiln::Statement& stmt, const kiln::schema::Field& field,
                               const kiln::migrator::ColumnType& existing, const std::string& refused);
  kiln::Error alterDefault(const kiln::Statement& stmt, const kiln::schema::Field& field,
                           const kiln::migrator::ColumnType& existing, const std::string& refused);
  kiln::Error createSequence(const kiln::Statement& stmt, const kiln::schema::Field& field,
                             const std::string& type);
  kiln::Error updateSequence(const kiln::Statement& stmt, const kiln::schema::Field& field,
                             const std::string& type, const kiln::migrator::ColumnType& existing,
                             std::string& refused);
  kiln::Error deleteSequence(const kiln::Statement& stmt, const kiln::schema::Field& field,
                             const std::string& target, const kiln::migrator::ColumnType& existing,
                             std::string& refused);
  // A read of the stored rows that a change depends on: one statement whose one row gives the
  // number of rows that stand in the way, one of them as an example (its key first, then what
  // `describe` reads) and whether row-level security hid rows from the run's role.
  struct RowCheck {
    std::string table;     // as messages name it
    std::string relation;  // the table in SQL, qualified with its schema
    std::string key;       // the name of the example row's key: "id", "(a, b)", "ctid"
    std::size_t fields = 0;
    std::string sql;
    // The problem of `count` rows, given the example row's fields (the key first).
    std::function<std::string(std::int64_t count, const std::vector<std::string>& example)> describe;
    // The problem when the read fails on a stored value; none when this is empty.
    std::function<std::string(const kiln::Error& err)> failed;
  };
  // Where a check's statements go: the catalogue path, or the transaction of the change it guards.
  struct CheckSession {
    std::function<kiln::Error(const std::string& sql)> exec;
    std::function<kiln::Error(const std::string& sql, const RowReader& read)> query;
  };
  // What a check found: the problem, and whether it is the rows' content (which a change of the
  // data or the declaration solves) rather than rows the run could not read.
  struct Found {
    std::string problem;
    bool content = true;
    kiln::Error error;  // the read failed for a reason other than the stored values
  };
  // The schema the run acts on (TargetSchema), read once; empty when it cannot be read.
  const std::string& targetSchema();
  // `table` of the statement as SQL, qualified with its schema.
  std::string qualifiedTable(const kiln::Statement& stmt, std::string_view table);
  // A check of the statement's table over the rows that meet `condition`; the example row holds
  // its key and then `fields`, SQL expressions of type text.
  RowCheck rowCheck(const kiln::Statement& stmt, const std::string& condition, const std::vector<std::string>& fields);
  // The checks a type change depends on: none when every value converts whatever the rows, else
  // the length check (between character types) and the check that every value converts and back
  // unchanged.
  std::vector<RowCheck> typeChecks(const kiln::Statement& stmt, const kiln::schema::Field& field,
                                   const std::string& target, const kiln::migrator::ColumnType& existing);
  // `cast` is the target type as the change casts to it ("int::boolean" through int).
  RowCheck conversionCheck(const kiln::Statement& stmt, const kiln::schema::Field& field, const std::string& from,
                           const std::string& cast);
  RowCheck lengthCheck(const kiln::Statement& stmt, const kiln::schema::Field& field, const std::string& from,
                       const std::string& target, std::int64_t length);
  // What `check` finds on `session`; an empty problem when no row stands in the way.
  Found runCheck(const RowCheck& check, const CheckSession& session) const;
  // The first problem of `checks`.
  Found firstProblem(const std::vector<RowCheck>& checks, const CheckSession& session) const;
  // The catalogue path as a check session; its statements are traced, their errors as ErrorKind
  // shows them.
  CheckSession catalogueChecks();
  // How a check's statements reach a transaction, and the trace they are written to.
  struct TxStatements {
    std::function<kiln::Error(const std::string& sql)> exec;
    std::function<std::pair<std::unique_ptr<platform::sql::Rows>, kiln::Error>(const std::string& sql)> query;
    std::shared_ptr<kiln::logger::Interface> log;
    platform::Context ctx = platform::Context::Background();
  };
  // A transaction as a check session, traced; a query the server refuses is undone to the
  // savepoint that `refusal` sets, so that the transaction goes on.
  static CheckSession transactionChecks(const TxStatements& send, bool show_values);
  // After `lock` (and a savepoint with `savepoint`), the refusal of the first problem `checks`
  // find on `session`; none when they find nothing.
  kiln::Error refusal(const std::vector<RowCheck>& checks, const std::string& lock, const CheckSession& session,
                      bool savepoint) const;
  // In a plan: the problem `checks` find, for which each change of the column is marked refused.
  std::string plannedProblem(const std::vector<RowCheck>& checks);
  // Makes `change` once `checks` find nothing in its way, else refuses it with the problem; a plan
  // makes it at once. The checks and the change see the same rows: the checks run after the
  // table's lock, in the run's one transaction or else in the change's own transaction.
  kiln::Error execChecked(kiln::Change change, const std::vector<RowCheck>& checks, std::string_view sql,
                          const kiln::Values& vars);
  // The guard that runs `checks` in a change's transaction after `lock`.
  std::function<platform::Error(platform::sql::Tx&)> changeGuard(std::string lock, std::vector<RowCheck> checks);
  // The note on rows of `table` that row-level security hides from the run's role; empty when none are.
  std::string hiddenRowsNote(const kiln::Statement& stmt, std::string_view table) override;
  // `table` qualified with the schema the run acts on.
  kiln::Value probedTable(const kiln::Statement& stmt, std::string_view table) override;
  // Names, for the changes that reach them (a column's addition, type, NULL rule and default, a
  // check constraint), the tables that inherit from the statement's table, read once per table.
  void noteChildTables(kiln::Change& change, const kiln::Statement& stmt) override;
  // Whether `table` holds a row; true when that cannot be read.
  bool tableHasRows(const kiln::Value& table);
  // The name of the sequence behind the column's nextval default, as the server prints it.
  std::pair<std::string, kiln::Error> sequenceName(const kiln::Statement& stmt, const kiln::schema::Field& field);
  // A change of `kind` on the statement's table, marked refused for `refused` when it is not empty.
  kiln::Change columnChange(std::string kind, const kiln::Statement& stmt, std::string_view refused = {});
  // Makes `change` with a statement on the migrator's session.
  kiln::Error exec(kiln::Change change, std::string_view sql, const kiln::Values& vars);

  std::map<std::string, std::vector<std::string>> child_tables_;  // "schema.table" or "table" -> children
  std::map<std::string, TableFacts, std::less<>> facts_;  // by table, as the models name it
  std::optional<std::string> target_schema_;
};

}  // namespace driver::postgres
