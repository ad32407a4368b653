/*
 * Defines the fixed errors that the core reports, each a constant object carrying its message.
 * They are inline so that the whole program shares one object per name; a plain constexpr would
 * give every source file its own copy, and a comparison by identity between files would fail.
 */
#pragma once

// The error values of the mapping layer's core; callers compare against them by identity.

#include "kiln/logger/logger.h"
#include "platform/errors.h"

namespace kiln {

// The trace logger's record-not-found error: one object for both modules.
inline constexpr const platform::Sentinel& ErrRecordNotFound = logger::ErrRecordNotFound;
// The text plays no part in a comparison by identity: rewording one keeps callers working, while a
// second sentinel with the same text would be a different error.
inline constexpr platform::Sentinel ErrInvalidTransaction{"invalid transaction"};
inline constexpr platform::Sentinel ErrMissingWhereClause{"WHERE conditions required"};
inline constexpr platform::Sentinel ErrUnsupportedRelation{"unsupported relations"};
inline constexpr platform::Sentinel ErrModelValueRequired{"model value required"};
inline constexpr platform::Sentinel ErrModelAccessibleFieldsRequired{"model accessible fields required"};
inline constexpr platform::Sentinel ErrInvalidData{"unsupported data"};
inline constexpr platform::Sentinel ErrUnsupportedDriver{"unsupported driver"};
inline constexpr platform::Sentinel ErrInvalidField{"invalid field"};
inline constexpr platform::Sentinel ErrEmptySlice{"empty slice found"};
inline constexpr platform::Sentinel ErrDryRunModeUnsupported{"dry run mode unsupported"};
inline constexpr platform::Sentinel ErrInvalidDB{"invalid db"};
inline constexpr platform::Sentinel ErrInvalidValue{"invalid value, should be pointer to struct or slice"};
inline constexpr platform::Sentinel ErrDuplicatedKey{"duplicated key not allowed"};
inline constexpr platform::Sentinel ErrForeignKeyViolated{"violates foreign key constraint"};
inline constexpr platform::Sentinel ErrCheckConstraintViolated{"violates check constraint"};

}  // namespace kiln
