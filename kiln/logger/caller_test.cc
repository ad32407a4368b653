#include "kiln/logger/caller.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace kiln::logger {
namespace testing {
void InLayerScope(const std::function<void()>& body);
}  // namespace testing

namespace {

// The repository root, from where this test was compiled.
std::string repoRoot() {
  const std::string file = std::source_location::current().file_name();
  return file.substr(0, file.size() - std::string_view("kiln/logger/caller_test.cc").size());
}

std::string here(int line) { return std::string(std::source_location::current().file_name()) + ":" + std::to_string(line); }

struct SourceCase {
  std::string path;  // relative to the repository root
  bool want;
};

TEST(IsCallerSource, Cases) {
  const SourceCase cases[] = {
      {"kiln/finisher_api.cc", false},
      {"kiln/schema/schema.cc", false},
      {"driver/postgres/migrator.cc", false},
      {"kiln/schema/schema_test.cc", true},  // tests of the layer count as callers
      {"driver/postgres/migrator_test.cc", true},
      {"internal/db/db.cc", true},
      {"cmd/migrate/main.cc", true},
      {"tests/pg/migrate_test.cc", true},
      {"driver/other/dialect.cc", true},
      {"kilns/a.cc", true},  // a plain prefix test, up to the slash
      {"internal/models/models_generated.cc", false},
      {"kiln/schema/schema_generated_test.cc", false},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsCallerSource(repoRoot() + c.path), c.want);
  }
  EXPECT_FALSE(IsCallerSource(std::string(KILN_BINARY_DIR) + "cmd/migrate/version.cc"));
}

TEST(CallerScope, OutermostQualifyingScopeWins) {
  EXPECT_EQ(FileWithLineNum(), "");
  {
    const int line = __LINE__ + 1;
    CallerScope outer;
    {
      CallerScope inner;
      EXPECT_EQ(FileWithLineNum(), here(line));
    }
    EXPECT_EQ(FileWithLineNum(), here(line));  // the inner scope did not clear it
  }
  EXPECT_EQ(FileWithLineNum(), "");
}

TEST(CallerScope, ScopeInsideTheLayerIsNotRecorded) {
  testing::InLayerScope([] {
    EXPECT_EQ(FileWithLineNum(), "");
    const int line = __LINE__ + 1;
    CallerScope from_test;  // a callback in test code, called from inside the layer
    EXPECT_EQ(FileWithLineNum(), here(line));
  });
  EXPECT_EQ(FileWithLineNum(), "");
}

TEST(CallerScope, RecordedPerThread) {
  CallerScope scope;
  std::string seen = "unset";
  std::thread([&] { seen = FileWithLineNum(); }).join();
  EXPECT_EQ(seen, "");
  EXPECT_NE(FileWithLineNum(), "");
}

}  // namespace
}  // namespace kiln::logger
