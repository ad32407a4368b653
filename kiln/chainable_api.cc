#include <algorithm>
#include <regex>

#include "kiln/kiln.h"
#include "kiln/utils/utils.h"
#include "platform/fmt.h"

namespace kiln {

namespace {

// Group 1: the alias after AS; group 2: the second word of a two-word name.
const std::regex& tableAliasPattern() {
  static const std::regex re(R"((?:.+? AS (\w+)\s*(?:$|,)|^\w+\s+(\w+)$))", std::regex::icase);
  return re;
}

bool hasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// Builds `sql` with `values` into the statement: named placeholders when it holds "@". A leading
// simple-protocol option goes to Vars first, ahead of every value.
void buildTemplate(Statement& stmt, std::string_view sql, const Values& values) {
  Values vars = values;
  if (!vars.empty() && vars.front().Holds<SimpleProtocol>()) {
    stmt.Vars.insert(stmt.Vars.begin(), vars.front());
    vars.erase(vars.begin());
  }
  if (sql.find('@') != std::string_view::npos) {
    clause::NamedExpr(std::string(sql), std::move(vars)).Build(stmt);
  } else {
    clause::Expr(std::string(sql), std::move(vars)).Build(stmt);
  }
}

// Appends a name or a list of names to `selects`; false for any other value.
bool appendNames(const Value& arg, std::vector<std::string>& selects) {
  if (const auto* s = arg.GetIf<std::string>()) {
    selects.push_back(*s);
    return true;
  }
  const Value::List* list = arg.AsList();
  if (!list || !std::all_of(list->begin(), list->end(), [](const Value& v) { return v.Holds<std::string>(); })) {
    return false;
  }
  for (const Value& v : *list) selects.push_back(*v.GetIf<std::string>());
  return true;
}

void clearSelectExpression(Statement& stmt) {
  if (auto it = stmt.Clauses.find("SELECT"); it != stmt.Clauses.end()) it->second.Expression = nullptr;
}

void addSelectExpression(Statement& stmt, bool distinct, clause::ExpressionPtr expr) {
  clause::Select select;
  select.Distinct = distinct;
  select.Expression = std::move(expr);
  stmt.AddClause(select);
}

std::size_t countOf(std::string_view s, char c) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), c)); }

// Splits at every run of characters that separate names.
std::vector<std::string> splitNames(std::string_view text) {
  std::vector<std::string> names;
  std::string current;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && utils::IsValidDBNameChar(static_cast<char32_t>(u))) {
      if (!current.empty()) names.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) names.push_back(std::move(current));
  return names;
}

}  // namespace

std::shared_ptr<DB> DB::Model(Value model, Loc loc) {
  logger::CallerScope scope(loc);
  auto tx = getInstance();
  tx->Statement->Model = std::move(model);
  return tx;
}

std::shared_ptr<DB> DB::Table(std::string_view name, const Values& args, Loc loc) {
  logger::CallerScope scope(loc);
  auto tx = getInstance();
  kiln::Statement& stmt = *tx->Statement;
  if (hasAny(name, " `") || !args.empty()) {
    stmt.TableExpr = clause::Expr(std::string(name), args);
    std::string text(name);
    if (std::smatch m; std::regex_search(text, m, tableAliasPattern())) {
      stmt.Table = m[1].matched && m[1].length() > 0 ? m[1].str() : m[2].str();
    }
  } else if (std::count(name.begin(), name.end(), '.') == 1) {
    stmt.TableExpr = clause::Expr(stmt.Quote(Value(name)));
    stmt.Table = std::string(name.substr(name.find('.') + 1));
  } else if (!name.empty()) {
    stmt.TableExpr = clause::Expr(stmt.Quote(Value(name)));
    stmt.Table = std::string(name);
  } else {
    stmt.TableExpr.reset();
    stmt.Table.clear();
  }
  return tx;
}

std::shared_ptr<DB> DB::Where(const Value& query, const Values& args, Loc loc) {
  logger::CallerScope scope(loc);
  auto tx = getInstance();
  if (auto conds = tx->Statement->BuildCondition(query, args); !conds.empty()) {
    tx->Statement->AddClause(clause::Where(std::move(conds)));
  }
  return tx;
}

std::shared_ptr<DB> DB::Limit(int limit, Loc loc) {
  logger::CallerScope scope(loc);
  auto tx = getInstance();
  clause::Limit clause;
  clause.Limit = limit;
  tx->Statement->AddClause(clause);
  return tx;
}

std::shared_ptr<DB> DB::Clauses(const Values& exprs, Loc loc) {
  logger::CallerScope scope(loc);
  auto tx = getInstance();
  Values where_conds;
  for (const Value& expr : exprs) {
    if (const auto* c = expr.Capability<clause::Interface>()) {
      tx->Statement->AddClause(*c);
    } else if (const auto* modifier = expr.Capability<StatementModifier>()) {
      modifier->ModifyStatement(*tx->Statement);
    } else {
      where_conds.push_back(expr);
    }
  }
  if (!where_conds.empty()) {
    Values rest(where_conds.begin() + 1, where_conds.end());
    tx->Statement->AddClause(clause::Where(tx->Statement->BuildCondition(where_conds.front(), rest)));
  }
  return tx;
}

std::shared_ptr<DB> DB::Select(const Value& query, const Values& args, Loc loc) {
  logger::CallerScope scope(loc);
  auto tx = getInstance();
  kiln::Statement& stmt = *tx->Statement;
  bool distinct = Statement->Distinct;
  auto unsupported = [&] {
    tx->AddError(platform::Errorf("unsupported select args %v %v", query.String(), Value(args).String()));
  };
  if (const Value::List* list = query.AsList()) {
    stmt.Selects.clear();
    if (!appendNames(query, stmt.Selects) && !list->empty()) {
      unsupported();
      return tx;
    }
    for (const Value& arg : args) {
      if (!appendNames(arg, stmt.Selects)) {
        unsupported();
        return tx;
      }
    }
    clearSelectExpression(stmt);
  } else if (const auto* text = query.GetIf<std::string>()) {
    if (!args.empty() && countOf(*text, '?') >= args.size()) {
      addSelectExpression(stmt, distinct, clause::Share(clause::Expr(*text, args)));
    } else if (!args.empty() && countOf(*text, '@') > 0) {
      addSelectExpression(stmt, distinct, clause::Share(clause::NamedExpr(*text, args)));
    } else {
      stmt.Selects = {*text};
      for (const Value& arg : args) {
        if (!appendNames(arg, stmt.Selects)) {
          addSelectExpression(stmt, distinct, clause::Share(clause::Expr(*text, args)));
          return tx;
        }
      }
      clearSelectExpression(stmt);
    }
  } else {
    unsupported();
  }
  return tx;
}

std::shared_ptr<DB> DB::Omit(const std::vector<std::string>& columns, Loc loc) {
  logger::CallerScope scope(loc);
  auto tx = getInstance();
  if (columns.size() == 1 && columns.front().find(',') != std::string::npos) {
    tx->Statement->Omits = splitNames(columns.front());
  } else {
    tx->Statement->Omits = columns;
  }
  return tx;
}

std::shared_ptr<DB> DB::Raw(std::string_view sql, const Values& args, Loc loc) {
  logger::CallerScope scope(loc);
  auto tx = getInstance();
  tx->Statement->SQL.clear();
  buildTemplate(*tx->Statement, sql, args);
  return tx;
}

std::shared_ptr<DB> DB::Scopes(const std::vector<ScopeFunc>& funcs, Loc loc) {
  logger::CallerScope scope(loc);
  auto tx = getInstance();
  tx->Statement->scopes.insert(tx->Statement->scopes.end(), funcs.begin(), funcs.end());
  return tx;
}

std::shared_ptr<DB> DB::Exec(std::string_view sql, const Values& args, Loc loc) {
  logger::CallerScope scope(loc);
  auto tx = Raw(sql, args);
  return tx->Callback().Raw().Execute(tx);
}

}  // namespace kiln
