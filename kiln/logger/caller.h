#pragma once

// Where in the calling code a statement came from. Public entry points of the mapping layer open
// a CallerScope with their defaulted std::source_location parameter; the outermost scope whose
// location lies outside the layer (or in a test source) is the one the trace prints.

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

namespace kiln::logger {

// Records `loc` for this thread while it lives, unless an enclosing scope already holds a
// location or `loc` does not qualify (see IsCallerSource).
class CallerScope {
 public:
  explicit CallerScope(std::source_location loc = std::source_location::current());
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  bool recorded_ = false;
};

// "path:line" of the location recorded on this thread, or "" when there is none.
std::string FileWithLineNum();

// True when a call from `file` counts as the caller: it lies outside the layer's folders ("kiln/"
// and "driver/postgres/" of this repository) or is a test source ("_test.cc"), and it is not a
// generated source (under the build directory, or with "_generated" in its path).
bool IsCallerSource(std::string_view file);

}  // namespace kiln::logger
