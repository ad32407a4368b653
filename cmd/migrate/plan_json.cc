/*
 * Turns planned schema changes into one line of JSON. PlanJSON hands each statement to
 * ClassifyChange, which tells kind and table from the leading keywords and from markers inside the
 * text; nothing parses SQL, so case and spacing must match the markers exactly. The name readers
 * move a shared cursor, `pos`, past what they consume, which lets an ALTER TABLE be judged by the
 * text right after its table's name. A statement that matches no pattern is still listed, as
 * "other".
 */
#include "cmd/migrate/plan_json.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace cmd::migrate {

namespace {

// Reads one name at `pos` (a quoted identifier, with doubled quotes, or a bare word) and moves
// `pos` past it.
std::string readName(std::string_view text, std::size_t& pos) {
  std::string name;
  if (pos < text.size() && text[pos] == '"') {
    // The quotes are dropped and a doubled one becomes one: `"a""b".c` yields a"b and leaves `pos`
    // on the dot. Without a closing quote the name runs to the end of the text.
    for (++pos; pos < text.size(); ++pos) {
      if (text[pos] != '"') {
        name += text[pos];
      } else if (pos + 1 < text.size() && text[pos + 1] == '"') {
        name += '"';
        ++pos;
      } else {
        ++pos;
        break;
      }
    }
    return name;
  }
  while (pos < text.size() && text[pos] != ' ' && text[pos] != '.' && text[pos] != '(' && text[pos] != ',') {
    name += text[pos++];
  }
  return name;
}

// The parts of a possibly qualified name at `pos`: schema.table.column gives three.
std::vector<std::string> readQualified(std::string_view text, std::size_t& pos) {
  // Holds at least one part, even if an empty one, so `parts.size() - 1` in tableAfter cannot wrap
  // around.
  std::vector<std::string> parts{readName(text, pos)};
  while (pos < text.size() && text[pos] == '.') parts.push_back(readName(text, ++pos));
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) out += (i > 0 ? "." : "") + parts[i];
  return out;
}

// The table named after `marker` (whole name), or, with `drop_last`, without its last part.
std::string tableAfter(std::string_view text, std::string_view marker, bool drop_last = false) {
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return "";
  std::size_t pos = at + marker.size();
  const std::vector<std::string> parts = readQualified(text, pos);
  // With `drop_last`, public.users.email gives public.users; a name of one part gives "", which
  // PlanJSON writes as null.
  return join(parts, drop_last ? parts.size() - 1 : parts.size());
}

// The kind of an ALTER TABLE by what follows the table's name.
std::string alterTableKind(std::string_view rest) {
  // Must be tested before the plain " ADD " below, which would match it too and call it a new
  // column.
  if (rest.starts_with(" ADD CONSTRAINT ")) return "add constraint";
  if (rest.starts_with(" DROP CONSTRAINT ")) return "drop constraint";
  if (rest.starts_with(" ADD ")) return "add column";
  if (!rest.starts_with(" ALTER COLUMN ")) return "other";
  std::size_t pos = std::string_view(" ALTER COLUMN ").size();
  (void)readName(rest, pos);
  const std::string_view action = rest.substr(pos);
  if (action.starts_with(" TYPE ")) return "alter type";
  if (action.starts_with(" SET NOT NULL")) return "set not null";
  if (action.starts_with(" DROP NOT NULL")) return "drop not null";
  if (action.starts_with(" SET DEFAULT ")) return "set default";
  if (action.starts_with(" DROP DEFAULT")) return "drop default";
  return "other";
}

}  // namespace

ChangeKind ClassifyChange(const std::string& statement) {
  const std::string_view text = statement;
  if (text.starts_with("CREATE TABLE ")) return {"create table", tableAfter(text, "CREATE TABLE ")};
  if (text.starts_with("CREATE SEQUENCE ")) return {"create sequence", ""};
  if (text.starts_with("DROP SEQUENCE ")) return {"drop sequence", ""};
  if (text.starts_with("ALTER SEQUENCE ")) return {"alter sequence", tableAfter(text, " OWNED BY ", true)};
  if (text.starts_with("COMMENT ON COLUMN ")) return {"comment", tableAfter(text, "COMMENT ON COLUMN ", true)};
  // The space after CREATE also serves as the first one of " INDEX ", so CREATE INDEX matches as
  // well as CREATE UNIQUE INDEX.
  if (text.starts_with("CREATE ") && text.find(" INDEX ") != std::string_view::npos) {
    return {"create index", tableAfter(text, " ON ")};
  }
  if (text.starts_with("ALTER TABLE ")) {
    std::size_t pos = std::string_view("ALTER TABLE ").size();
    // Reading the name also moves `pos` to the action, so this has to run before the `substr`
    // below.
    const std::string table = join(readQualified(text, pos), 3);
    return {alterTableKind(text.substr(pos)), table};
  }
  return {"other", ""};
}

std::string PlanJSON(const std::vector<internal::models::PlannedChange>& changes) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  nlohmann::ordered_json kinds = nlohmann::ordered_json::object();
  std::int64_t risky = 0;
  for (const internal::models::PlannedChange& change : changes) {
    const ChangeKind kind = ClassifyChange(change.statement);
    nlohmann::ordered_json entry;
    entry["statement"] = change.statement;
    entry["table"] = kind.table.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(kind.table);
    entry["kind"] = kind.kind;
    entry["risk"] = change.risk ? nlohmann::ordered_json(*change.risk) : nlohmann::ordered_json(nullptr);
    entry["cost"] = change.cost ? nlohmann::ordered_json(*change.cost) : nlohmann::ordered_json(nullptr);
    list.push_back(std::move(entry));
    if (change.risk) ++risky;
    // A kind not seen before counts from 0; two added columns and a comment end as "add column":
    // 2, "comment": 1, in order of first appearance.
    kinds[kind.kind] = kinds.value(kind.kind, 0) + 1;
  }
  nlohmann::ordered_json plan;
  plan["changes"] = std::move(list);
  plan["summary"] = {{"changes", changes.size()}, {"risky", risky}, {"kinds", std::move(kinds)}};
  // A byte that is not UTF-8 (a comment or a default may hold any) is replaced, never thrown on.
  return plan.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace cmd::migrate
