#include "cmd/migrate/version.h"

#include "cmd/migrate/build_commit.h"   // generated on every build: kBuildCommit
#include "cmd/migrate/build_version.h"  // configured from the project version: kVersion
#include "platform/fmt.h"
#include "platform/sql/sql.h"

namespace cmd::migrate {

namespace {

// "15.10" from 150010; "9.6.24" from 90624.
std::string libpqVersion() {
  const int v = platform::sql::ClientLibraryVersion();
  if (v >= 100000) return platform::Sprintf("%d.%d", v / 10000, v % 10000);
  return platform::Sprintf("%d.%d.%d", v / 10000, v / 100 % 100, v % 100);
}

}  // namespace

std::string VersionText() {
  return platform::Sprintf("migrate %s\ncommit %s\nlibpq %s\n", kVersion, kBuildCommit, libpqVersion());
}

}  // namespace cmd::migrate
