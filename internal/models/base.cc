/*
 * Gives a record that has no identifier a new ULID before it is created, and describes the base
 * fields that entities embed.
 */
#include "internal/models/base.h"

#include <cstdint>

#include "kiln/fatal.h"
#include "platform/ulid/ulid.h"

namespace internal::models {

platform::Error EntityBase::BeforeCreate(kiln::DB&) {
  // An ID that is already set is kept, so a caller may choose its own and a second run of the hook
  // changes nothing.
  if (ID.Compare(types::ULID()) != 0) return platform::Error();
  platform::ulid::MonotonicEntropy entropy(static_cast<std::uint64_t>(platform::Time::Now().UnixNano()), 0);
  auto ms = static_cast<std::uint64_t>(platform::Time::Now().UnixMilli());
  auto [id, err] = platform::ulid::New(ms, &entropy);
  // Thrown, not returned: a caller that checks only the returned error does not see this failure,
  // and ID is still all zero.
  if (err) throw kiln::FatalAbort(err.String());
  ID = types::ULID(id);
  return platform::Error();
}

const kiln::schema::Descriptor& EntityBase::Describe() {
  static const kiln::schema::Descriptor d = kiln::schema::Model<EntityBase>("EntityBase", kModelsPackage)
                                                .Field("ID", &EntityBase::ID, "type:bytea;primaryKey")
                                                .Field("CreatedAt", &EntityBase::CreatedAt, "index")
                                                .Field("UpdatedAt", &EntityBase::UpdatedAt, "index")
                                                .Field("DeletedAt", &EntityBase::DeletedAt, "index");
  return d;
}

}  // namespace internal::models
