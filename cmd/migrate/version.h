#pragma once

#include <string>

namespace cmd::migrate {

// What -version prints: the version, the commit the binary was built from and the version of the
// PostgreSQL client library it runs with, one per line.
std::string VersionText();

}  // namespace cmd::migrate
