/*
 * Builds chains of handlers from named registrations and runs them on a statement. Registering,
 * removing or replacing appends a Callback to its Processor and recompiles at once: compile
 * filters the list by predicate and removal, then the sorter turns the ordering constraints into a
 * list of names and that into handlers. Execute runs the compiled list against one instance, whose
 * Statement carries the model, SQL text and variables between the handlers, and traces the result
 * before clearing it. Errors during a run gather on the instance, while ordering errors go back to
 * whoever registered.
 */
#include "kiln/chain.h"

#include <algorithm>
#include <functional>
#include <set>

#include "kiln/kiln.h"
#include "kiln/model_records.h"
#include "kiln/model_schema.h"
#include "platform/fmt.h"

namespace kiln {

using platform::Error;

namespace {

constexpr std::string_view kTableNotSet =
    "%w: Table not set, please set it like: db.Model(&user) or db.Table(\"users\")";

// The position of the last `name` in `names`, or -1.
int lastIndex(const std::vector<std::string>& names, std::string_view name) {
  // Searching from the end lets the newest registration of a name win.
  for (int i = static_cast<int>(names.size()) - 1; i >= 0; --i) {
    if (names[i] == name) return i;
  }
  return -1;
}

// A comes earlier than B when B is pinned with "*" and A is not. This is not a strict weak
// ordering, so a plain insertion sort applies it: stable, and defined for any predicate.
bool runsEarlier(const Callback& a, const Callback& b) {
  // Front-pinned entries go behind unpinned ones here, because placeBefore later inserts them at
  // the head of a list that must already have members.
  if (b.before == "*" && a.before != "*") return true;
  if (b.after == "*" && a.after != "*") return true;
  return false;
}

void stableInsertionSort(std::vector<std::shared_ptr<Callback>>& cs) {
  for (std::size_t i = 1; i < cs.size(); ++i) {
    for (std::size_t j = i; j > 0 && runsEarlier(*cs[j], *cs[j - 1]); --j) std::swap(cs[j], cs[j - 1]);
  }
}

std::shared_ptr<logger::Interface> loggerOf(const Processor& p) {
  if (auto db = p.db.lock(); db && db->Config) return db->Config->Logger;
  return nullptr;
}

// Orders callbacks by their before/after constraints into handler lists.
class sorter {
 public:
  explicit sorter(std::vector<std::shared_ptr<Callback>> cs) : cs_(std::move(cs)) {}

  std::pair<std::vector<Handler>, Error> Sort(const std::shared_ptr<logger::Interface>& log) {
    stableInsertionSort(cs_);
    for (const auto& c : cs_) {
      // names_ grows in step with the sorted cs_, so an index into one is valid in the other; the
      // placing steps below depend on that.
      int idx = lastIndex(names_, c->name);
      if (idx > -1 && !c->replace && !c->remove && !cs_[idx]->remove && log) {
        log->Warn(platform::Context::Background(), "duplicated callback `%s` from %s\n",
                  {c->name, logger::FileWithLineNum()});
      }
      names_.push_back(c->name);
    }
    for (const auto& c : cs_) {
      if (Error err = place(*c)) return {{}, err};
    }
    std::vector<Handler> fns;
    for (const std::string& name : sorted_) {
      // A name stands once in sorted_, and its handler comes from its last entry: a1, b, a2
      // registered as a, b, a give a2, b.
      const Callback& c = *cs_[lastIndex(names_, name)];
      if (!c.remove) fns.push_back(c.handler);
    }
    return {fns, Error()};
  }

 private:
  bool isSorted(std::string_view name) const { return lastIndex(sorted_, name) != -1; }

  Error placeBefore(Callback& c) {
    if (c.before == "*" && !sorted_.empty()) {
      if (!isSorted(c.name)) sorted_.insert(sorted_.begin(), c.name);
    } else if (int target = lastIndex(sorted_, c.before); target != -1) {
      int current = lastIndex(sorted_, c.name);
      if (current == -1) {
        sorted_.insert(sorted_.begin() + target, c.name);
      } else if (current > target) {
        return platform::Errorf("conflicting callback %s with before %s", c.name, c.before);
      }
    } else if (int idx = lastIndex(names_, c.before); idx != -1) {
      // The target has no place yet, so the constraint is turned round: the target must follow c,
      // which place puts in next.
      cs_[idx]->after = c.name;
    }
    return Error();
  }

  Error placeAfter(Callback& c) {
    if (c.after == "*" && !sorted_.empty()) {
      if (!isSorted(c.name)) sorted_.push_back(c.name);
    } else if (int target = lastIndex(sorted_, c.after); target != -1) {
      int current = lastIndex(sorted_, c.name);
      if (current == -1) {
        sorted_.push_back(c.name);
      } else if (current < target) {
        return platform::Errorf("conflicting callback %s with after %s", c.name, c.after);
      }
    } else if (int idx = lastIndex(names_, c.after); idx != -1) {
      Callback& target_cb = *cs_[idx];
      // An unplaced target is placed first and c after it. For y after x with x registered later,
      // x gets before = y and is appended, then y finds x in sorted_ and goes behind it.
      if (target_cb.before.empty()) target_cb.before = c.name;
      if (Error err = place(target_cb)) return err;
      if (Error err = place(c)) return err;
    }
    return Error();
  }

  Error place(Callback& c) {
    if (!c.before.empty()) {
      if (Error err = placeBefore(c)) return err;
    }
    if (!c.after.empty()) {
      if (Error err = placeAfter(c)) return err;
    }
    // Reached by entries without constraints and by those whose named neighbour is not placed; a
    // name already in the list keeps its place.
    if (!isSorted(c.name)) sorted_.push_back(c.name);
    return Error();
  }

  std::vector<std::shared_ptr<Callback>> cs_;
  std::vector<std::string> names_;
  std::vector<std::string> sorted_;
};

}  // namespace

// ---- registration ----

Callback& Callback::Before(std::string_view name) {
  before = std::string(name);
  return *this;
}

Callback& Callback::After(std::string_view name) {
  after = std::string(name);
  return *this;
}

Error Callback::Register(std::string_view name_, Handler fn, std::source_location loc) {
  logger::CallerScope scope(loc);
  name = std::string(name_);
  handler = std::move(fn);
  // The chain stores its own copy, since this object may be a temporary returned by Before, After
  // or Match.
  auto self = std::make_shared<Callback>(*this);
  processor->callbacks.push_back(self);
  return processor->compile();
}

Error Callback::Remove(std::string_view name_, std::source_location loc) {
  logger::CallerScope scope(loc);
  if (auto log = loggerOf(*processor)) {
    log->Warn(platform::Context::Background(), "removing callback `%s` from %s\n",
              {std::string(name_), logger::FileWithLineNum()});
  }
  name = std::string(name_);
  // The entry is only a marker: compile erases it along with the callbacks of that name, so a
  // later Register of the name starts afresh.
  remove = true;
  processor->callbacks.push_back(std::make_shared<Callback>(*this));
  return processor->compile();
}

Error Callback::Replace(std::string_view name_, Handler fn, std::source_location loc) {
  logger::CallerScope scope(loc);
  if (auto log = loggerOf(*processor)) {
    log->Info(platform::Context::Background(), "replacing callback `%s` from %s\n",
              {std::string(name_), logger::FileWithLineNum()});
  }
  name = std::string(name_);
  handler = std::move(fn);
  // The old entry stays in callbacks and still fixes the place; this newer one supplies the
  // handler. A name not yet registered is just added.
  replace = true;
  processor->callbacks.push_back(std::make_shared<Callback>(*this));
  return processor->compile();
}

Callback Processor::Before(std::string_view name) {
  Callback c;
  c.processor = this;
  c.before = std::string(name);
  return c;
}

Callback Processor::After(std::string_view name) {
  Callback c;
  c.processor = this;
  c.after = std::string(name);
  return c;
}

Callback Processor::Match(std::function<bool(DB& db)> predicate) {
  Callback c;
  c.processor = this;
  c.match = std::move(predicate);
  return c;
}

Error Processor::Register(std::string_view name, Handler fn, std::source_location loc) {
  Callback c;
  c.processor = this;
  return c.Register(name, std::move(fn), loc);
}

Error Processor::Remove(std::string_view name, std::source_location loc) {
  Callback c;
  c.processor = this;
  return c.Remove(name, loc);
}

Error Processor::Replace(std::string_view name, Handler fn, std::source_location loc) {
  Callback c;
  c.processor = this;
  return c.Replace(name, std::move(fn), loc);
}

Error Processor::compile() {
  auto root = db.lock();
  std::vector<std::shared_ptr<Callback>> kept;
  std::set<std::string> removed;
  for (const auto& c : callbacks) {
    // A predicate needs the root handle, so with the root gone a callback that has one is dropped.
    if (!c->match || (root && c->match(*root))) kept.push_back(c);
    if (c->remove) removed.insert(c->name);
  }
  if (!removed.empty()) {
    std::erase_if(kept, [&](const std::shared_ptr<Callback>& c) { return removed.count(c->name) > 0; });
  }
  callbacks = kept;
  auto log = loggerOf(*this);
  auto [sorted, err] = sorter(kept).Sort(log);
  // After a conflict sorted is empty, so the chain runs no handler until a compile succeeds.
  fns = std::move(sorted);
  if (err && log) {
    log->Error(platform::Context::Background(), "Got error when compile callbacks, got %v", {err});
  }
  return err;
}

// ---- execution ----

namespace {

// Parses the statement's model; "unsupported data type" is fine when the statement has a table
// or SQL text of its own.
void parseModel(DB& db, kiln::Statement& stmt) {
  Error err = stmt.Parse(stmt.Model);
  if (!err) return;
  bool unsupported = detail::isUnsupportedDataType(err);
  bool has_target = !stmt.Table.empty() || stmt.TableExpr.has_value();
  // A model of unsupported type matters only if nothing else says what to work on. With a table or
  // SQL text it is accepted silently.
  if (unsupported && (has_target || !stmt.SQL.empty())) return;
  if (unsupported && !has_target) {
    // Wrapping keeps the original error findable through Is.
    db.AddError(platform::Error::Wrap(kTableNotSet, err));
  } else {
    db.AddError(err);
  }
}

void trace(DB& db, kiln::Statement& stmt, platform::Time begin) {
  const auto& log = db.Config->Logger;
  if (!log) return;
  auto render = [&db, &stmt, &log]() -> std::pair<std::string, std::int64_t> {
    // Copies, so that a parameter filter changes what is logged and not the statement that was
    // run.
    std::string sql = stmt.SQL;
    Values vars = stmt.Vars;
    if (const auto* filter = dynamic_cast<const logger::ParamsFilterer*>(log.get())) {
      std::tie(sql, vars) = filter->ParamsFilter(stmt.Context, stmt.SQL, stmt.Vars);
    }
    return {db.Config->Dialector->Explain(sql, vars), db.RowsAffected};
  };
  // The logger calls the source during Trace only: a reference to it needs no copy of its own.
  log->Trace(stmt.Context, begin, logger::TraceSource(std::ref(render)), db.Error);
}

}  // namespace

std::shared_ptr<DB> Processor::Execute(std::shared_ptr<DB> db) {
  // Scopes may hand back another instance, so this comes before any reference to its statement is
  // taken.
  db = db->executeScopes();
  platform::Time begin = platform::Time::Now();
  kiln::Statement& stmt = *db->Statement;
  bool reset_build_clauses = false;
  // Only a build order borrowed from the chain is cleared at the end; one set beforehand stays.
  if (stmt.BuildClauses.empty()) {
    stmt.BuildClauses = Clauses;
    reset_build_clauses = true;
  }
  if (const auto* modifier = stmt.Dest.Capability<StatementModifier>()) modifier->ModifyStatement(stmt);
  if (stmt.Model.IsNull()) {
    stmt.Model = stmt.Dest;
  } else if (stmt.Dest.IsNull()) {
    stmt.Dest = stmt.Model;
  }
  if (!stmt.Model.IsNull()) parseModel(*db, stmt);
  if (!stmt.Dest.IsNull()) {
    stmt.ReflectValue = stmt.Dest;
    if (detail::isNullReference(stmt.Dest)) db->AddError(ErrInvalidValue);
  }
  // An earlier error does not stop the loop. Handlers have to check db.Error themselves, and the
  // closing transaction handler relies on still being called to roll back.
  for (const Handler& fn : fns) fn(*db);
  // Must come before the clearing below, as the trace reads SQL and Vars.
  if (!stmt.SQL.empty()) trace(*db, stmt, begin);
  if (!stmt.DB->Config->DryRun) {
    stmt.SQL.clear();
    stmt.Vars.clear();
  }
  if (reset_build_clauses) stmt.BuildClauses.clear();
  return db;
}

std::shared_ptr<Callbacks> initializeCallbacks(const std::shared_ptr<DB>& db) {
  auto cbs = std::make_shared<Callbacks>();
  for (const char* name : {"create", "query", "update", "delete", "row", "raw"}) {
    auto p = std::make_shared<Processor>();
    p->db = db;
    cbs->processors[name] = p;
  }
  return cbs;
}

}  // namespace kiln
