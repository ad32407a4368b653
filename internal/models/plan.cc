/*
 * Keeps the list of schema changes of a run and renders it as an SQL script or a JSON document. In
 * SQL format each change is written as soon as it is recorded, with the session settings ahead of
 * the first one, so the settings must be set before any change is recorded. In JSON format nothing
 * is written until the end, when the whole list is known. The list is kept in both formats, and
 * also when there is no output stream.
 */
#include "internal/models/plan.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace internal::models {

namespace {

using nlohmann::ordered_json;

// A duration as a PostgreSQL interval literal: whole seconds as "1s", else milliseconds, rounded up.
std::string intervalText(platform::Duration d) {
  if (d % platform::kSecond == 0) return std::to_string(d / platform::kSecond) + "s";
  // Rounding up keeps a tiny positive wait from becoming 0, which PostgreSQL reads as no timeout
  // at all: 1500 ms gives "1500ms", 200 microseconds give "1ms".
  return std::to_string((d + platform::kMillisecond - 1) / platform::kMillisecond) + "ms";
}

// Every line of `text` behind "-- ".
std::string commentedOut(const std::string& text) {
  std::string out = "-- ";
  for (char c : text) {
    out += c;
    // Each newline starts a new comment, so "a\nb" becomes "-- a\n-- b" and no later line of the
    // statement can run.
    if (c == '\n') out += "-- ";
  }
  return out;
}

// The risk notes of `change`, joined by "; "; null when there is none.
ordered_json riskOf(const kiln::Change& change) {
  std::string risk;
  for (const kiln::PlanNote& note : change.notes) {
    if (note.kind != kiln::NoteKind::kRisk) continue;
    risk += (risk.empty() ? "" : "; ") + note.text;
  }
  return risk.empty() ? ordered_json(nullptr) : ordered_json(risk);
}

ordered_json textOrNull(const std::string& text) { return text.empty() ? ordered_json(nullptr) : ordered_json(text); }

}  // namespace

std::string ScriptPrologue(const ScriptSettings& settings) {
  std::string out;
  // An empty schema or a wait of zero leaves its line out, and the script then runs with the
  // session's own setting.
  if (!settings.quoted_schema.empty()) out += "SET search_path TO " + settings.quoted_schema + ";\n";
  if (settings.lock_timeout > 0) out += "SET lock_timeout = '" + intervalText(settings.lock_timeout) + "';\n";
  return out;
}

bool RunsOutsideATransaction(std::string_view sql) {
  // The match is case-sensitive and anchored at the start; searching for the inner phrase also
  // finds CREATE UNIQUE INDEX CONCURRENTLY.
  return (sql.starts_with("CREATE ") && sql.find(" INDEX CONCURRENTLY ") != std::string_view::npos) ||
         sql.starts_with("DROP INDEX CONCURRENTLY ");
}

std::string ScriptEntry(const PlannedChange& planned, const ScriptSettings& settings) {
  std::string out;
  for (const kiln::PlanNote& note : planned.change.notes) out += "-- " + note.text + "\n";
  // A refused change stays visible in the script, but only as a comment.
  if (!planned.change.refused.empty()) return out + commentedOut(planned.statement) + ";\n";
  if (settings.lock_timeout <= 0 || !RunsOutsideATransaction(planned.statement)) return out + planned.statement + ";\n";
  // A concurrent build or drop waits for older transactions, and a lock timeout during that wait
  // would cancel it and could leave an invalid index. The limit is lifted for this one statement
  // and then restored.
  return out + "SET lock_timeout = 0;\n" + planned.statement + ";\nSET lock_timeout = '" +
         intervalText(settings.lock_timeout) + "';\n";
}

Plan::Plan(PlanFormat format, std::FILE* out) : format_(format), out_(out) {}

void Plan::SetScript(ScriptSettings settings) { settings_ = std::move(settings); }

void Plan::Record(const kiln::Change& change, std::string statement) {
  changes_.push_back(PlannedChange{change, std::move(statement)});
  if (format_ != PlanFormat::kSql) return;
  std::string text = began_ ? std::string() : ScriptPrologue(settings_);
  // Set once and not reset by Clear, so the prologue is written at most once per plan.
  began_ = true;
  write(text + ScriptEntry(changes_.back(), settings_));
}

void Plan::Clear() { changes_.clear(); }

void Plan::Finish() {
  if (format_ == PlanFormat::kJson) write(JSON() + "\n");
}

std::string Plan::Summary() const {
  const std::size_t n = changes_.size();
  return "Dry run complete: " + std::to_string(n) + (n == 1 ? " schema change planned" : " schema changes planned");
}

std::string Plan::JSON() const {
  ordered_json list = ordered_json::array();
  ordered_json kinds = ordered_json::object();
  std::int64_t risky = 0;
  for (const PlannedChange& planned : changes_) {
    const kiln::Change& change = planned.change;
    ordered_json notes = ordered_json::array();
    for (const kiln::PlanNote& note : change.notes) {
      notes.push_back({{"kind", std::string(kiln::NoteKindName(note.kind))}, {"text", note.text}});
    }
    ordered_json entry;
    entry["statement"] = planned.statement;
    // A change that names no schema is reported under the script's target schema, or null if that
    // is empty too.
    entry["schema"] = textOrNull(change.schema.empty() ? settings_.schema : change.schema);
    entry["table"] = textOrNull(change.table);
    entry["kind"] = change.kind;
    entry["risk"] = riskOf(change);
    entry["notes"] = std::move(notes);
    entry["refused"] = textOrNull(change.refused);
    if (!entry["risk"].is_null()) ++risky;
    // A kind not seen before counts from 0, so two changes of one kind and one of another give 2
    // and 1.
    kinds[change.kind] = kinds.value(change.kind, 0) + 1;
    list.push_back(std::move(entry));
  }
  ordered_json plan;
  plan["schema"] = textOrNull(settings_.schema);
  plan["changes"] = std::move(list);
  plan["summary"] = {{"changes", changes_.size()}, {"risky", risky}, {"kinds", std::move(kinds)}};
  // A byte that is not UTF-8 (a comment or a default may hold any) is replaced, never thrown on.
  return plan.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

void Plan::write(const std::string& text) const {
  // With a null stream the plan only records, as in a run that sends its changes.
  if (out_ == nullptr || text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), out_);
  // Flushed at once, so entries already planned can be read even if the run stops later.
  std::fflush(out_);
}

}  // namespace internal::models
