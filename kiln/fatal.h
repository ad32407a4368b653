#pragma once

#include <stdexcept>

namespace kiln {

// The fatal abort: thrown by the abort points ("database not initialized", a failed identifier
// generation). `main` catches it, runs its armed close, prints the text on stderr and exits 2.
struct FatalAbort : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace kiln
