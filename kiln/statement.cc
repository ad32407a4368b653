/*
 * Collects the parts of one SQL statement and renders them into text plus bound variables. Clauses
 * are merged by name, and Build later writes the requested ones in order; their expressions call
 * back into the quoting and variable functions, which append to SQL and Vars together so that
 * placeholders and values stay in step. Conditions given as text, maps, records, keys or other
 * handles are first turned into expressions. Names, placeholders and types are left to the
 * dialect, so these calls need DB to be set. Errors met while rendering are recorded through
 * AddError, and rendering goes on.
 */
#include "kiln/statement.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <typeinfo>

#include "kiln/errors.h"
#include "kiln/kiln.h"
#include "kiln/model_records.h"
#include "kiln/model_schema.h"
#include "kiln/utils/text.h"

namespace kiln {

// ---- SettingsMap ----

SettingsMap::SettingsMap(const SettingsMap& other) {
  // The source is locked while its map is copied; the new object needs no lock, as nobody else can
  // see it yet.
  std::lock_guard<std::mutex> lock(other.mu_);
  entries_ = other.entries_;
}

SettingsMap& SettingsMap::operator=(const SettingsMap& other) {
  if (this == &other) return *this;
  // The copy is taken under the other map's lock and stored under this one's. The two locks are
  // never held together, so a = b and b = a on two threads cannot deadlock.
  std::map<std::string, Value> copy;
  {
    std::lock_guard<std::mutex> lock(other.mu_);
    copy = other.entries_;
  }
  std::lock_guard<std::mutex> lock(mu_);
  entries_ = std::move(copy);
  return *this;
}

void SettingsMap::Store(const std::string& key, Value value) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_[key] = std::move(value);
}

std::pair<Value, bool> SettingsMap::Load(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return {Value{}, false};
  // Returns a copy, which stays valid after the lock is released even if the entry is then
  // replaced or deleted.
  return {it->second, true};
}

void SettingsMap::Delete(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.erase(key);
}

void SettingsMap::Range(const std::function<bool(const std::string&, const Value&)>& fn) const {
  // The callback runs on a copy with the lock released, so it may call Store or Delete on this
  // same map. It does not see such changes during the walk.
  std::map<std::string, Value> copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    copy = entries_;
  }
  for (const auto& [k, v] : copy) {
    if (!fn(k, v)) return;
  }
}

// ---- writing text and names ----

void Statement::WriteString(std::string_view s) { SQL.append(s); }
void Statement::WriteByte(char c) { SQL.push_back(c); }
void Statement::WriteQuoted(const Value& value) { QuoteTo(*this, value); }

namespace {

// Collects what is written into a text of its own.
struct TextWriter : clause::Writer {
  std::string text;
  void WriteByte(char c) override { text.push_back(c); }
  void WriteString(std::string_view s) override { text.append(s); }
};

}  // namespace

// Uses a writer of its own so that a name can be quoted without adding it to SQL.
std::string Statement::Quote(const Value& value) {
  TextWriter writer;
  QuoteTo(writer, value);
  return writer.text;
}

// A raw name is written exactly as given, while any other goes through the dialect's quoting.
void Statement::quoteName(clause::Writer& writer, std::string_view name, bool raw) {
  if (raw) {
    writer.WriteString(name);
  } else {
    DB->Config->Dialector->QuoteTo(writer, name);
  }
}

void Statement::quoteTable(clause::Writer& writer, const clause::Table& table) {
  // The placeholder name stands for the statement's own table and is resolved here, at rendering
  // time, so a clause can be built before the table is known. A table expression takes precedence
  // over the plain name.
  if (table.Name == clause::kCurrentTable) {
    if (TableExpr) {
      TableExpr->Build(*this);
    } else {
      quoteName(writer, Table, table.Raw);
    }
  } else {
    quoteName(writer, table.Name, table.Raw);
  }
  if (!table.Alias.empty()) {
    writer.WriteByte(' ');
    quoteName(writer, table.Alias, table.Raw);
  }
}

void Statement::quoteColumn(clause::Writer& writer, const clause::Column& column) {
  if (!column.Table.empty()) {
    // A column of the current table named "id" with Table set to "memos" becomes "memos"."id"
    // under double-quote quoting.
    quoteName(writer, column.Table == clause::kCurrentTable ? std::string_view(Table) : column.Table, column.Raw);
    writer.WriteByte('.');
  }
  // The primary key placeholder needs a schema. Without one, or without a usable key, an error is
  // recorded and no name is written.
  if (column.Name == clause::kPrimaryKey) {
    if (!Schema) {
      (void)AddError(ErrModelValueRequired);
    } else if (auto [name, err] = detail::primaryColumnName(*Schema); err) {
      (void)AddError(err);
    } else {
      quoteName(writer, name, column.Raw);
    }
  } else {
    quoteName(writer, column.Name, column.Raw);
  }
  if (!column.Alias.empty()) {
    writer.WriteString(" AS ");
    quoteName(writer, column.Alias, column.Raw);
  }
}

namespace {

// False for an empty list, which would otherwise count as a list of every type.
template <class T>
bool allOf(const Value::List& list) {
  return !list.empty() &&
         std::all_of(list.begin(), list.end(), [](const Value& v) { return v.Holds<T>(); });
}

}  // namespace

// The order matters: tables, columns and uniform lists are recognised by type first, then
// expressions, and whatever remains is quoted as a name, by its text form if it is not a string.
void Statement::QuoteTo(clause::Writer& writer, const Value& value) {
  if (const auto* table = value.GetIf<clause::Table>()) return quoteTable(writer, *table);
  if (const auto* column = value.GetIf<clause::Column>()) return quoteColumn(writer, *column);
  // The list must consist wholly of columns or wholly of strings; it is written as a bracketed
  // group such as ("a","b").
  if (const Value::List* list = value.AsList(); list && (allOf<clause::Column>(*list) || allOf<std::string>(*list))) {
    writer.WriteByte('(');
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0) writer.WriteByte(',');
      if (const auto* column = (*list)[i].GetIf<clause::Column>()) {
        quoteColumn(writer, *column);
      } else {
        quoteName(writer, *(*list)[i].GetIf<std::string>(), false);
      }
    }
    writer.WriteByte(')');
    return;
  }
  if (const auto* expr = value.Capability<clause::Expr>()) return expr->Build(*this);
  if (const auto* text = value.GetIf<std::string>()) return quoteName(writer, *text, false);
  quoteName(writer, value.String(), false);
}

// ---- values ----

void Statement::AddVar(clause::Writer& writer, const Values& values) {
  // Writes commas between the values but no brackets; those come from addVar when it meets a list.
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) writer.WriteByte(',');
    addVar(writer, values[i]);
  }
}

void Statement::BindVarTo(clause::Writer& writer, const Value& value) {
  DB->Config->Dialector->BindVarTo(writer, *this, value);
}

void Statement::addVar(clause::Writer& writer, const Value& value) {
  auto bind = [&] {
    // Appended before the placeholder is written, so Vars already counts this value when the
    // dialect numbers it: the first value is $1 in a dialect with numbered placeholders.
    Vars.push_back(value);
    BindVarTo(writer, value);
  };
  std::visit(Overloaded{
                 [&](const std::shared_ptr<const Value::List>& list) {
                   if (list->empty()) {
                     // An empty pair of brackets is not valid in SQL. IN (NULL) is, and it matches
                     // no row.
                     writer.WriteString("(NULL)");
                     return;
                   }
                   writer.WriteByte('(');
                   // Calls back into addVar for every element, so nested lists get brackets of
                   // their own: [1,[2,3]] becomes ($1,($2,$3)).
                   AddVar(writer, *list);
                   writer.WriteByte(')');
                 },
                 [&](const NamedArg& named) { Vars.push_back(named.Val ? *named.Val : Value{}); },
                 [&](const clause::Table& table) { quoteTable(writer, table); },
                 [&](const clause::Column& column) { quoteColumn(writer, column); },
                 [&](const std::shared_ptr<kiln::DB>& sub) { addSubQuery(writer, *sub); },
                 // An option of the client, not a value: it takes no placeholder.
                 [&](SimpleProtocol) { Vars.push_back(value); },
                 [&](const Value::ObjectPtr& object) {
                   // The common case, an expression as such, needs no capability search.
                   if (object && typeid(*object) == typeid(clause::Expr)) {
                     object->AsExpression()->Build(*this);
                   } else if (const auto* kv = dynamic_cast<const KilnValuer*>(object.get())) {
                     // The result goes through addVar again, so it may itself be an expression, a
                     // list or a plain value.
                     Value expr(kv->KilnValue(Context, *DB));
                     addVar(writer, expr);
                   } else if (const auto* ci = dynamic_cast<const clause::Interface*>(object.get())) {
                     // A clause used as a value is merged into a temporary one and rendered in
                     // place, without touching Clauses.
                     clause::Clause c;
                     c.Name = ci->Name();
                     ci->MergeClause(c);
                     c.Build(*this);
                   } else if (const auto* ex = dynamic_cast<const clause::Expression*>(object.get())) {
                     ex->Build(*this);
                   } else {
                     bind();
                   }
                 },
                 [&](const auto&) { bind(); },
             },
             value.variant());
}

// Renders another handle's query inside this statement with one shared numbering of variables. The
// inner statement starts from the outer variables, and its final text and variables are taken back
// at the end.
void Statement::addSubQuery(clause::Writer& writer, kiln::DB& sub) {
  kiln::Session options;
  options.Logger = logger::Discard();
  // The inner query is needed for its text alone, so it must not run.
  options.DryRun = true;
  auto subdb = sub.Session(options)->getInstance();
  Statement& st = *subdb->Statement;
  if (!sub.Statement->SQL.empty()) {
    Values vars = st.Vars;
    std::string sql = sub.Statement->SQL;
    st.Vars.clear();
    // Turns the finished text back into a template. Vars grows with each step, so the dialect
    // yields the placeholder belonging to that value, and its first occurrence becomes "?".
    for (const Value& v : vars) {
      st.Vars.push_back(v);
      TextWriter bind_var;
      sub.BindVarTo(bind_var, st, v);
      const std::string& placeholder = bind_var.text;
      if (auto pos = sql.find(placeholder); pos != std::string::npos && !placeholder.empty()) {
        sql = sql.substr(0, pos) + '?' + sql.substr(pos + placeholder.size());
      }
    }
    st.SQL.clear();
    // Starting from the outer variables shifts the numbers: with one outer value, an inner "id >
    // $1" became "id > ?" above and is now written "id > $2".
    st.Vars = Vars;
    if (sql.find('@') != std::string::npos) {
      clause::NamedExpr(sql, vars).Build(st);
    } else {
      clause::Expr(sql, vars).Build(st);
    }
  } else {
    // No text exists yet, so the query chain builds it. The outer variables go first to keep their
    // numbers.
    Values merged = Vars;
    merged.insert(merged.end(), st.Vars.begin(), st.Vars.end());
    st.Vars = std::move(merged);
    subdb->Callback().Query().Execute(subdb);
  }
  writer.WriteString(subdb->Statement->SQL);
  // Replaces the list instead of appending, because the inner list already begins with the outer
  // variables.
  Vars = subdb->Statement->Vars;
}

Error Statement::AddError(const Error& err) {
  // A statement that belongs to no handle has nowhere to record the error, so it is just returned.
  if (DB == nullptr) return err;
  return DB->AddError(err);
}

// ---- clauses ----

void Statement::AddClause(const clause::Interface& clause) {
  // A modifier changes the statement at once and gets no entry of its own; what it wants to keep
  // it adds itself.
  if (const auto* modifier = dynamic_cast<const StatementModifier*>(&clause)) {
    modifier->ModifyStatement(*this);
    return;
  }
  std::string name = clause.Name();
  // Creates the entry or finds the earlier one, and MergeClause then decides how both combine.
  clause::Clause& c = Clauses[name];
  c.Name = name;
  clause.MergeClause(c);
}

void Statement::AddClauseIfNotExists(const clause::Interface& clause) {
  auto it = Clauses.find(clause.Name());
  // An entry without an expression counts as absent, since a clause may have been named but not
  // filled.
  if (it == Clauses.end() || !it->second.Expression) AddClause(clause);
}

// The order of names sets the order in the SQL text, not the order in which clauses were added.
// Absent names are skipped, and the space is written just between clauses that exist.
void Statement::Build(const std::vector<std::string>& names) {
  bool first_written = false;
  for (const std::string& name : names) {
    auto it = Clauses.find(name);
    if (it == Clauses.end()) continue;
    if (first_written) WriteByte(' ');
    first_written = true;
    const auto& builders = DB->Config->ClauseBuilders;
    // A builder configured for this clause name replaces the default rendering.
    if (auto b = builders.find(name); b != builders.end() && b->second) {
      b->second(it->second, *this);
    } else {
      it->second.Build(*this);
    }
  }
}

// ---- schema ----

Error Statement::Parse(const Value& model) { return ParseWithSpecialTableName(model, ""); }

Error Statement::ParseWithSpecialTableName(const Value& model, std::string_view special_table) {
  auto [parsed, err] = detail::parseSchema(model, *DB->Config, special_table);
  Schema = parsed;
  // A table chosen earlier is kept; the schema's name fills in only when none is set.
  if (!err && Table.empty() && Schema) {
    std::string table = detail::schemaTable(*Schema);
    // For "app.memos" the quoted full name becomes the table expression, while Table keeps "memos"
    // to qualify columns. A name with no dot or with several is used whole.
    if (std::count(table.begin(), table.end(), '.') == 1) {
      TableExpr = clause::Expr(Quote(Value(table)));
      Table = table.substr(table.find('.') + 1);
    } else {
      Table = table;
    }
  }
  return err;
}

// ---- conditions ----

namespace {

// Accepts one optional sign and at least one digit: "-12" is a literal, "+" and "" are not. Such
// texts are taken as keys and not as SQL.
bool isIntegerLiteral(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool contains(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

// A single condition as itself (unless it is an OR group), several as one AND group.
clause::ExpressionPtr andOf(std::vector<clause::ExpressionPtr> conds) {
  // A single OR group still gets an AND group around it, so that it joins other conditions as one
  // unit.
  if (conds.size() == 1 && !dynamic_cast<const clause::OrConditions*>(conds.front().get())) return conds.front();
  return clause::Share(clause::AndConditions(std::move(conds)));
}

bool isNamedMap(const Value::List& list) { return allOf<NamedArg>(list); }

// Sorted by name so that the same entries give the same SQL whatever order they came in; equal
// names keep their order.
std::vector<const NamedArg*> sortedEntries(const Value::List& list) {
  std::vector<const NamedArg*> entries;
  for (const Value& v : list) entries.push_back(v.GetIf<NamedArg>());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const NamedArg* a, const NamedArg* b) { return a->Name < b->Name; });
  return entries;
}

void addMapConditions(const Value::List& map, std::vector<clause::ExpressionPtr>& conds) {
  for (const NamedArg* entry : sortedEntries(map)) {
    Value v = entry->Val ? *entry->Val : Value{};
    // A list becomes IN and anything else an equality, so {age: 3, id: [1,2]} gives a test on age
    // followed by an IN on id. A missing value is compared as null.
    if (const Value::List* list = v.AsList()) {
      conds.push_back(clause::Share(clause::IN(Value(entry->Name), *list)));
    } else {
      conds.push_back(clause::Share(clause::Eq(Value(entry->Name), v)));
    }
  }
}

void addSubQueryConditions(kiln::DB& sub, std::vector<clause::ExpressionPtr>& conds) {
  // Pending scopes are applied first, so that the conditions they add are included.
  auto applied = sub.executeScopes();
  const auto& clauses = applied->Statement->Clauses;
  auto it = clauses.find("WHERE");
  if (it == clauses.end()) return;
  if (const auto* where = dynamic_cast<const clause::Where*>(it->second.Expression.get())) {
    std::vector<clause::ExpressionPtr> exprs = where->Exprs;
    if (exprs.size() == 1) {
      if (const auto* ors = dynamic_cast<const clause::OrConditions*>(exprs.front().get())) {
        // As the whole content of a nested group, a lone OR has nothing before it to be joined to,
        // so its members are regrouped under AND.
        exprs.front() = clause::Share(clause::AndConditions(ors->Exprs));
      }
    }
    conds.push_back(andOf(std::move(exprs)));
  } else if (it->second.Expression) {
    conds.push_back(it->second.Expression);
  }
}

}  // namespace

// Text is tried as SQL first. Anything left over, including integer texts, is handled argument by
// argument as maps, handles, expressions, records or primary keys. The result is empty or a single
// expression.
std::vector<clause::ExpressionPtr> Statement::BuildCondition(const Value& query, const Values& args) {
  if (const auto* s = query.GetIf<std::string>(); s && !isIntegerLiteral(*s)) {
    if (s->empty() && args.empty()) return {};
    // Without arguments the text is taken as complete SQL; with a "?" the arguments fill the
    // marks. This is tested before "@", so a text with both uses positional arguments.
    if (args.empty() || contains(*s, '?')) return {clause::Share(clause::Expr(*s, args))};
    if (contains(*s, '@')) return {clause::Share(clause::NamedExpr(*s, args))};
    // An inner blank marks a piece of SQL. Trimming first keeps a plain name with blanks around it
    // on the path to the equality below.
    if (contains(utils::TrimSpace(*s), ' ')) return {clause::Share(clause::Expr(*s, args))};
    // A single word with one argument is a column name: "name" and "x" give name = "x". With more
    // arguments it falls through to the general handling.
    if (args.size() == 1) return {clause::Share(clause::Eq(query, args.front()))};
  }
  // From here the query is simply the first argument, so ("10") and (1, 2, 3) take the same path.
  Values all;
  all.reserve(args.size() + 1);
  all.push_back(query);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<clause::ExpressionPtr> conds;
  for (std::size_t idx = 0; idx < all.size(); ++idx) {
    Value arg = all[idx];
    if (const auto* valuer = arg.Capability<Valuer>()) arg = valuer->Value().first;
    std::vector<std::string> selected;
    // Strings after the first argument may name the columns to use when that first argument is a
    // record, so they are gathered for it alone.
    if (idx == 0) {
      for (std::size_t i = 1; i < all.size(); ++i) {
        if (const auto* name = all[i].GetIf<std::string>()) selected.push_back(*name);
      }
    }
    if (const Value::List* list = arg.AsList(); list && isNamedMap(*list)) {
      addMapConditions(*list, conds);
    } else if (const auto* sub = arg.GetIf<std::shared_ptr<kiln::DB>>()) {
      addSubQueryConditions(**sub, conds);
    } else if (const auto* object = arg.AsObject(); object && dynamic_cast<const clause::Expression*>(object)) {
      // The cast pointer shares ownership with the value, so the expression outlives the argument.
      conds.push_back(std::dynamic_pointer_cast<const clause::Expression>(*arg.GetIf<Value::ObjectPtr>()));
    } else if (detail::modelConditions(*this, arg, selected, conds)) {
      // The remaining arguments hold the column names just used, so they must not be read as
      // conditions too.
      if (!selected.empty()) break;
    } else if (arg.IsNull()) {
      (void)AddError(ErrInvalidData);
    } else if (conds.empty()) {
      if (all.size() == 1 && arg.AsList()) {
        // An empty list of keys gives no condition at all, not one that matches nothing.
        if (arg.AsList()->empty()) return {};
        return {clause::Share(clause::IN(Value(clause::PrimaryColumn()), *arg.AsList()))};
      }
      conds.push_back(clause::Share(clause::IN(Value(clause::PrimaryColumn()), all)));
    }
  }
  if (conds.empty()) return {};
  return {andOf(std::move(conds))};
}

// ---- copies ----

Statement::Statement(const Statement& from, CloneTag)
    : Unscoped(from.Unscoped),
      Distinct(from.Distinct),
      RaiseErrorOnNotFound(from.RaiseErrorOnNotFound),
      SkipHooks(from.SkipHooks),
      TableExpr(from.TableExpr),
      Table(from.Table),
      Model(from.Model),
      Dest(from.Dest),
      ReflectValue(from.ReflectValue),
      Clauses(from.Clauses),
      Selects(from.Selects),
      Omits(from.Omits),
      ColumnMapping(from.ColumnMapping),
      Joins(from.Joins),
      Preloads(from.Preloads),
      Settings(from.Settings),
      ConnPool(from.ConnPool),
      Schema(from.Schema),
      Context(from.Context),
      scopes(from.scopes) {
  // Variables are copied along with finished text because its placeholders refer to them. Without
  // text they stay behind, so that a fresh rendering numbers from the start.
  if (!from.SQL.empty()) {
    SQL = from.SQL;
    Vars = from.Vars;
  }
}

std::shared_ptr<Statement> Statement::clone() const { return std::make_shared<Statement>(*this, CloneTag{}); }

// ---- record helpers ----

void Statement::SetColumn(std::string_view name, const Value& value, bool from_callbacks) {
  if (const auto* ref = Dest.Capability<DestRef>()) {
    // Maps have no schema to check against, so the value is stored under the name as given.
    if (auto* const* map = std::get_if<RowMap*>(&ref->Target)) {
      (**map)[std::string(name)] = value;
      return;
    }
    if (auto* const* maps = std::get_if<std::vector<RowMap>*>(&ref->Target)) {
      auto& list = **maps;
      // Callbacks set the value in every row; other callers set it in the current row, and an
      // index outside the list changes nothing.
      if (from_callbacks) {
        for (RowMap& m : list) m[std::string(name)] = value;
      } else if (CurDestIndex >= 0 && static_cast<std::size_t>(CurDestIndex) < list.size()) {
        list[CurDestIndex][std::string(name)] = value;
      }
      return;
    }
  }
  // Destinations other than maps are handled as records, and a name that cannot be set there
  // records an error.
  if (!detail::setRecordColumn(*this, name, value, from_callbacks)) (void)AddError(ErrInvalidField);
}

namespace {

// A name given to Select or Omit, read as an optional "table." and then "*" or a column; each
// word may have one other byte (a quote) on either side.
struct MatchedName {
  std::string_view table;
  bool star = false;
  std::string_view column;
};

// The word of `s` with at most one other byte on either side; empty when `s` is not that.
std::string_view wrappedWord(std::string_view s) {
  // For a quoted "name" of six characters the word runs from 1 to 5 and one byte is left, which is
  // allowed. With two or more bytes left the text is no wrapped word.
  const std::size_t begin = !s.empty() && !utils::IsWordChar(s.front()) ? 1 : 0;
  std::size_t end = begin;
  while (end < s.size() && utils::IsWordChar(s[end])) ++end;
  if (end == begin || s.size() - end > 1) return {};
  return s.substr(begin, end - begin);
}

// The part after the table: "*" or a wrapped word.
bool matchTail(std::string_view s, MatchedName& out) {
  out.star = s == "*";
  out.column = out.star ? std::string_view() : wrappedWord(s);
  return out.star || !out.column.empty();
}

// `name` split as described at MatchedName; a table is tried first, with the byte before its
// dot taken as a quote when it can be. Nothing when the name has another form.
std::optional<MatchedName> matchName(std::string_view name) {
  MatchedName out;
  std::size_t word = !name.empty() && !utils::IsWordChar(name.front()) ? 1 : 0;
  std::size_t end = word;
  while (end < name.size() && utils::IsWordChar(name[end])) ++end;
  if (end > word) {
    out.table = name.substr(word, end - word);
    // In "memos"."id" the closing quote is at 6 and the dot at 7, found as end + 1. In memos.id
    // the word is followed by the dot itself, found as end.
    for (std::size_t dot : {end + 1, end}) {
      if (dot < name.size() && name[dot] == '.' && !utils::IsWordChar(name[end]) && matchTail(name.substr(dot + 1), out)) {
        return out;
      }
    }
  }
  // The attempt with a table may have filled this in, so it is cleared before the name is read as
  // a lone column.
  out.table = {};
  if (matchTail(name, out)) return out;
  return std::nullopt;
}

// Later marks overwrite earlier ones, so the order of calls and of names decides. A name is
// resolved as "*", as the associations word, through the schema, then by its form; failing these
// it is recorded as written.
void markColumns(Statement& stmt, const std::vector<std::string>& names, bool mark,
                 std::map<std::string, bool>& results, bool& select_all) {
  for (const std::string& name : names) {
    if (name == "*") {
      if (stmt.Schema) {
        for (const std::string& c : detail::columnNames(*stmt.Schema)) results[c] = mark;
      }
      if (mark) select_all = true;
    } else if (name == clause::kAssociations) {
      if (stmt.Schema) {
        for (const std::string& r : detail::relationshipNames(*stmt.Schema)) results[r] = mark;
      }
    } else if (auto [column, found] = stmt.Schema ? detail::lookUpColumn(*stmt.Schema, name)
                                                  : std::pair<std::string, bool>{"", false};
               found) {
      results[column] = mark;
    } else if (std::optional<MatchedName> m = matchName(name);
               m && (m->table.empty() || m->table == stmt.Table)) {
      // Marks the schema's columns but leaves select_all alone, unlike a bare "*".
      if (m->star) {
        if (stmt.Schema) {
          for (const std::string& c : detail::columnNames(*stmt.Schema)) results[c] = mark;
        }
      } else {
        results[std::string(m->column)] = mark;
      }
    } else {
      results[name] = mark;
    }
  }
}

}  // namespace

std::pair<std::map<std::string, bool>, bool> Statement::SelectAndOmitColumns(bool require_create,
                                                                             bool require_update) {
  std::map<std::string, bool> results;
  bool select_all = false;
  markColumns(*this, Selects, true, results, select_all);
  bool ignored = false;
  // Runs after the selection so that an omitted column wins over a selected one; its "*" has no
  // say in whether the selection is complete.
  markColumns(*this, Omits, false, results, ignored);
  if (Schema) {
    // Applied last, so that naming a column in Select cannot make a field writable that the schema
    // forbids.
    if (require_create) {
      for (const std::string& c : detail::columnsNotCreatable(*Schema)) results[c] = false;
    }
    if (require_update) {
      for (const std::string& c : detail::columnsNotUpdatable(*Schema)) results[c] = false;
    }
  }
  // The flag tells whether unlisted columns are excluded: true for Select("name"), false with no
  // selection or with "*".
  return {results, !Selects.empty() && !select_all};
}

// ---- forwarders ----

std::string Statement::DataTypeOf(const schema::Field& field) { return DB->Config->Dialector->DataTypeOf(field); }
std::shared_ptr<const clause::Expression> Statement::DefaultValueOf(const schema::Field& field) {
  return DB->Config->Dialector->DefaultValueOf(field);
}
std::string Statement::Explain(std::string_view sql, const Values& vars) {
  return DB->Config->Dialector->Explain(sql, vars);
}
std::string Statement::Name() { return DB->Config->Dialector->Name(); }

}  // namespace kiln
