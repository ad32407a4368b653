#pragma once

// The nullable deletion time stamp and the soft-delete behaviour of the record-level chains:
// queries skip deleted rows, and a delete becomes an update that sets the time stamp.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kiln/clause/clause.h"
#include "kiln/clause/value.h"
#include "kiln/schema/descriptor.h"
#include "platform/errors.h"
#include "platform/time.h"

namespace kiln {

namespace schema {
struct Field;
}

// A deletion time stamp; not Valid means "not deleted".
struct DeletedAt : public Valuer, public Scanner {
  platform::Time Time;
  bool Valid = false;

  std::string TypeName() const override { return "kiln.DeletedAt"; }
  // NULL when not valid, otherwise the time stamp.
  std::pair<kiln::Value, Error> Value() const override;
  // NULL: not valid; a time stamp: valid; anything else is an error (and leaves it valid).
  Error Scan(const kiln::Value& source) override;
  // The quoted RFC 3339 text of the time stamp when valid, otherwise null.
  std::pair<std::string, Error> MarshalJSON() const;
  // "null" leaves Time and clears Valid; otherwise a JSON time stamp, Valid only on success.
  Error UnmarshalJSON(std::string_view bytes);

  // One soft-delete clause each, carrying the field and its zero value.
  schema::ClauseList QueryClauses(const schema::Field& field) const;
  schema::ClauseList UpdateClauses(const schema::Field& field) const;
  schema::ClauseList DeleteClauses(const schema::Field& field) const;

  static const schema::Descriptor& Describe();
};

// The marker clause a statement carries once its soft-delete condition is added.
inline constexpr std::string_view kSoftDeleteEnabled = "soft_delete_enabled";

// A soft-delete clause: renders nothing, modifies the statement it is added to.
class SoftDeleteClause : public clause::Interface, public StatementModifier {
 public:
  enum class Kind { kQuery, kUpdate, kDelete };
  // `zero` is the time text of the field's ZEROVALUE setting, when it parses.
  SoftDeleteClause(Kind kind, const schema::Field* field, std::optional<std::string> zero)
      : kind_(kind), field_(field), zero_(std::move(zero)) {}

  std::string TypeName() const override { return "kiln.SoftDeleteClause"; }
  std::string Name() const override { return ""; }
  void Build(clause::Builder&) const override {}
  void MergeClause(clause::Clause&) const override {}
  void ModifyStatement(Statement& stmt) const override;

 private:
  void addCondition(Statement& stmt) const;
  void turnIntoUpdate(Statement& stmt) const;

  Kind kind_;
  const schema::Field* field_;
  std::optional<std::string> zero_;
};

}  // namespace kiln
