// A scope opened inside the mapping layer's folders, as the layer's own entry points open them.

#include <functional>

#include "kiln/logger/caller.h"

namespace kiln::logger::testing {

void InLayerScope(const std::function<void()>& body) {
  CallerScope scope;
  body();
}

}  // namespace kiln::logger::testing
