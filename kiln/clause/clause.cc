/*
 * Writes SQL clauses and conditions into a Builder and merges a new clause into the one already
 * registered. A MergeClause leaves its result in Clause::Expression as a shared const object, so
 * merging builds a new object instead of changing the registered one. Clause::Build later writes
 * the clause name and the parts around it and calls that expression's Build. Condition lists pass
 * through buildExprs, which calls back into the groups nested in them and decides on joiners and
 * parentheses. Text and values go to the builder in one left-to-right pass, so the order of the
 * calls is the order in which the values arrive.
 */
#include "kiln/clause/clause.h"

#include <algorithm>
#include <map>

#include "kiln/utils/text.h"

namespace kiln::clause {

namespace {

// The spaces on both sides also serve joinsConditions as a word test: "brand = 1" holds no " AND
// ".
constexpr std::string_view kAndWithSpace = " AND ";
constexpr std::string_view kOrWithSpace = " OR ";

void addVar(Builder& builder, const kiln::Value& value) { builder.AddOneVar(builder, value); }

// A "?" right after "(" (or in an expression without parentheses): a list is spread in place,
// its elements separated by ","; an empty list is one NULL. Anything else (a value converter
// included) goes to AddVar whole.
void writeSpread(Builder& builder, const kiln::Value& value) {
  const kiln::Value::List* list = value.AsList();
  if (list == nullptr) {
    addVar(builder, value);
    return;
  }
  // Without this, "IN (?)" with an empty list would become "IN ()".
  if (list->empty()) {
    addVar(builder, kiln::Value{});
    return;
  }
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i > 0) builder.WriteByte(',');
    addVar(builder, (*list)[i]);
  }
}

void writePositional(Builder& builder, const kiln::Value& value, bool spread) {
  if (spread) {
    writeSpread(builder, value);
  } else {
    addVar(builder, value);
  }
}

// Writes one byte of a template and keeps the after-parenthesis flag in step with it.
void writeTemplateByte(Builder& builder, char c, bool& after_parenthesis) {
  // Only the byte directly before a mark counts: "(?" spreads a list, while the space in "( ?"
  // clears the flag again.
  after_parenthesis = c == '(';
  builder.WriteByte(c);
}

kiln::Value namedValue(const kiln::NamedArg& arg) { return arg.Val ? *arg.Val : kiln::Value{}; }

// The empty list is ruled out first because all_of is true for it.
bool isNamedMap(const kiln::Value::List& list) {
  return !list.empty() && std::all_of(list.begin(), list.end(),
                                      [](const kiln::Value& v) { return v.Holds<kiln::NamedArg>(); });
}

using NamedValues = std::map<std::string, kiln::Value, std::less<>>;

// The named values of a NamedExpr's Vars; a later name replaces an earlier one.
NamedValues collectNamed(std::span<const kiln::Value> vars) {
  // Values that are neither named nor a source of names are passed over here; they can still be
  // taken by "?" marks.
  NamedValues named;
  auto add = [&](const kiln::NamedArg& arg) { named[arg.Name] = namedValue(arg); };
  for (const kiln::Value& v : vars) {
    if (const auto* arg = v.GetIf<kiln::NamedArg>()) {
      add(*arg);
    } else if (const kiln::Value::List* list = v.AsList(); list && isNamedMap(*list)) {
      for (const kiln::Value& item : *list) add(*item.GetIf<kiln::NamedArg>());
    } else if (const auto* record = v.Capability<NamedFields>()) {
      for (const kiln::NamedArg& arg : record->NamedFieldValues()) add(arg);
    }
  }
  return named;
}

// Bytes not listed here stay part of the name, so "@a=1 " looks up "a=1", not "a".
bool endsName(char c) {
  switch (c) {
    case ' ': case ',': case ')': case '"': case '\'': case '`': case '\r': case '\n': case ';':
      return true;
    default:
      return false;
  }
}

// A name without a value goes back into the text with its "@", so "@@x" comes out unchanged unless
// a value is named "@x".
void writeName(Builder& builder, const NamedValues& named, const std::string& name) {
  if (auto it = named.find(name); it != named.end()) {
    addVar(builder, it->second);
    return;
  }
  builder.WriteByte('@');
  builder.WriteString(name);
}

// The search runs on an upper-case copy, so "a = 1 or b = 2" counts too. A match inside a quoted
// string also counts, which costs no more than an extra pair of parentheses.
bool joinsConditions(std::string_view sql) {
  const std::string u = utils::ToUpper(sql);
  return u.find(kAndWithSpace) != std::string::npos || u.find(kOrWithSpace) != std::string::npos;
}

// Null when `e` is of another type or holds more than `max_size` expressions. An empty group
// passes, so callers that need exactly one must check the size themselves.
template <class Group>
const Group* groupOf(const ExpressionPtr& e, std::size_t max_size) {
  const auto* g = dynamic_cast<const Group*>(e.get());
  return g != nullptr && g->Exprs.size() <= max_size ? g : nullptr;
}

// True when a one-expression OR group, which is joined with " OR " instead of the joiner.
bool isLoneOr(const ExpressionPtr& e) {
  const auto* g = groupOf<OrConditions>(e, 1);
  return g != nullptr && g->Exprs.size() == 1;
}

// True when `e`, standing among others, must be put in parentheses.
bool needsParentheses(const ExpressionPtr& e) {
  // Free text never adds its own parentheses, so its content decides. A group of two or more
  // writes its own in buildGroup and needs none here; a group of one writes none, so the text
  // inside it is examined instead.
  if (const auto* x = dynamic_cast<const Expr*>(e.get())) return joinsConditions(x->SQL);
  if (const auto* n = dynamic_cast<const NamedExpr*>(e.get())) return joinsConditions(n->SQL);
  const std::vector<ExpressionPtr>* inner = nullptr;
  if (const auto* o = dynamic_cast<const OrConditions*>(e.get())) inner = &o->Exprs;
  if (const auto* a = dynamic_cast<const AndConditions*>(e.get())) inner = &a->Exprs;
  if (inner == nullptr || inner->size() != 1) return false;
  const auto* x = dynamic_cast<const Expr*>(inner->front().get());
  return x != nullptr && joinsConditions(x->SQL);
}

void buildGroup(const std::vector<ExpressionPtr>& exprs, Builder& builder, std::string_view joiner) {
  if (exprs.size() < 2) {
    buildExprs(exprs, builder, joiner);
    return;
  }
  builder.WriteByte('(');
  buildExprs(exprs, builder, joiner);
  builder.WriteByte(')');
}

// True for no value, or a value converter whose converted value is none.
bool isNullValue(const kiln::Value& v) {
  // Lets Eq choose " IS NULL" for a converter that yields no value, not just for a plain null.
  if (v.IsNull()) return true;
  const auto* valuer = v.Capability<kiln::Valuer>();
  return valuer != nullptr && valuer->Value().first.IsNull();
}

template <class T>
void writeQuotedList(Builder& builder, const std::vector<T>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) builder.WriteByte(',');
    builder.WriteQuoted(items[i]);
  }
}

// The table, or the current table when its name is empty.
void writeTableOrCurrent(Builder& builder, const Table& table) {
  builder.WriteQuoted(table.Name.empty() ? CurrentTable() : table);
}

// Null when nothing is registered yet or when the registered expression has another type, so
// callers then merge as if the clause were new.
template <class C>
const C* registered(const Clause& clause) {
  return dynamic_cast<const C*>(clause.Expression.get());
}

// Keeps the registered modifier and table of an Insert or Update where `next` leaves them empty.
template <class C>
void mergeModifierAndTable(const C& next, Clause& clause) {
  // With "IGNORE" registered and an empty modifier in `next`, the result keeps "IGNORE"; a
  // non-empty one in `next` replaces it. Modifier and table are decided separately.
  C merged = next;
  if (const C* old = registered<C>(clause)) {
    if (merged.Modifier.empty()) merged.Modifier = old->Modifier;
    if (merged.Table.Name.empty()) merged.Table = old->Table;
  }
  clause.Expression = Share(std::move(merged));
}

}  // namespace

Column PrimaryColumn() {
  Column c;
  c.Table = std::string(kCurrentTable);
  c.Name = std::string(kPrimaryKey);
  return c;
}

Table CurrentTable() {
  Table t;
  t.Name = std::string(kCurrentTable);
  return t;
}

void Clause::Build(clause::Builder& builder) const {
  // A custom Builder takes over completely: the name and the surrounding expressions are written
  // only if it does so itself.
  if (Builder) {
    Builder(*this, builder);
    return;
  }
  // Without a main expression nothing is written, not even the name or the expressions around it.
  if (!Expression) return;
  if (BeforeExpression) {
    BeforeExpression->Build(builder);
    builder.WriteByte(' ');
  }
  // Limit, Values and Delete empty the name when merged, because their own Build writes the
  // keyword.
  if (!Name.empty()) {
    builder.WriteString(Name);
    builder.WriteByte(' ');
  }
  if (AfterNameExpression) {
    AfterNameExpression->Build(builder);
    builder.WriteByte(' ');
  }
  Expression->Build(builder);
  if (AfterExpression) {
    builder.WriteByte(' ');
    AfterExpression->Build(builder);
  }
}

void Expr::Build(Builder& builder) const { BuildText(builder, SQL, Vars, WithoutParentheses); }

void Expr::BuildText(Builder& builder, std::string_view sql, std::span<const kiln::Value> vars,
                     bool without_parentheses) {
  // For "id IN (?) AND a = ?" with the values [1,2] and 3, the first mark follows "(", so 1 and 2
  // are added with a comma between them; the second follows a space, so 3 is added whole.
  std::size_t used = 0;
  bool after_parenthesis = false;
  for (std::size_t pos = 0; pos < sql.size();) {
    // Once the values are used up the search stops, and the remaining text is written in one piece
    // with any further "?" left as it is.
    const std::size_t mark = used < vars.size() ? sql.find('?', pos) : std::string_view::npos;
    const std::size_t end = mark == std::string_view::npos ? sql.size() : mark;
    if (end > pos) {
      builder.WriteString(sql.substr(pos, end - pos));
      after_parenthesis = sql[end - 1] == '(';
    }
    // No mark was found, so this must leave the loop before vars[used] is read.
    if (end == sql.size()) break;
    writePositional(builder, vars[used++], after_parenthesis || without_parentheses);
    pos = end + 1;
  }
  // Values left without a mark still reach the builder, each wrapped as an argument with an empty
  // name.
  for (; used < vars.size(); ++used) {
    addVar(builder, kiln::NamedArg{"", std::make_shared<const kiln::Value>(vars[used])});
  }
}

void NamedExpr::Build(Builder& builder) const { BuildText(builder, SQL, Vars); }

void NamedExpr::BuildText(Builder& builder, std::string_view sql, std::span<const kiln::Value> vars) {
  // Names are looked up among all the values, while "?" marks count through the same span from its
  // first element, named values included.
  const NamedValues named = collectNamed(vars);
  std::size_t used = 0;
  bool after_parenthesis = false;
  bool in_name = false;
  std::string name;
  for (char c : sql) {
    if (c == '@' && !in_name) {
      in_name = true;
      name.clear();
    } else if (endsName(c)) {
      // The byte that ends a name is not part of it: the value goes first, then the byte itself is
      // written as text.
      if (in_name) writeName(builder, named, name);
      in_name = false;
      writeTemplateByte(builder, c, after_parenthesis);
    } else if (c == '?' && used < vars.size()) {
      writePositional(builder, vars[used++], after_parenthesis);
    } else if (in_name) {
      name += c;
    } else {
      writeTemplateByte(builder, c, after_parenthesis);
    }
  }
  // A name at the very end, as in "id = @id", has no ending byte and would be lost without this.
  if (in_name) writeName(builder, named, name);
}

void buildExprs(const std::vector<ExpressionPtr>& exprs, Builder& builder, std::string_view joiner) {
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    const ExpressionPtr& e = exprs[i];
    // With " AND " as joiner, the list a, OR-group of b, c is written as "a OR b AND c": a lone OR
    // group changes only the joiner before itself.
    if (i > 0) builder.WriteString(isLoneOr(e) ? kOrWithSpace : joiner);
    if (exprs.size() > 1 && needsParentheses(e)) {
      builder.WriteByte('(');
      e->Build(builder);
      builder.WriteByte(')');
    } else {
      e->Build(builder);
    }
  }
}

void Where::Build(Builder& builder) const {
  // Works on a copy because the reordering below must not touch the shared, const clause.
  std::vector<ExpressionPtr> exprs = Exprs;
  // A single AND group is unwrapped so that its members stand at the top level: "a AND b" rather
  // than "(a AND b)".
  if (exprs.size() == 1) {
    if (const auto* group = dynamic_cast<const AndConditions*>(exprs.front().get())) exprs = group->Exprs;
  }
  // A lone OR condition must not come first, or the text would begin with " OR ".
  auto first = std::find_if(exprs.begin(), exprs.end(),
                            [](const ExpressionPtr& e) { return groupOf<OrConditions>(e, 1) == nullptr; });
  // This swaps two places and does not shift the rest: OR a, OR b, c becomes c, OR b, OR a and is
  // written "c OR b OR a". The values follow that new order. If every entry is a lone OR or an
  // empty group, nothing moves.
  if (first != exprs.end()) std::iter_swap(exprs.begin(), first);
  buildExprs(exprs, builder, kAndWithSpace);
}

// Conditions add up over repeated calls, the registered ones first, so merging a and then b gives
// "a AND b".
void Where::MergeClause(Clause& clause) const {
  Where merged;
  if (const Where* old = registered<Where>(clause)) merged.Exprs = old->Exprs;
  merged.Exprs.insert(merged.Exprs.end(), Exprs.begin(), Exprs.end());
  clause.Expression = Share(std::move(merged));
}

void AndConditions::Build(Builder& builder) const { buildGroup(Exprs, builder, kAndWithSpace); }

void OrConditions::Build(Builder& builder) const { buildGroup(Exprs, builder, kOrWithSpace); }

void Eq::Build(Builder& builder) const {
  builder.WriteQuoted(Column);
  if (const kiln::Value::List* list = Value.AsList()) {
    // A comparison with NULL is never true in SQL, so an empty list matches no row and the
    // statement stays valid.
    if (list->empty()) {
      builder.WriteString(" IN (NULL)");
      return;
    }
    builder.WriteString(" IN (");
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0) builder.WriteByte(',');
      addVar(builder, (*list)[i]);
    }
    builder.WriteByte(')');
  } else if (isNullValue(Value)) {
    // "= NULL" would never be true in SQL, hence the separate operator, which needs no bound
    // value.
    builder.WriteString(" IS NULL");
  } else {
    builder.WriteString(" = ");
    addVar(builder, Value);
  }
}

void IN::Build(Builder& builder) const {
  builder.WriteQuoted(Column);
  if (Values.empty()) {
    builder.WriteString(" IN (NULL)");
  } else if (Values.size() == 1 && Values.front().AsList() == nullptr) {
    // Only a plain value gets here; a single entry that is itself a list goes to the " IN ("
    // branch.
    builder.WriteString(" = ");
    addVar(builder, Values.front());
  } else {
    builder.WriteString(" IN (");
    builder.AddVar(builder, Values);
    builder.WriteByte(')');
  }
}

void Select::Build(Builder& builder) const {
  if (Columns.empty()) {
    builder.WriteByte('*');
    return;
  }
  if (Distinct) builder.WriteString("DISTINCT ");
  writeQuotedList(builder, Columns);
}

void Select::MergeClause(Clause& clause) const {
  // The new select replaces the registered one; the columns of the two are not combined.
  if (!Expression) {
    clause.Expression = Share(*this);
    return;
  }
  // The expression may be shared, so the prefix goes onto a copy: "name, ?" becomes "DISTINCT
  // name, ?". The prefix holds no mark, so Vars still match their marks.
  if (const auto* expr = dynamic_cast<const Expr*>(Expression.get()); Distinct && expr != nullptr) {
    Expr distinct = *expr;
    distinct.SQL = "DISTINCT " + distinct.SQL;
    clause.Expression = Share(std::move(distinct));
    return;
  }
  // The expression itself is registered in place of this Select, so Columns plays no part in the
  // text.
  clause.Expression = Expression;
}

void Join::Build(Builder& builder) const {
  // A given expression stands for the whole join, including the JOIN keyword; the other fields are
  // then ignored.
  if (Expression) {
    Expression->Build(builder);
    return;
  }
  if (!Type.empty()) {
    builder.WriteString(Type);
    builder.WriteByte(' ');
  }
  builder.WriteString("JOIN ");
  builder.WriteQuoted(Table);
  // ON takes precedence over Using when both are filled. Its Build is called directly, not through
  // a Clause, so no "WHERE" is written.
  if (!ON.Exprs.empty()) {
    builder.WriteString(" ON ");
    ON.Build(builder);
  } else if (!Using.empty()) {
    builder.WriteString(" USING (");
    writeQuotedList(builder, Using);
    builder.WriteByte(')');
  }
}

void From::Build(Builder& builder) const {
  if (Tables.empty()) {
    builder.WriteQuoted(CurrentTable());
  } else {
    writeQuotedList(builder, Tables);
  }
  for (const Join& join : Joins) {
    builder.WriteByte(' ');
    join.Build(builder);
  }
}

// The last FROM wins as a whole: tables and joins registered earlier are dropped, not added to.
void From::MergeClause(Clause& clause) const { clause.Expression = Share(*this); }

void Limit::Build(Builder& builder) const {
  // Zero is a real limit and is written, while a negative number means no limit at all.
  const bool has_limit = Limit.has_value() && *Limit >= 0;
  if (has_limit) {
    builder.WriteString("LIMIT ");
    addVar(builder, *Limit);
  }
  if (Offset > 0) {
    if (has_limit) builder.WriteByte(' ');
    builder.WriteString("OFFSET ");
    addVar(builder, Offset);
  }
}

void Limit::MergeClause(Clause& clause) const {
  // Build writes the keywords itself; with the name kept, an offset alone would read "LIMIT
  // OFFSET".
  clause.Name.clear();
  clause::Limit merged = *this;
  if (const clause::Limit* old = registered<clause::Limit>(clause)) {
    // An unset or zero limit keeps the registered one: limit 10 followed by a clause with only
    // offset 5 gives limit 10, offset 5. A limit of -1 replaces the 10, and Build then leaves
    // LIMIT out.
    if ((!merged.Limit || *merged.Limit == 0) && old->Limit) merged.Limit = old->Limit;
    if (merged.Offset == 0 && old->Offset > 0) {
      merged.Offset = old->Offset;
    } else if (merged.Offset < 0) {
      // A negative offset cancels the registered one, whereas zero keeps it.
      merged.Offset = 0;
    }
  }
  clause.Expression = Share(std::move(merged));
}

void Insert::Build(Builder& builder) const {
  if (!Modifier.empty()) {
    builder.WriteString(Modifier);
    builder.WriteByte(' ');
  }
  builder.WriteString("INTO ");
  writeTableOrCurrent(builder, Table);
}

void Insert::MergeClause(Clause& clause) const { mergeModifierAndTable(*this, clause); }

void Values::Build(Builder& builder) const {
  // Without columns the rows are not looked at.
  if (Columns.empty()) {
    builder.WriteString("DEFAULT VALUES");
    return;
  }
  builder.WriteByte('(');
  writeQuotedList(builder, Columns);
  builder.WriteString(") VALUES ");
  // Each row goes to the builder as one list. Rows must match Columns in number and order, as
  // nothing here compares them.
  for (std::size_t i = 0; i < Values.size(); ++i) {
    if (i > 0) builder.WriteByte(',');
    builder.WriteByte('(');
    builder.AddVar(builder, Values[i]);
    builder.WriteByte(')');
  }
}

void Values::MergeClause(Clause& clause) const {
  clause.Name.clear();
  clause.Expression = Share(*this);
}

void Set::Build(Builder& builder) const {
  // SET needs at least one assignment, so an empty list assigns the primary key to itself, which
  // leaves the row's values as they were.
  if (Assignments.empty()) {
    Column primary;
    primary.Name = std::string(kPrimaryKey);
    builder.WriteQuoted(primary);
    builder.WriteByte('=');
    builder.WriteQuoted(primary);
    return;
  }
  for (std::size_t i = 0; i < Assignments.size(); ++i) {
    if (i > 0) builder.WriteByte(',');
    builder.WriteQuoted(Assignments[i].Column);
    builder.WriteByte('=');
    addVar(builder, Assignments[i].Value);
  }
}

void Set::MergeClause(Clause& clause) const { clause.Expression = Share(*this); }

void Update::Build(Builder& builder) const {
  if (!Modifier.empty()) {
    builder.WriteString(Modifier);
    builder.WriteByte(' ');
  }
  writeTableOrCurrent(builder, Table);
}

void Update::MergeClause(Clause& clause) const { mergeModifierAndTable(*this, clause); }

void Delete::Build(Builder& builder) const {
  builder.WriteString("DELETE");
  if (!Modifier.empty()) {
    builder.WriteByte(' ');
    builder.WriteString(Modifier);
  }
}

void Delete::MergeClause(Clause& clause) const {
  // Build writes "DELETE" itself; a name left here would put the keyword in twice.
  clause.Name.clear();
  clause.Expression = Share(*this);
}

void OnConflict::Build(Builder& builder) const {
  // A constraint name takes precedence: Columns and TargetWhere are then not written.
  if (!OnConstraint.empty()) {
    builder.WriteString("ON CONSTRAINT ");
    builder.WriteString(OnConstraint);
    builder.WriteByte(' ');
  } else {
    if (!Columns.empty()) {
      builder.WriteByte('(');
      writeQuotedList(builder, Columns);
      builder.WriteString(") ");
    }
    if (!TargetWhere.Exprs.empty()) {
      // The nested Where writes only its conditions, because the keyword normally comes from
      // Clause::Build; here it has to be added by hand.
      builder.WriteString(" WHERE ");
      TargetWhere.Build(builder);
      builder.WriteByte(' ');
    }
  }
  // DoNothing takes precedence over DoUpdates. Without it, an empty DoUpdates still gives a valid
  // action, since Set writes the primary key assigned to itself. UpdateAll is not read here.
  if (DoNothing) {
    builder.WriteString("DO NOTHING");
  } else {
    builder.WriteString("DO UPDATE SET ");
    DoUpdates.Build(builder);
  }
  if (!Where.Exprs.empty()) {
    builder.WriteString(" WHERE ");
    Where.Build(builder);
    builder.WriteByte(' ');
  }
}

void OnConflict::MergeClause(Clause& clause) const { clause.Expression = Share(*this); }

void Returning::Build(Builder& builder) const {
  if (Columns.empty()) {
    builder.WriteByte('*');
    return;
  }
  writeQuotedList(builder, Columns);
}

// Columns add up in call order and repeats are kept. A registered empty list, which alone would be
// written as "*", gives way to the columns added here.
void Returning::MergeClause(Clause& clause) const {
  Returning merged;
  if (const Returning* old = registered<Returning>(clause)) merged.Columns = old->Columns;
  merged.Columns.insert(merged.Columns.end(), Columns.begin(), Columns.end());
  clause.Expression = Share(std::move(merged));
}

}  // namespace kiln::clause
