#include "cmd/migrate/version.h"

#include <libpq-fe.h>

#include "cmd/migrate/build_commit.h"   // generated on every build: kBuildCommit
#include "cmd/migrate/build_version.h"  // configured from the project version: kVersion
#include "platform/fmt.h"

namespace cmd::migrate {

namespace {

// "15.10" from libpq's 150010; before version 10 the number held three parts (90624: 9.6.24).
std::string libpqVersion() {
  const int v = PQlibVersion();
  if (v >= 100000) return platform::Sprintf("%d.%d", v / 10000, v % 10000);
  return platform::Sprintf("%d.%d.%d", v / 10000, v / 100 % 100, v % 100);
}

}  // namespace

std::string VersionText() {
  return platform::Sprintf("migrate %s\ncommit %s\nlibpq %s\n", kVersion, kBuildCommit, libpqVersion());
}

}  // namespace cmd::migrate
