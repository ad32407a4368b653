#pragma once

// Serializers: how a member that the database cannot hold as it is becomes a column value and
// back ("json", "unixtime", "gob" are registered at start-up).

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kiln/clause/value.h"
#include "platform/context.h"
#include "platform/errors.h"

namespace kiln::schema {

struct Field;

// Converts one member of a model instance to and from its database form.
class SerializerInterface {
 public:
  virtual ~SerializerInterface() = default;
  // Reads `db_value` into the member `field` of the model instance `dst`.
  virtual platform::Error Scan(const platform::Context& ctx, const Field& field, void* dst,
                               const kiln::Value& db_value) const = 0;
  // The database value of the member `field` of `dst`, whose current value is `field_value`.
  virtual std::pair<kiln::Value, platform::Error> Value(const platform::Context& ctx, const Field& field,
                                                        const void* dst, const kiln::Value& field_value) const = 0;
};

// Stores `serializer` under the lower-cased `name`, replacing an earlier one.
void RegisterSerializer(std::string_view name, std::shared_ptr<const SerializerInterface> serializer);
// The serializer registered under the lower-cased `name`, or null.
std::shared_ptr<const SerializerInterface> GetSerializer(std::string_view name);

// A member bound to its serializer: what a serializer field's getter returns and what its value
// pool hands out. As a value it converts itself (Value) and reads itself (Scan).
class serializer final : public kiln::Valuer, public kiln::Scanner {
 public:
  serializer(const Field* field, std::shared_ptr<const SerializerInterface> impl, void* destination,
             platform::Context ctx, kiln::Value field_value)
      : Field(field), Serializer(std::move(impl)), Destination(destination), Context(std::move(ctx)),
        fieldValue(std::move(field_value)) {}

  const schema::Field* Field;
  std::shared_ptr<const SerializerInterface> Serializer;
  void* Destination;  // the model instance, or null for a scratch value
  platform::Context Context;
  kiln::Value fieldValue;  // the member's value, when the wrapper comes from the getter
  kiln::Value value;       // the database value, once scanned

  std::string TypeName() const override { return "*schema.serializer"; }
  std::pair<kiln::Value, platform::Error> Value() const override;
  // Keeps `source` as the database value; the field's setter then passes it to the serializer.
  platform::Error Scan(const kiln::Value& source) override;
};

}  // namespace kiln::schema
