#pragma once

#include "platform/errors.h"

namespace internal::models {

// Migrates every entity of the service on a session of the global handle. Without a global
// handle this is the fatal abort "database not initialized".
platform::Error MigrateDB();

}  // namespace internal::models
