#include "kiln/logger/caller.h"

#include <cstddef>

namespace kiln::logger {

namespace {

struct Roots {
  std::string core;     // "<repo>/kiln/"
  std::string dialect;  // "<repo>/driver/postgres/"
  std::string build;    // the build directory, or "" when unknown
};

// The layer's folders, found from where this file was compiled.
const Roots& roots() {
  static const Roots r = [] {
    constexpr std::string_view kSelf = "kiln/logger/caller.cc";
    std::string_view file = std::source_location::current().file_name();
    std::string repo;
    if (file.ends_with(kSelf)) {
      repo = std::string(file.substr(0, file.size() - kSelf.size()));
    }
#ifdef KILN_BINARY_DIR
    std::string build = KILN_BINARY_DIR;
#else
    std::string build;
#endif
    return Roots{repo + "kiln/", repo + "driver/postgres/", build};
  }();
  return r;
}

struct Recorded {
  const char* file = nullptr;
  std::uint_least32_t line = 0;
};
thread_local Recorded t_recorded;
// The files scopes on this thread last found inside the layer. The layer's entry points call each
// other from a few files, whose names are literals that live as long as the program.
struct InsideFiles {
  static constexpr std::size_t kSize = 4;
  const char* files[kSize] = {};
  std::size_t next = 0;

  bool Has(const char* file) const {
    for (const char* f : files) {
      if (f == file) return true;
    }
    return false;
  }
  void Add(const char* file) {
    files[next] = file;
    next = (next + 1) % kSize;
  }
};
thread_local InsideFiles t_inside;

}  // namespace

bool IsCallerSource(std::string_view file) {
  const Roots& r = roots();
  // An unknown build directory (empty) holds no file.
  if ((!r.build.empty() && file.starts_with(r.build)) || file.find("_generated") != std::string_view::npos) {
    return false;
  }
  const bool inside = file.starts_with(r.core) || file.starts_with(r.dialect);
  return !inside || file.ends_with("_test.cc");
}

CallerScope::CallerScope(std::source_location loc) {
  if (t_recorded.file != nullptr || t_inside.Has(loc.file_name())) return;
  if (!IsCallerSource(loc.file_name())) {
    t_inside.Add(loc.file_name());
    return;
  }
  t_recorded = Recorded{loc.file_name(), loc.line()};
  recorded_ = true;
}

CallerScope::~CallerScope() {
  if (recorded_) t_recorded = Recorded{};
}

std::string FileWithLineNum() {
  if (t_recorded.file == nullptr) return "";
  return std::string(t_recorded.file) + ":" + std::to_string(t_recorded.line);
}

}  // namespace kiln::logger
