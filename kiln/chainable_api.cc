#include <algorithm>
#include <span>

#include "kiln/kiln.h"
#include "kiln/utils/text.h"
#include "kiln/utils/utils.h"
#include "platform/fmt.h"

namespace kiln {

namespace {

// Room for the text of a written statement before it grows: a CREATE INDEX or an ALTER TABLE.
constexpr std::size_t kWrittenStatementSize = 256;

std::size_t wordEnd(std::string_view s, std::size_t pos) {
  while (pos < s.size() && utils::IsWordChar(s[pos])) ++pos;
  return pos;
}

// The word W when " AS W" (AS in any case) starts at `at` and only white space follows W up to
// the end or a comma; empty otherwise.
std::string_view aliasAfterAs(std::string_view s, std::size_t at) {
  if (s.size() - at < 5 || !utils::EqualFold(s.substr(at, 4), " AS ")) return {};
  const std::size_t begin = at + 4;
  const std::size_t end = wordEnd(s, begin);
  std::size_t rest = end;
  while (rest < s.size() && utils::IsSpace(s[rest])) ++rest;
  if (end == begin || (rest < s.size() && s[rest] != ',')) return {};
  return s.substr(begin, end - begin);
}

// The first alias after " AS " with a byte other than a line break before it, and whether the
// text before it is free of line breaks.
std::pair<std::string_view, bool> firstAsAlias(std::string_view s) {
  bool unbroken = true;
  for (std::size_t at = 1; at < s.size(); ++at) {
    const char before = s[at - 1];
    if (before == '\n' || before == '\r') {
      unbroken = false;
    } else if (std::string_view alias = aliasAfterAs(s, at); !alias.empty()) {
      return {alias, unbroken};
    }
  }
  return {{}, false};
}

// The second word when `s` is two words with white space between them; empty otherwise.
std::string_view secondWord(std::string_view s) {
  const std::size_t first = wordEnd(s, 0);
  std::size_t second = first;
  while (second < s.size() && utils::IsSpace(s[second])) ++second;
  if (first == 0 || second == first || wordEnd(s, second) != s.size()) return {};
  return s.substr(second);
}

// The name a table expression goes by: the alias after its first " AS " that ends the text or
// a comma-separated item, else the second of exactly two words. Empty when neither is there.
std::string_view tableAlias(std::string_view s) {
  const auto [alias, unbroken] = firstAsAlias(s);
  if (!alias.empty() && unbroken) return alias;
  if (std::string_view word = secondWord(s); !word.empty()) return word;
  return alias;
}

bool hasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// Builds `sql` with `values` into the statement: named placeholders when it holds "@". A leading
// simple-protocol option goes to Vars first, ahead of every value.
void buildTemplate(Statement& stmt, std::string_view sql, const Values& values) {
  std::span<const Value> vars(values);
  if (!vars.empty() && vars.front().Holds<SimpleProtocol>()) {
    stmt.Vars.insert(stmt.Vars.begin(), vars.front());
    vars = vars.subspan(1);
  }
  if (sql.find('@') != std::string_view::npos) {
    clause::NamedExpr::BuildText(stmt, sql, vars);
  } else {
    clause::Expr::BuildText(stmt, sql, vars);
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
    if (std::string_view alias = tableAlias(name); !alias.empty()) stmt.Table = std::string(alias);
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
  // Each value takes the place of its mark with a name, an expression or a placeholder.
  tx->Statement->SQL.reserve(sql.size() + 16 * args.size());
  buildTemplate(*tx->Statement, sql, args);
  return tx;
}

std::shared_ptr<DB> DB::Scopes(const std::vector<ScopeFunc>& funcs, Loc loc) {
  logger::CallerScope scope(loc);
  auto tx = getInstance();
  tx->Statement->scopes.insert(tx->Statement->scopes.end(), funcs.begin(), funcs.end());
  return tx;
}

std::shared_ptr<DB> DB::WithChange(kiln::Change change, Loc loc) {
  logger::CallerScope scope(loc);
  auto tx = getInstance();
  tx->Statement->Change = std::make_shared<const kiln::Change>(std::move(change));
  return tx;
}

std::shared_ptr<DB> DB::Exec(std::string_view sql, const Values& args, Loc loc) {
  logger::CallerScope scope(loc);
  auto tx = Raw(sql, args);
  return tx->Callback().Raw().Execute(tx);
}

std::shared_ptr<DB> DB::ExecWritten(const std::function<void(kiln::Statement& stmt)>& write, Loc loc) {
  logger::CallerScope scope(loc);
  auto tx = getInstance();
  tx->Statement->SQL.clear();
  tx->Statement->SQL.reserve(kWrittenStatementSize);
  write(*tx->Statement);
  return tx->Callback().Raw().Execute(tx);
}

}  // namespace kiln
