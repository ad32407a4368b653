#pragma once

// The plan of a dry run or a check as one JSON document, for programs that read it.

#include <string>
#include <vector>

#include "internal/models/db.h"

namespace cmd::migrate {

// What a planned change does and to which table, read from the statement's text (the migrator
// writes every change from a fixed template). `table` is empty when the statement names none.
struct ChangeKind {
  std::string kind;
  std::string table;
};
ChangeKind ClassifyChange(const std::string& statement);

// {"changes":[{"statement":...,"table":...,"kind":...,"risk":...,"cost":...}, ...],
//  "summary":{"changes":N,"risky":N,"kinds":{kind: N, ...}}}, on one line. "risk", "cost" (on a
// table the run creates) and "table" (when the statement names none) are null.
std::string PlanJSON(const std::vector<internal::models::PlannedChange>& changes);

}  // namespace cmd::migrate
