/*
 * Implements a nullable deletion time and the clauses that make queries and deletes respect it.
 * The time stamp type converts itself to and from database values and JSON, and hands the schema a
 * clause per kind of statement. Such a clause acts when it is added: it puts a "not deleted"
 * condition into WHERE, and for a delete it first builds SET and key conditions and then renders
 * the whole statement as an update. A marker entry among the statement's clauses keeps the
 * condition from being added twice.
 */
#include "kiln/soft_delete.h"

#include <nlohmann/json.hpp>
#include <regex>

#include "kiln/chain.h"
#include "kiln/kiln.h"
#include "kiln/schema/field.h"
#include "kiln/schema/schema.h"
#include "kiln/statement.h"
#include "platform/fmt.h"
#include "platform/timeparse/timeparse.h"

namespace kiln {

namespace {

// The field's ZEROVALUE setting when it parses as a time text.
std::optional<std::string> zeroValueOf(const schema::Field& field) {
  auto it = field.TagSettings.find("ZEROVALUE");
  if (it == field.TagSettings.end()) return std::nullopt;
  // The second member of the result is the error. A text that does not parse counts as no setting,
  // and the condition then compares with NULL.
  if (platform::timeparse::Parse(it->second).second) return std::nullopt;
  return it->second;
}

// The RFC 3339 form a JSON time stamp is written in: date, "T", time with seconds, a zone.
bool isRFC3339(const std::string& text) {
  // Checks the shape alone, so a month of 13 passes here and is left to the time parser. The
  // pattern is compiled once, on first use.
  static const std::regex kForm(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2}))");
  return std::regex_match(text, kForm);
}

schema::ClauseList one(SoftDeleteClause::Kind kind, const schema::Field& field) {
  return {std::make_shared<const SoftDeleteClause>(kind, &field, zeroValueOf(field))};
}

// An OR group of one expression in the WHERE clause becomes part of one AND group, so that the
// added condition applies to all of it.
void wrapLoneOr(Statement& stmt) {
  // With b = 2 followed by a lone OR group of a = 1, adding a condition directly would let it bind
  // to just one side of the OR. Wrapping gives (b = 2 OR a = 1) AND the new condition.
  auto it = stmt.Clauses.find("WHERE");
  if (it == stmt.Clauses.end()) return;
  const auto* where = dynamic_cast<const clause::Where*>(it->second.Expression.get());
  if (where == nullptr || where->Exprs.empty()) return;
  for (const clause::ExpressionPtr& expr : where->Exprs) {
    const auto* group = dynamic_cast<const clause::OrConditions*>(expr.get());
    if (group == nullptr || group->Exprs.size() != 1) continue;
    clause::AndConditions all;
    all.Exprs = where->Exprs;
    // A new Where is built because the existing expression is const and may be shared with copies
    // of the statement.
    it->second.Expression = clause::Share(clause::Where({clause::Share(std::move(all))}));
    return;
  }
}

}  // namespace

std::pair<kiln::Value, Error> DeletedAt::Value() const {
  if (!Valid) return {kiln::Value(), Error()};
  return {kiln::Value(Time), Error()};
}

Error DeletedAt::Scan(const kiln::Value& source) {
  if (source.IsNull()) {
    Time = platform::Time();
    Valid = false;
    return Error();
  }
  Valid = true;
  if (const platform::Time* t = source.GetIf<platform::Time>()) {
    Time = *t;
    return Error();
  }
  return platform::Errorf("unsupported Scan, storing %s into a time stamp", source.TypeName());
}

std::pair<std::string, Error> DeletedAt::MarshalJSON() const {
  if (!Valid) return {"null", Error()};
  return {nlohmann::json(platform::timeparse::FormatRFC3339Nano(Time)).dump(), Error()};
}

Error DeletedAt::UnmarshalJSON(std::string_view bytes) {
  if (bytes == "null") {
    Valid = false;
    return Error();
  }
  // Parsing without exceptions yields a discarded value for malformed text. That is no string
  // either, so bad JSON and JSON of another type take the same error path.
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (!j.is_string()) {
    Valid = false;
    return platform::Errorf("cannot parse %s as a JSON time stamp", std::string(bytes));
  }
  std::string text = j.get<std::string>();
  if (!isRFC3339(text)) {
    Valid = false;
    return platform::Errorf("cannot parse %q as an RFC 3339 time stamp", text);
  }
  auto [t, err] = platform::timeparse::Parse(text);
  Valid = !err;
  if (!err) Time = t;
  return err;
}

schema::ClauseList DeletedAt::QueryClauses(const schema::Field& field) const {
  return one(SoftDeleteClause::Kind::kQuery, field);
}
schema::ClauseList DeletedAt::UpdateClauses(const schema::Field& field) const {
  return one(SoftDeleteClause::Kind::kUpdate, field);
}
schema::ClauseList DeletedAt::DeleteClauses(const schema::Field& field) const {
  return one(SoftDeleteClause::Kind::kDelete, field);
}

const schema::Descriptor& DeletedAt::Describe() {
  static const schema::Descriptor d = schema::Model<DeletedAt>("DeletedAt", "kiln")
                                          .Field("Time", &DeletedAt::Time)
                                          .Field("Valid", &DeletedAt::Valid);
  return d;
}

void SoftDeleteClause::ModifyStatement(Statement& stmt) const {
  switch (kind_) {
    case Kind::kQuery:
      addCondition(stmt);
      break;
    case Kind::kUpdate:
      // A statement that already has SQL text is left as it is, since a new clause could not reach
      // the finished text.
      if (stmt.SQL.empty() && !stmt.Unscoped) addCondition(stmt);
      break;
    case Kind::kDelete:
      if (stmt.SQL.empty() && !stmt.Unscoped) turnIntoUpdate(stmt);
      break;
  }
}

void SoftDeleteClause::addCondition(Statement& stmt) const {
  // The marker belongs to the statement and not to a field, so after one field's clause has added
  // its condition, the clause of a second such field adds none.
  if (stmt.Clauses.contains(std::string(kSoftDeleteEnabled)) || stmt.Unscoped) return;
  wrapLoneOr(stmt);
  // Without a zero value this is a null, which the equality renders as IS NULL.
  kiln::Value zero = zero_ ? kiln::Value(*zero_) : kiln::Value();
  clause::Column column{std::string(clause::kCurrentTable), field_->DBName, "", false};
  stmt.AddClause(clause::Where({clause::Share(clause::Eq(column, zero))}));
  stmt.Clauses[std::string(kSoftDeleteEnabled)] = clause::Clause{};
}

void SoftDeleteClause::turnIntoUpdate(Statement& stmt) const {
  platform::Time now = stmt.DB->Config->NowFunc ? stmt.DB->Config->NowFunc() : platform::Time::Now();
  clause::Column column{"", field_->DBName, "", false};
  stmt.AddClause(clause::Set({clause::Assignment{column, kiln::Value(now)}}));
  // Also writes the time into the destination, for every record of a list, so that memory matches
  // the row.
  stmt.SetColumn(field_->DBName, kiln::Value(now), true);
  if (stmt.Schema) {
    auto restrictTo = [&](const kiln::Value& records) {
      auto [groups, values] = schema::GetIdentityFieldValuesMap(stmt.Context, records, stmt.Schema->PrimaryFields);
      // Records whose key is not set yet give no values, and no key condition is added for them.
      auto [columns, in] = schema::ToQueryValues(stmt.Table, stmt.Schema->PrimaryFieldDBNames, values);
      if (!in.empty()) stmt.AddClause(clause::Where({clause::Share(clause::IN(columns, in))}));
    };
    restrictTo(stmt.ReflectValue);
    // Skipped when both are the same value, which would repeat the key condition.
    if (!stmt.Model.IsNull() && !(stmt.Dest == stmt.Model)) restrictTo(stmt.Model);
  }
  addCondition(stmt);
  stmt.AddClauseIfNotExists(clause::Update{});
  // Must come last: it renders the clauses gathered above in the update chain's order. The SQL
  // text it leaves behind makes later update and delete clauses step aside.
  stmt.Build(stmt.DB->Callback().Update().Clauses);
}

}  // namespace kiln
