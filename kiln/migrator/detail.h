#pragma once

// Small pieces the generic migrator's files share.

#include <string>

#include "kiln/clause/value.h"
#include "kiln/kiln.h"
#include "kiln/migrator/migrator.h"
#include "platform/errors.h"

namespace kiln::migrator::detail {

using migrator::ErrFailedToGetSchema;

// True unless the configuration leaves foreign keys out of migrations.
inline bool foreignKeysMigrated(const kiln::Config& config) {
  return !config.DisableForeignKeyConstraintWhenMigrating && !config.IgnoreRelationshipsWhenMigrating;
}

}  // namespace kiln::migrator::detail
