#pragma once

// The naming strategy: every database identifier the schema layer derives (tables, columns,
// join tables, and the fk/chk/idx/uni object names) comes from a Namer.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kiln::schema {

// Rewrites a declared name before the strategy looks at it.
class Replacer {
 public:
  virtual ~Replacer() = default;
  virtual std::string Replace(std::string_view name) const = 0;
};

// What the schema layer asks for names.
class Namer {
 public:
  virtual ~Namer() = default;
  virtual std::string CheckerName(std::string_view table, std::string_view column) const = 0;
  virtual std::string ColumnName(std::string_view table, std::string_view column) const = 0;
  virtual std::string IndexName(std::string_view table, std::string_view column) const = 0;
  virtual std::string JoinTableName(std::string_view join_table) const = 0;
  // The foreign-key name of the relationship `relationship_name` declared by the table `owner_table`.
  virtual std::string RelationshipFKName(std::string_view owner_table, std::string_view relationship_name) const = 0;
  virtual std::string TableName(std::string_view name) const = 0;
  virtual std::string UniqueName(std::string_view table, std::string_view column) const = 0;
};

// The default Namer: snake-cased, pluralised table names, object names limited in length.
struct NamingStrategy : Namer {
  std::string TablePrefix;
  bool SingularTable = false;
  std::shared_ptr<const Replacer> NameReplacer;
  bool NoLowerCase = false;
  std::int64_t IdentifierMaxLength = 0;  // 0 means 64

  std::string CheckerName(std::string_view table, std::string_view column) const override;
  std::string ColumnName(std::string_view table, std::string_view column) const override;
  std::string IndexName(std::string_view table, std::string_view column) const override;
  std::string JoinTableName(std::string_view join_table) const override;
  std::string RelationshipFKName(std::string_view owner_table, std::string_view relationship_name) const override;
  std::string TableName(std::string_view name) const override;
  std::string UniqueName(std::string_view table, std::string_view column) const override;

 private:
  std::string toDBName(std::string_view name) const;
  std::string formatName(std::string_view prefix, std::string_view table, std::string_view name) const;
};

// Forwards every name to `Wrapped`; a schema parsed with it takes `Table` as its table name.
struct EmbeddedNamer : Namer {
  EmbeddedNamer(std::string table, std::shared_ptr<const Namer> wrapped)
      : Table(std::move(table)), Wrapped(std::move(wrapped)) {}

  std::string Table;
  std::shared_ptr<const Namer> Wrapped;

  std::string CheckerName(std::string_view table, std::string_view column) const override;
  std::string ColumnName(std::string_view table, std::string_view column) const override;
  std::string IndexName(std::string_view table, std::string_view column) const override;
  std::string JoinTableName(std::string_view join_table) const override;
  std::string RelationshipFKName(std::string_view owner_table, std::string_view relationship_name) const override;
  std::string TableName(std::string_view name) const override;
  std::string UniqueName(std::string_view table, std::string_view column) const override;
};


}  // namespace kiln::schema
