#pragma once

// The PostgreSQL migrator: the generic migrator with the catalogue queries and the PostgreSQL
// forms of table and index creation.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/clause/value.h"
#include "kiln/migrator/migrator.h"

namespace driver::postgres {

class Migrator : public kiln::migrator::Migrator {
 public:
  using kiln::migrator::Migrator::Migrator;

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

  // The schema of `table` (an explicit text, or the expression CURRENT_SCHEMA()) and the bare table.
  std::pair<kiln::Value, std::string> CurrentSchema(const kiln::Statement& stmt, std::string_view table);

 private:
  // The session catalogue queries run on: the migrator's own, or one with dry-run off.
  std::shared_ptr<kiln::DB> catalogue();
  // Runs a count query on the catalogue path; any failure counts as zero.
  std::int64_t count(std::string_view sql, const kiln::Values& vars);
};

}  // namespace driver::postgres
