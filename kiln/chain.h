#pragma once

// Callback chains: six named, ordered lists of handlers ("create", "query", "update", "delete",
// "row", "raw") that turn a working instance's statement into SQL and run it.

#include <functional>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kiln {

class DB;
class Processor;

// A handler reports problems only through db.AddError.
using Handler = std::function<void(DB& db)>;

// One registration in a chain.
class Callback {
 public:
  std::string name;
  std::string before;  // "*": the very front
  std::string after;   // "*": the very end
  bool remove = false;
  bool replace = false;
  std::function<bool(DB& db)> match;  // evaluated at compile time against the root handle
  Handler handler;
  Processor* processor = nullptr;

  // Orders this registration ahead of / behind the callback `name`.
  Callback& Before(std::string_view name);
  Callback& After(std::string_view name);
  // Appends this registration under `name` and recompiles the chain.
  platform::Error Register(std::string_view name, Handler fn,
                           std::source_location loc = std::source_location::current());
  // Removes every callback of `name`.
  platform::Error Remove(std::string_view name, std::source_location loc = std::source_location::current());
  // Replaces the callback `name` (no duplicate warning).
  platform::Error Replace(std::string_view name, Handler fn,
                          std::source_location loc = std::source_location::current());
};

// One chain.
class Processor {
 public:
  std::weak_ptr<DB> db;               // the root handle
  std::vector<std::string> Clauses;   // default build order of a statement of this kind
  std::vector<Handler> fns;           // the compiled chain
  std::vector<std::shared_ptr<Callback>> callbacks;

  // A pending registration carrying an ordering constraint or a predicate.
  Callback Before(std::string_view name);
  Callback After(std::string_view name);
  Callback Match(std::function<bool(DB& db)> predicate);
  platform::Error Register(std::string_view name, Handler fn,
                           std::source_location loc = std::source_location::current());
  platform::Error Remove(std::string_view name, std::source_location loc = std::source_location::current());
  platform::Error Replace(std::string_view name, Handler fn,
                          std::source_location loc = std::source_location::current());

  // Runs the chain on the working instance `db`; returns the instance (scopes may replace it).
  std::shared_ptr<DB> Execute(std::shared_ptr<DB> db);

  // Rebuilds fns from callbacks; reports and returns an ordering conflict.
  platform::Error compile();
};

// The six chains of a configuration.
class Callbacks {
 public:
  std::map<std::string, std::shared_ptr<Processor>> processors;

  Processor& Create() { return *processors.at("create"); }
  Processor& Query() { return *processors.at("query"); }
  Processor& Update() { return *processors.at("update"); }
  Processor& Delete() { return *processors.at("delete"); }
  Processor& Row() { return *processors.at("row"); }
  Processor& Raw() { return *processors.at("raw"); }
};

// Six empty chains bound to the root handle `db`.
std::shared_ptr<Callbacks> initializeCallbacks(const std::shared_ptr<DB>& db);

}  // namespace kiln
