#pragma once

// The plan of one migration run: every schema change, planned or sent, as its maker described it,
// with its statement. It alone writes what a run prints of its changes: the SQL script of a dry run
// or a check (notes as comments above their statements), the JSON document and the counts.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/plan.h"
#include "platform/time.h"

namespace internal::models {

// How a planning run writes its plan.
enum class PlanFormat {
  kSql,   // a psql script, written change by change as they are planned
  kJson,  // one JSON document, written once the plan is complete (Finish)
};

// A change of the run and its statement, with the values written in.
struct PlannedChange {
  kiln::Change change;
  std::string statement;
};

// What the script sets before its statements, as the run's sessions have it.
struct ScriptSettings {
  std::string schema;                   // the target schema; empty: unknown, no search path is set
  std::string quoted_schema;            // the same as the dialect quotes a name
  platform::Duration lock_timeout = 0;  // the wait for a table lock per attempt; 0: none is set
};

class Plan final : public kiln::Plan {
 public:
  // A plan that writes on `out` (null: keeps the changes only) in `format`.
  Plan(PlanFormat format, std::FILE* out);

  // The settings the script begins with; given before the first change is recorded.
  void SetScript(ScriptSettings settings);
  // Keeps the change; a SQL plan writes it at once, its notes above it (the settings first, before
  // the first change). A change the run refuses is written commented out, under its reason.
  void Record(const kiln::Change& change, std::string statement) override;
  // Forgets the changes kept (a transaction rolled back to be tried again); nothing written is taken back.
  void Clear();
  // Writes what is left to write: the JSON document of a JSON plan.
  void Finish();

  const std::vector<PlannedChange>& Changes() const { return changes_; }
  // "Dry run complete: 3 schema changes planned".
  std::string Summary() const;
  // The plan as one JSON document on one line:
  // {"schema":S,"changes":[{"statement","schema","table","kind","risk","notes":[{"kind","text"}],"refused"}...],
  //  "summary":{"changes":N,"risky":N,"kinds":{kind: N}}}; "table", "risk" and "refused" may be null.
  std::string JSON() const;

 private:
  void write(const std::string& text) const;

  PlanFormat format_;
  std::FILE* out_;
  ScriptSettings settings_;
  bool began_ = false;  // the script's settings are written
  std::vector<PlannedChange> changes_;
};

// Whether PostgreSQL runs `sql` only outside a transaction block (a concurrent index build or
// drop): the run sends such a change on its own, without a lock timeout, since its waits for older
// transactions are lock waits that a short bound would fail, leaving an invalid index behind.
bool RunsOutsideATransaction(std::string_view sql);
// The lines of the script that set `settings` ("SET search_path TO ...;", "SET lock_timeout = ...;").
std::string ScriptPrologue(const ScriptSettings& settings);
// One change as the script holds it: its notes as "-- " lines, then its statement and ";" (each
// line commented out when the run refuses it). A statement that runs outside a transaction stands
// between "SET lock_timeout = 0;" and the settings' lock timeout again, as the run sends it.
std::string ScriptEntry(const PlannedChange& planned, const ScriptSettings& settings = {});

}  // namespace internal::models
