/*
 * Builds the description of one schema change: where it applies, the notes on it and whether a run
 * refuses it. Note escapes the text it stores, and Refuse adds its reason through it.
 */
#include "kiln/plan.h"

#include <utility>

#include "platform/fmt.h"

namespace kiln {

std::string_view NoteKindName(NoteKind kind) {
  switch (kind) {
    case NoteKind::kRisk:
      return "risk";
    case NoteKind::kCost:
      return "cost";
    case NoteKind::kChildren:
      return "children";
    case NoteKind::kInfo:
      break;
  }
  return "info";
}

Change Change::On(std::string kind, std::string schema, std::string_view table) {
  Change change;
  change.kind = std::move(kind);
  // Only an empty schema lets the name be split, at its first dot: "app.users" gives app and
  // users, "a.b.c" gives a and b.c.
  const std::size_t dot = table.find('.');
  if (schema.empty() && dot != std::string_view::npos) {
    change.schema = std::string(table.substr(0, dot));
    change.table = std::string(table.substr(dot + 1));
  } else {
    change.schema = std::move(schema);
    change.table = std::string(table);
  }
  return change;
}

Change& Change::Note(NoteKind kind, std::string_view text) {
  notes.push_back(PlanNote{kind, platform::EscapeControls(text)});  // a note may quote what the catalogue holds
  return *this;
}

// A second call replaces the reason but leaves the earlier risk note in place.
Change& Change::Refuse(std::string_view reason) {
  refused = platform::EscapeControls(reason);
  return Note(NoteKind::kRisk, "will fail: " + std::string(reason));
}

std::string Change::FirstNote(NoteKind kind) const {
  for (const PlanNote& note : notes) {
    if (note.kind == kind) return note.text;
  }
  return std::string();
}

}  // namespace kiln
