#pragma once

// What a migrator says about each schema change it makes: its kind, its table and the notes its
// probes found, as data that travels with the change's statement, and the plan that records them.
//
// The migrator describes a change, adds what its probes learn, and hands it to the statement:
//
//   kiln::Change change = kiln::Change::On("set not null", "", "projects");
//   change.Note(kiln::NoteKind::kRisk, "will fail: 1 row of projects has NULL in name");
//   return db->WithChange(std::move(change))->Exec("ALTER TABLE ? ALTER COLUMN ? SET NOT NULL", vars)->Error;
//
// A change that a run would refuse is still planned, marked with the reason:
//
//   if (dry_run) change.Refuse("column users.hash: 1 stored value would change ...");
//
// When the statement is planned (a dry-run session) or sent, the configuration's Plan records it
// with its text: notes stay with their change, whatever the order the probes ran in.

#include <string>
#include <string_view>
#include <vector>

namespace kiln {

// What a note on a change tells; a plan may print or count the kinds apart.
enum class NoteKind {
  kRisk,      // the stored rows would make the change fail: "will fail: ..."
  kCost,      // the lock the change takes, what it blocks, a rewrite or scan and the table's size
  kChildren,  // other tables the change reaches: "also changes the child tables ..."
  kInfo,      // anything else worth reading above the statement
};

// The name of a note kind in a plan read by programs: "risk", "cost", "children", "info".
std::string_view NoteKindName(NoteKind kind);

struct PlanNote {
  NoteKind kind = NoteKind::kInfo;
  std::string text;  // one line: every control character escaped (platform::EscapeControls)

  bool operator==(const PlanNote&) const = default;
};

// A schema change as the migrator that makes it describes it.
struct Change {
  std::string kind;    // "create table", "add column", "alter type", "set not null", ...
  std::string schema;  // the table's schema when the statement names one; empty: the run's schema
  std::string table;   // the bare table name; empty when the change belongs to no table
  std::vector<PlanNote> notes;  // printed above the statement, in this order
  std::string refused;          // not empty: the run refuses the change, for this reason

  // A change of `kind` on `table` ("schema.table" is split when `schema` is empty).
  static Change On(std::string kind, std::string schema, std::string_view table);
  // Adds a note, kept on one line with its control characters escaped.
  Change& Note(NoteKind kind, std::string_view text);
  // Marks the change as one the run refuses for `reason`; the reason becomes the risk note
  // "will fail: <reason>".
  Change& Refuse(std::string_view reason);
  // The text of the first note of `kind`; empty when there is none.
  std::string FirstNote(NoteKind kind) const;
};

// Receives every change of a run as it is planned or sent; carried by a handle's configuration
// (`Config::Plan`) and shared by the sessions derived from it. While a plan is set, a dry run's
// probes read the stored rows to add their notes.
class Plan {
 public:
  virtual ~Plan() = default;
  // `change` as its maker described it; `statement` its text with the values written in.
  virtual void Record(const Change& change, std::string statement) = 0;
};

}  // namespace kiln
