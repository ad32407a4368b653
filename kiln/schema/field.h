#pragma once

// One parsed field of a model: its column, data type, keys, default, permissions and accessors.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/clause/value.h"
#include "kiln/schema/descriptor.h"
#include "kiln/schema/serializer.h"
#include "kiln/schema/settings.h"
#include "platform/context.h"
#include "platform/errors.h"

namespace kiln::schema {

struct Schema;

// The data type of a column: one of the detected kinds below, or any text a "type" setting or a
// KilnDataType() gives ("bytea", "varchar(64)", "text[]").
using DataType = std::string;
inline constexpr std::string_view kBool = "bool";
inline constexpr std::string_view kInt = "int";
inline constexpr std::string_view kUint = "uint";
inline constexpr std::string_view kFloat = "float";
inline constexpr std::string_view kString = "string";
inline constexpr std::string_view kTime = "time";
inline constexpr std::string_view kBytes = "bytes";

// How an automatic creation or update time is stored.
enum class TimeType : std::int64_t {
  None = 0,
  UnixTime = 1,         // the field is a time value
  UnixSecond = 2,       // integer Unix seconds
  UnixMillisecond = 3,  // integer Unix milliseconds
  UnixNanosecond = 4,   // integer Unix nanoseconds
};

// Scratch values for scanning one field: fresh instances of its IndirectFieldType, or for a
// serializer field fresh `serializer` wrappers.
class FieldNewValuePool {
 public:
  virtual ~FieldNewValuePool() = default;
  virtual std::shared_ptr<void> Get() = 0;
  virtual void Put(std::shared_ptr<void> value) = 0;
};

struct Field {
  std::string Name;
  std::string DBName;
  std::vector<std::string> BindNames;
  std::vector<std::string> EmbeddedBindNames;
  std::string DataType;
  std::string KILNDataType;
  bool PrimaryKey = false;
  bool AutoIncrement = false;
  std::int64_t AutoIncrementIncrement = 1;
  bool Creatable = true;
  bool Updatable = true;
  bool Readable = true;
  TimeType AutoCreateTime = TimeType::None;
  TimeType AutoUpdateTime = TimeType::None;
  bool HasDefaultValue = false;
  std::string DefaultValue;
  kiln::Value DefaultValueInterface;  // null when the database computes the default
  bool NotNull = false;
  bool Unique = false;
  std::string Comment;
  std::int64_t Size = 0;
  std::int64_t Precision = 0;
  std::int64_t Scale = 0;
  bool IgnoreMigration = false;
  const Descriptor* FieldType = nullptr;
  const Descriptor* IndirectFieldType = nullptr;
  FieldDescriptor StructField;
  std::string Tag;
  schema::TagSettings TagSettings;
  schema::Schema* Schema = nullptr;                 // the model schema that owns the field
  std::shared_ptr<schema::Schema> EmbeddedSchema;   // an embedding member's parsed record
  schema::Schema* OwnerSchema = nullptr;            // the embedded record a member was taken from
  // The member's location in a model instance; null references on the way are made fresh.
  std::function<void*(const platform::Context&, void* instance)> ReflectValueOf;
  // The member's value and whether it is zero; a null reference on the way gives (null, true).
  std::function<std::pair<kiln::Value, bool>(const platform::Context&, const void* instance)> ValueOf;
  // Assigns `value` to the member, converting it by the member's kind.
  std::function<platform::Error(const platform::Context&, void* instance, const kiln::Value& value)> Set;
  std::shared_ptr<const SerializerInterface> Serializer;
  std::shared_ptr<FieldNewValuePool> NewValuePool;
  std::string UniqueIndex;

  // The accessor path from the model record: one step per member, following references.
  struct PathStep {
    std::function<void*(void*)> Member;
    const Descriptor* Reference = nullptr;  // set when the member is a reference to follow
  };
  std::vector<PathStep> Path;

  // BindNames joined with ".".
  std::string BindName() const;
  // Prepares ValueOf, ReflectValueOf and Set from Path and the member kind.
  void setupValuerAndSetter();
  // Prepares NewValuePool.
  void setupNewValuePool();
};

// Literals as settings, defaults and setters read them; a failure describes the problem as
// `parsing "text": invalid syntax` or `parsing "text": value out of range`.
// A decimal integer with an optional sign; none when the text is not one.
std::optional<std::int64_t> ParseDecimal(std::string_view text);
// An integer with an optional sign and base prefix ("0x", "0o" or a leading "0", "0b"; "_"
// between digits), as a signed (ParseInt) or unsigned (ParseUint) 64-bit value.
std::pair<kiln::Value, platform::Error> ParseInt(std::string_view text);
std::pair<kiln::Value, platform::Error> ParseUint(std::string_view text);
// A floating-point literal as a 64-bit float.
std::pair<kiln::Value, platform::Error> ParseFloat(std::string_view text);
// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
std::pair<kiln::Value, platform::Error> ParseBool(std::string_view text);

}  // namespace kiln::schema
