#pragma once

// Small pieces the generic migrator's files share.

#include <string>

#include "kiln/clause/value.h"
#include "kiln/kiln.h"
#include "platform/errors.h"

namespace kiln::migrator::detail {

inline constexpr platform::Sentinel ErrFailedToGetSchema{"failed to get schema"};

// True unless the configuration leaves foreign keys out of migrations.
inline bool foreignKeysMigrated(const kiln::Config& config) {
  return !config.DisableForeignKeyConstraintWhenMigrating && !config.IgnoreRelationshipsWhenMigrating;
}

}  // namespace kiln::migrator::detail
