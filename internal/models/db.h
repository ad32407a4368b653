#pragma once

#include <cstdint>
#include <utility>

#include "platform/context.h"
#include "platform/errors.h"

namespace internal::models {

// Migrates every entity of the service on a session of the global handle bound to `ctx`: once
// `ctx` ends, no further statement is sent. Without a global handle this is the fatal abort
// "database not initialized".
platform::Error MigrateDB(const platform::Context& ctx = platform::Context::Background());

// Plans the same migration without changing the schema: it runs on a dry-run session, so that
// the catalogue reads reach the database while every schema change is printed on standard output
// followed by ";" and not sent. Returns the number of schema changes printed.
std::pair<std::int64_t, platform::Error> PlanMigration(
    const platform::Context& ctx = platform::Context::Background());

}  // namespace internal::models
