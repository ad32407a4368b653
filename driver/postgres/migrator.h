#pragma once

// The PostgreSQL migrator: the generic migrator with the catalogue queries and the PostgreSQL
// forms of table, index and column changes. Its definitions live in three files: migrator.cc
// (existence checks, tables, indexes, added columns and comments), catalogue.cc (the column
// descriptions) and columns.cc (altered columns and their sequences).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/clause/value.h"
#include "kiln/migrator/column_type.h"
#include "kiln/migrator/migrator.h"
#include "platform/sql/sql.h"

namespace driver::postgres {

class Migrator : public kiln::migrator::Migrator {
 public:
  using kiln::migrator::Migrator::Migrator;
  using ColumnTypeList = std::vector<std::shared_ptr<kiln::ColumnType>>;

  bool HasTable(const kiln::Value& model) override;
  bool HasIndex(const kiln::Value& model, std::string_view name) override;
  bool HasConstraint(const kiln::Value& model, std::string_view name) override;
  std::string CurrentDatabase() override;
  // The generic table creation, then one COMMENT ON COLUMN per commented field.
  kiln::Error CreateTable(const kiln::Values& models) override;
  // CREATE [class] INDEX [CONCURRENTLY] IF NOT EXISTS name ON table [USING type(...)|(...)] ...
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
  // Before a type change: whether every stored value converts to `target` and back unchanged.
  // Empty when it does, else the problem, naming the column, both types and one value.
  std::string conversionProblem(const kiln::Statement& stmt, const kiln::schema::Field& field,
                                const std::string& target, const kiln::migrator::ColumnType& existing);
  // Between character types: the values too long for `target` (trailing blanks apart), which the
  // change would fail on, as a problem that says so; empty when there are none.
  std::string lengthProblem(const kiln::Statement& stmt, const kiln::schema::Field& field, const std::string& from,
                            const std::string& target);
  // A real run fails with a non-empty `problem`; a plan goes on (its changes are marked refused).
  kiln::Error planOrFail(std::string_view problem);
  // A change of `kind` on the statement's table, marked refused for `refused` when it is not empty.
  kiln::Change columnChange(std::string kind, const kiln::Statement& stmt, std::string_view refused = {});
  // Names, for the changes that reach them (a column's addition, type, NULL rule and default, a
  // check constraint), the tables that inherit from the statement's table, read once per table.
  void noteChildTables(kiln::Change& change, const kiln::Statement& stmt) override;
  // Whether the table holds a row; true when that cannot be read.
  bool tableHasRows(const kiln::Statement& stmt);
  // The name of the sequence behind the column's nextval default, as the server prints it.
  std::pair<std::string, kiln::Error> sequenceName(const kiln::Statement& stmt, const kiln::schema::Field& field);
  // Makes `change` with a statement on the migrator's session.
  kiln::Error exec(kiln::Change change, std::string_view sql, const kiln::Values& vars);

  std::map<std::string, std::vector<std::string>> child_tables_;  // "schema.table" or "table" -> children
};

}  // namespace driver::postgres
