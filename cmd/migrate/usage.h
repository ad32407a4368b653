#pragma once

#include <string>

namespace cmd::migrate {

// The part of the usage text after the flags: the environment the command reads and its exit
// statuses.
std::string UsageFooter();

}  // namespace cmd::migrate
