#pragma once

// Clause expressions: the small values every SQL text is written from. An expression writes
// itself into a Builder (the statement); a clause also has a name and merges itself into the
// statement's registered clause of that name. Table and Column live in value.h and are written
// by the builder's quoting (WriteQuoted / AddVar), not by a Build of their own.
//
// The records are kiln::Objects (so a Value can hold them), hence not aggregates: the ones with
// a few fields have constructors; Limit and Values (whose members share the record's name)
// are default-constructed and filled field by field.

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/clause/value.h"

namespace kiln::clause {

using ExpressionPtr = std::shared_ptr<const Expression>;
using ClauseBuilder = std::function<void(const Clause&, Builder&)>;

// Stands for the statement's table.
inline constexpr std::string_view kCurrentTable = "~~~ct~~~";
// Stands for the primary-key column of the statement's model.
inline constexpr std::string_view kPrimaryKey = "~~~py~~~";
// Stands for all relationships in select lists.
inline constexpr std::string_view kAssociations = "~~~as~~~";

// The primary-key column of the current table.
Column PrimaryColumn();
// The current table.
Table CurrentTable();
// A table reference by name.
inline Table TableNamed(std::string name) {
  Table table;
  table.Name = std::move(name);
  return table;
}
// A column reference by name, qualified by `table` unless it is empty.
inline Column ColumnNamed(std::string name, std::string table = "") {
  Column column;
  column.Table = std::move(table);
  column.Name = std::move(name);
  return column;
}

// Shares `expr` as an expression pointer.
template <class E>
  requires std::derived_from<E, Expression>
ExpressionPtr Share(E expr) {
  return std::make_shared<const E>(std::move(expr));
}

// One registered clause of a statement.
struct Clause {
  std::string Name;
  std::shared_ptr<const clause::Expression> BeforeExpression;
  std::shared_ptr<const clause::Expression> AfterNameExpression;
  std::shared_ptr<const clause::Expression> AfterExpression;
  std::shared_ptr<const clause::Expression> Expression;
  std::function<void(const Clause&, clause::Builder&)> Builder;

  // Calls Builder when set; otherwise, when Expression is set, writes the surrounding
  // expressions and the name, each followed (or, for AfterExpression, preceded) by " ".
  void Build(clause::Builder& builder) const;
};

// A record that offers its exported fields (embedded records flattened) as named values, for
// "@name" placeholders; the schema layer's record values implement it.
class NamedFields : public virtual kiln::Object {
 public:
  virtual std::vector<kiln::NamedArg> NamedFieldValues() const = 0;
};

// Free SQL text whose "?" marks take Vars in order.
struct Expr : Expression {
  std::string SQL;
  kiln::Values Vars;
  bool WithoutParentheses = false;

  Expr() = default;
  explicit Expr(std::string sql, kiln::Values vars = {}, bool without_parentheses = false)
      : SQL(std::move(sql)), Vars(std::move(vars)), WithoutParentheses(without_parentheses) {}
  std::string TypeName() const override { return "clause.Expr"; }
  void Build(Builder& builder) const override;
  // Builds `sql` with `vars` as an Expr holding them would, without copying either.
  static void BuildText(Builder& builder, std::string_view sql, std::span<const kiln::Value> vars,
                        bool without_parentheses = false);
};

// Free SQL text with "@name" placeholders (and "?" marks) taking named values from Vars: a
// NamedArg, a list of NamedArgs (a map), or a NamedFields record.
struct NamedExpr : Expression {
  std::string SQL;
  kiln::Values Vars;

  NamedExpr() = default;
  explicit NamedExpr(std::string sql, kiln::Values vars = {}) : SQL(std::move(sql)), Vars(std::move(vars)) {}
  std::string TypeName() const override { return "clause.NamedExpr"; }
  void Build(Builder& builder) const override;
  // Builds `sql` with `vars` as a NamedExpr holding them would, without copying either.
  static void BuildText(Builder& builder, std::string_view sql, std::span<const kiln::Value> vars);
};

// Writes `exprs` joined by `joiner` (" OR " before a one-expression OrConditions); with more
// than one expression, one whose text holds " AND " or " OR " is put in parentheses.
void buildExprs(const std::vector<ExpressionPtr>& exprs, Builder& builder, std::string_view joiner);

// Conditions joined by " AND ", never starting with a lone " OR " condition.
struct Where : Interface {
  std::vector<ExpressionPtr> Exprs;

  Where() = default;
  explicit Where(std::vector<ExpressionPtr> exprs) : Exprs(std::move(exprs)) {}
  std::string TypeName() const override { return "clause.Where"; }
  std::string Name() const override { return "WHERE"; }
  void Build(Builder& builder) const override;
  void MergeClause(Clause& clause) const override;
};

// A group joined by " AND "; parenthesised when it holds two or more.
struct AndConditions : Expression {
  std::vector<ExpressionPtr> Exprs;

  AndConditions() = default;
  explicit AndConditions(std::vector<ExpressionPtr> exprs) : Exprs(std::move(exprs)) {}
  std::string TypeName() const override { return "clause.AndConditions"; }
  void Build(Builder& builder) const override;
};

// A group joined by " OR "; parenthesised when it holds two or more.
struct OrConditions : Expression {
  std::vector<ExpressionPtr> Exprs;

  OrConditions() = default;
  explicit OrConditions(std::vector<ExpressionPtr> exprs) : Exprs(std::move(exprs)) {}
  std::string TypeName() const override { return "clause.OrConditions"; }
  void Build(Builder& builder) const override;
};

// column = value; " IS NULL" for a null value, " IN (...)" for a list.
struct Eq : Expression {
  kiln::Value Column;
  kiln::Value Value;

  Eq() = default;
  Eq(kiln::Value column, kiln::Value value) : Column(std::move(column)), Value(std::move(value)) {}
  std::string TypeName() const override { return "clause.Eq"; }
  void Build(Builder& builder) const override;
};

// column IN (values); " = " for exactly one non-list value, " IN (NULL)" for none.
struct IN : Expression {
  kiln::Value Column;
  kiln::Values Values;

  IN() = default;
  IN(kiln::Value column, kiln::Values values) : Column(std::move(column)), Values(std::move(values)) {}
  std::string TypeName() const override { return "clause.IN"; }
  void Build(Builder& builder) const override;
};

// The select list; "*" without columns.
struct Select : Interface {
  bool Distinct = false;
  std::vector<Column> Columns;
  ExpressionPtr Expression;

  std::string TypeName() const override { return "clause.Select"; }
  std::string Name() const override { return "SELECT"; }
  void Build(Builder& builder) const override;
  void MergeClause(Clause& clause) const override;
};

// One join of a FROM clause.
struct Join : clause::Expression {
  std::string Type;
  clause::Table Table;
  Where ON;
  std::vector<std::string> Using;
  ExpressionPtr Expression;

  std::string TypeName() const override { return "clause.Join"; }
  void Build(Builder& builder) const override;
};

// The FROM clause; the current table without tables.
struct From : Interface {
  std::vector<clause::Table> Tables;
  std::vector<Join> Joins;

  std::string TypeName() const override { return "clause.From"; }
  std::string Name() const override { return "FROM"; }
  void Build(Builder& builder) const override;
  void MergeClause(Clause& clause) const override;
};

// LIMIT and OFFSET, each a bound value; writes its own keywords.
struct Limit : Interface {
  std::optional<int> Limit;
  int Offset = 0;

  std::string TypeName() const override { return "clause.Limit"; }
  std::string Name() const override { return "LIMIT"; }
  void Build(Builder& builder) const override;
  void MergeClause(Clause& clause) const override;
};

// INTO table (the current table when the name is empty).
struct Insert : Interface {
  clause::Table Table;
  std::string Modifier;

  std::string TypeName() const override { return "clause.Insert"; }
  std::string Name() const override { return "INSERT"; }
  void Build(Builder& builder) const override;
  void MergeClause(Clause& clause) const override;
};

// (columns) VALUES (row),(row); "DEFAULT VALUES" without columns. Writes its own keyword.
struct Values : Interface {
  std::vector<Column> Columns;
  std::vector<kiln::Values> Values;

  std::string TypeName() const override { return "clause.Values"; }
  std::string Name() const override { return "VALUES"; }
  void Build(Builder& builder) const override;
  void MergeClause(Clause& clause) const override;
};

// One column = value of a SET list.
struct Assignment {
  clause::Column Column;
  kiln::Value Value;
};

// The SET list; "primary key = primary key" when empty.
struct Set : Interface {
  std::vector<Assignment> Assignments;

  Set() = default;
  explicit Set(std::vector<Assignment> assignments) : Assignments(std::move(assignments)) {}
  std::string TypeName() const override { return "clause.Set"; }
  std::string Name() const override { return "SET"; }
  void Build(Builder& builder) const override;
  void MergeClause(Clause& clause) const override;
};

// The table of an UPDATE (the current table when the name is empty).
struct Update : Interface {
  std::string Modifier;
  clause::Table Table;

  std::string TypeName() const override { return "clause.Update"; }
  std::string Name() const override { return "UPDATE"; }
  void Build(Builder& builder) const override;
  void MergeClause(Clause& clause) const override;
};

// "DELETE" and its modifier; writes its own keyword.
struct Delete : Interface {
  std::string Modifier;

  std::string TypeName() const override { return "clause.Delete"; }
  std::string Name() const override { return "DELETE"; }
  void Build(Builder& builder) const override;
  void MergeClause(Clause& clause) const override;
};

// The conflict target and action of an INSERT.
struct OnConflict : Interface {
  std::vector<Column> Columns;
  clause::Where Where;
  clause::Where TargetWhere;
  std::string OnConstraint;
  bool DoNothing = false;
  Set DoUpdates;
  bool UpdateAll = false;

  std::string TypeName() const override { return "clause.OnConflict"; }
  std::string Name() const override { return "ON CONFLICT"; }
  void Build(Builder& builder) const override;
  void MergeClause(Clause& clause) const override;
};

// The RETURNING list; "*" without columns.
struct Returning : Interface {
  std::vector<Column> Columns;

  std::string TypeName() const override { return "clause.Returning"; }
  std::string Name() const override { return "RETURNING"; }
  void Build(Builder& builder) const override;
  void MergeClause(Clause& clause) const override;
};

}  // namespace kiln::clause
