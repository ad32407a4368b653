#pragma once

#include "platform/context.h"
#include "platform/errors.h"

namespace internal::models {

// Migrates every entity of the service on a session of the global handle bound to `ctx`: once
// `ctx` ends, no further statement is sent. Without a global handle this is the fatal abort
// "database not initialized".
platform::Error MigrateDB(const platform::Context& ctx = platform::Context::Background());

}  // namespace internal::models
