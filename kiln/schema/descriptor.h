#pragma once

// Model descriptors: what the schema parser knows of a C++ type. Each type has one descriptor,
// built once on first use; a record lists its members (name, member accessor, settings string),
// and every capability (converts itself, declares its data type, is a serializer, contributes
// statement clauses, reads itself, is time-like) is detected from the C++ type with concepts.

#include <array>
#include <complex>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kiln/clause/value.h"
#include "kiln/schema/serializer.h"
#include "platform/errors.h"
#include "platform/time.h"

namespace kiln::schema {

class Namer;
struct Field;
struct Descriptor;

// The kind of a value type.
enum class Kind {
  kInvalid,
  kBool,
  kInt,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kUintptr,
  kFloat32,
  kFloat64,
  kComplex64,
  kComplex128,
  kArray,
  kChan,
  kFunc,
  kInterface,  // a kiln::Value member
  kMap,
  kPointer,  // std::optional, std::unique_ptr, std::shared_ptr
  kSlice,    // std::vector
  kString,
  kStruct,
  kUnsafePointer,
};

// Statement clauses a value type contributes for one field (soft deletion, for instance).
using ClauseList = std::vector<std::shared_ptr<const clause::Interface>>;
// Resolves a type's descriptor when it is needed, so types that refer to each other can be declared.
using TypeFn = std::function<const Descriptor&()>;
// A model hook: called with the model instance and the session.
using HookFn = std::function<platform::Error(void* instance, kiln::DB& db)>;

// The hook names, in the order the parser checks them.
inline constexpr std::array<std::string_view, 9> kHookNames = {
    "BeforeCreate", "AfterCreate", "BeforeUpdate", "AfterUpdate", "BeforeSave",
    "AfterSave",    "BeforeDelete", "AfterDelete", "AfterFind"};

// One member of a record.
struct FieldDescriptor {
  std::string Name;
  TypeFn Type;               // the declared type
  std::string Settings;      // the settings string, unparsed
  bool Anonymous = false;    // an embedding (Embed) rather than a named member
  std::vector<int> Index;    // position path from the record; a complement (-i-1) follows a reference
  std::function<void*(void*)> Member;  // record instance -> member location
};

// A member operation named like a hook. `Call` is set only when the signature is
// `Error Name(kiln::DB&)`; otherwise the member exists with another signature.
struct Hook {
  std::string_view Name;
  HookFn Call;
};

// A slot for what the schema parser derives from a descriptor alone, filled once and then only
// read; safe to use from several threads. A copied descriptor starts with an empty slot.
class DerivedSlot {
 public:
  DerivedSlot() = default;
  DerivedSlot(const DerivedSlot&) {}
  DerivedSlot& operator=(const DerivedSlot&) { return *this; }

  std::shared_ptr<const void> Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Keeps `value` unless the slot is filled already; returns what the slot holds.
  std::shared_ptr<const void> StoreOnce(std::shared_ptr<const void> value) const {
    std::lock_guard lock(mu_);
    if (!value_) value_ = std::move(value);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<const void> value_;
};

// What the parser knows of one type. Operations that a type does not offer are empty.
struct Descriptor {
  std::string Name;     // declared name: "User", "int64", "[]string", "*models.Company"
  std::string PkgPath;  // declaring module, e.g. "hourledger/internal/models"; empty for built-in types
  schema::Kind Kind = schema::Kind::kInvalid;
  const std::type_info* Type = nullptr;
  std::vector<FieldDescriptor> Fields;  // records: members in declaration order
  TypeFn Elem;                          // pointer, slice, array, map: the element (value) type
  TypeFn Key;                           // map: the key type
  std::size_t Len = 0;                  // array: the length
  bool TimeLike = false;                // platform::Time

  // A fresh zero instance.
  std::function<std::shared_ptr<void>()> New;
  // Copies the instance `src` into the instance `dst` (empty when the type cannot be copied).
  std::function<void(void* dst, const void* src)> Copy;

  // Table name operations of a record.
  std::function<std::string(const void*)> TableName;
  std::function<std::string(const void*, const Namer&)> TableNameWithNamer;
  // Member operations named like hooks, in kHookNames order.
  std::vector<Hook> Hooks;

  // The instance as a dynamic value (records and other opaque types as a ModelRef copy).
  std::function<kiln::Value(const void*)> ToValue;
  // True for the zero value.
  std::function<bool(const void*)> IsZero;
  // Assigns a value of this type, or one convertible to it; false when it is neither.
  std::function<bool(void*, const kiln::Value&)> Assign;

  // Converts itself for the database (Value()).
  std::function<std::pair<kiln::Value, platform::Error>(const void*)> DBValue;
  // Reads itself from a database value (Scan).
  std::function<platform::Error(void*, const kiln::Value&)> Scan;
  // Declares its own data type (KilnDataType()).
  std::function<std::string(const void*)> KilnDataType;
  // Dictates its own column type for a session and a field (KilnDBDataType(db, field)).
  std::function<std::string(const void*, kiln::DB&, const Field&)> KilnDBDataType;
  // Is a serializer: the instance as one.
  std::function<std::shared_ptr<const SerializerInterface>(const void*)> AsSerializer;
  // Contributes statement clauses for a field.
  std::function<ClauseList(const void*, const Field&)> CreateClauses, QueryClauses, UpdateClauses, DeleteClauses;
  // Its own JSON forms (MarshalJSON / UnmarshalJSON).
  std::function<std::pair<std::string, platform::Error>(const void*)> MarshalJSON;
  std::function<platform::Error(void*, std::string_view)> UnmarshalJSON;

  // References: the referenced instance or null; the same, made fresh when absent; set absent.
  std::function<void*(void*)> Deref;
  std::function<void*(void*)> Ensure;
  std::function<void(void*)> Reset;

  // Lists and arrays: element count, element location, a new zero element appended (lists).
  std::function<std::size_t(const void*)> Size;
  std::function<void*(void*, std::size_t)> At;
  std::function<void*(void*)> Append;
  std::function<void(void*, std::size_t)> Reserve;
  std::function<void(void*)> Clear;

  // Records: the type of a list of shared references to instances (MakeSlice).
  TypeFn SliceOfRefs;

  // Records: the members as parsed for an embedding, before any embedding schema names them.
  DerivedSlot EmbeddedMembers;

  // "models.User" for a declared type (the last element of the package path), else Name.
  std::string String() const;
  // The hook named `name` when its signature matches, else null.
  HookFn FindHook(std::string_view name) const;
  // True when a member operation named `name` exists, whatever its signature.
  bool HasHook(std::string_view name) const;
  // The descriptor with every reference level removed.
  const Descriptor& Indirect() const;
  // `instance` printed as "%v" ('v'), "%+v" ('+') or "%#v" ('#') print it.
  std::string Format(const void* instance, char verb = 'v') const;
};

// A typed reference to an instance of a described type: a model, a list of models, or null
// (a null reference of `Type`). A kiln::Object, so that it fits in a kiln::Value.
class ModelRef final : public kiln::Object {
 public:
  ModelRef() = default;
  ModelRef(const Descriptor* type, std::shared_ptr<void> instance) : type_(type), instance_(std::move(instance)) {}

  // A reference to `instance` (not owned); a null pointer gives a null reference of T.
  template <class T>
  static ModelRef Of(T* instance);
  // A reference to the list `list` (not owned).
  template <class T>
  static ModelRef OfList(std::vector<T>* list);
  // A fresh zero instance of T, owned by the reference.
  template <class T>
  static ModelRef New();
  // A fresh zero instance of `type`, owned by the reference.
  static ModelRef Fresh(const Descriptor& type) { return ModelRef(&type, type.New()); }

  const Descriptor* Type() const { return type_; }
  void* Get() const { return instance_.get(); }
  const std::shared_ptr<void>& Shared() const { return instance_; }
  bool IsNull() const { return instance_ == nullptr; }

  std::string TypeName() const override;  // "*models.User"
  std::string String() const override;    // "&{...}", or "<nil>"
  // "%+v" and "%#v" forms.
  std::string PlusString() const;
  std::string SharpString() const;

 private:
  const Descriptor* type_ = nullptr;
  std::shared_ptr<void> instance_;
};

// Specialise for a type that cannot declare its database conversions itself (a platform type):
//   static std::pair<kiln::Value, platform::Error> Value(const T&);
//   static platform::Error Scan(T&, const kiln::Value&);
template <class T>
struct Conversions {};

template <class T>
const Descriptor& TypeOf();

// Capability concepts.
template <class T>
concept Described = requires {
  { T::Describe() } -> std::same_as<const Descriptor&>;
};
template <class T>
concept ConvertsItself = requires(const T& t) {
  { t.Value() } -> std::same_as<std::pair<kiln::Value, platform::Error>>;
} || requires(const T& t) {
  { Conversions<T>::Value(t) } -> std::same_as<std::pair<kiln::Value, platform::Error>>;
};
template <class T>
concept ScansItself = requires(T& t, const kiln::Value& v) {
  { t.Scan(v) } -> std::same_as<platform::Error>;
} || requires(T& t, const kiln::Value& v) {
  { Conversions<T>::Scan(t, v) } -> std::same_as<platform::Error>;
};
template <class T>
concept HasKilnDataType = requires(const T& t) {
  { t.KilnDataType() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasKilnDBDataType = requires(const T& t, kiln::DB& db, const Field& f) {
  { t.KilnDBDataType(db, f) } -> std::convertible_to<std::string>;
};
template <class T>
concept IsSerializer = std::derived_from<T, SerializerInterface>;
template <class T>
concept HasCreateClauses = requires(const T& t, const Field& f) {
  { t.CreateClauses(f) } -> std::convertible_to<ClauseList>;
};
template <class T>
concept HasQueryClauses = requires(const T& t, const Field& f) {
  { t.QueryClauses(f) } -> std::convertible_to<ClauseList>;
};
template <class T>
concept HasUpdateClauses = requires(const T& t, const Field& f) {
  { t.UpdateClauses(f) } -> std::convertible_to<ClauseList>;
};
template <class T>
concept HasDeleteClauses = requires(const T& t, const Field& f) {
  { t.DeleteClauses(f) } -> std::convertible_to<ClauseList>;
};
template <class T>
concept HasTableName = requires(const T& t) {
  { t.TableName() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasTableNameWithNamer = requires(const T& t, const Namer& n) {
  { t.TableName(n) } -> std::convertible_to<std::string_view>;
};
template <class T>
concept MarshalsJSON = requires(const T& t) {
  { t.MarshalJSON() } -> std::same_as<std::pair<std::string, platform::Error>>;
};
template <class T>
concept UnmarshalsJSON = requires(T& t, std::string_view s) {
  { t.UnmarshalJSON(s) } -> std::same_as<platform::Error>;
};

namespace detail {

template <class T>
struct RefTraits : std::false_type {};
template <class E>
struct RefTraits<std::optional<E>> : std::true_type {
  using Elem = E;
  static E* Get(std::optional<E>& r) { return r ? &*r : nullptr; }
  static E* Ensure(std::optional<E>& r) { return r ? &*r : &r.emplace(); }
};
template <class E>
struct RefTraits<std::unique_ptr<E>> : std::true_type {
  using Elem = E;
  static E* Get(std::unique_ptr<E>& r) { return r.get(); }
  static E* Ensure(std::unique_ptr<E>& r) {
    if (!r) r = std::make_unique<E>();
    return r.get();
  }
};
template <class E>
struct RefTraits<std::shared_ptr<E>> : std::true_type {
  using Elem = E;
  static E* Get(std::shared_ptr<E>& r) { return r.get(); }
  static E* Ensure(std::shared_ptr<E>& r) {
    if (!r) r = std::make_shared<E>();
    return r.get();
  }
};

template <class T>
struct ListTraits : std::false_type {};
template <class E, class A>
struct ListTraits<std::vector<E, A>> : std::true_type {
  using Elem = E;
};
template <class T>
struct ArrayTraits : std::false_type {};
template <class E, std::size_t N>
struct ArrayTraits<std::array<E, N>> : std::true_type {
  using Elem = E;
  static constexpr std::size_t kLen = N;
};
template <class T>
struct MapTraits : std::false_type {};
template <class K, class V, class C, class A>
struct MapTraits<std::map<K, V, C, A>> : std::true_type {
  using Key = K;
  using Elem = V;
};
template <class K, class V, class H, class E, class A>
struct MapTraits<std::unordered_map<K, V, H, E, A>> : std::true_type {
  using Key = K;
  using Elem = V;
};
template <class T>
struct IsComplex : std::false_type {};
template <class E>
struct IsComplex<std::complex<E>> : std::true_type {};
template <class T>
struct IsFunction : std::false_type {};
template <class S>
struct IsFunction<std::function<S>> : std::true_type {};

template <class T>
constexpr Kind KindOf() {
  if constexpr (std::is_same_v<T, bool>) return Kind::kBool;
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return Kind::kInt8;
    else if constexpr (sizeof(T) == 2) return Kind::kInt16;
    else if constexpr (sizeof(T) == 4) return Kind::kInt32;
    else return Kind::kInt64;
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (sizeof(T) == 1) return Kind::kUint8;
    else if constexpr (sizeof(T) == 2) return Kind::kUint16;
    else if constexpr (sizeof(T) == 4) return Kind::kUint32;
    else return Kind::kUint64;
  } else if constexpr (std::is_same_v<T, float>) return Kind::kFloat32;
  else if constexpr (std::is_floating_point_v<T>) return Kind::kFloat64;
  else if constexpr (std::is_same_v<T, std::string>) return Kind::kString;
  else if constexpr (std::is_same_v<T, kiln::Value>) return Kind::kInterface;
  else if constexpr (RefTraits<T>::value) return Kind::kPointer;
  else if constexpr (ListTraits<T>::value) return Kind::kSlice;
  else if constexpr (ArrayTraits<T>::value) return Kind::kArray;
  else if constexpr (MapTraits<T>::value) return Kind::kMap;
  else if constexpr (IsComplex<T>::value) return sizeof(T) <= 8 ? Kind::kComplex64 : Kind::kComplex128;
  else if constexpr (IsFunction<T>::value || std::is_function_v<T>) return Kind::kFunc;
  else if constexpr (std::is_pointer_v<T>) return Kind::kUnsafePointer;
  else if constexpr (std::is_class_v<T>) return Kind::kStruct;
  else return Kind::kInvalid;
}

// The name of a built-in or opaque type as a message prints it.
template <class T>
std::string NameOf();
// Splits a demangled C++ name "a::b::C" into ("a/b", "C").
std::pair<std::string, std::string> SplitTypeName(const std::type_info& type);
// True when every member of the record instance is zero.
bool RecordIsZero(const Descriptor& record, const void* instance);
// Copies the described instance into a ModelRef that owns the copy (a non-owning one when the
// type cannot be copied).
kiln::Value CopyToValue(const Descriptor& type, const void* instance);

template <class T>
bool AssignValue(T& dst, const kiln::Value& v);

template <class T>
bool AssignNumber(T& dst, const kiln::Value& v) {
  return std::visit(Overloaded{
                        [&](bool) { return false; },
                        [&](std::int64_t i) { return dst = static_cast<T>(i), true; },
                        [&](std::uint64_t u) { return dst = static_cast<T>(u), true; },
                        [&](float f) { return dst = static_cast<T>(f), true; },
                        [&](double d) { return dst = static_cast<T>(d), true; },
                        [&](const auto&) { return false; },
                    },
                    v.variant());
}

// Assigns a value of T's type, or convertible to it: numbers into numbers, a ModelRef or
// object of T, lists into vectors, null or a value into references.
template <class T>
bool AssignValue(T& dst, const kiln::Value& v) {
  if (const ModelRef* ref = v.Capability<ModelRef>()) {
    if constexpr (std::is_copy_assignable_v<T>) {
      if (ref->Type() == &TypeOf<T>() && ref->Get() != nullptr) {
        dst = *static_cast<const T*>(ref->Get());
        return true;
      }
    }
  }
  if constexpr (std::is_same_v<T, kiln::Value>) {
    dst = v;
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (const bool* b = v.GetIf<bool>()) return dst = *b, true;
    return false;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return AssignNumber(dst, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (const std::string* s = v.GetIf<std::string>()) return dst = *s, true;
    return false;
  } else if constexpr (std::is_same_v<T, platform::Time>) {
    if (const platform::Time* t = v.GetIf<platform::Time>()) return dst = *t, true;
    return false;
  } else if constexpr (RefTraits<T>::value) {
    if (v.IsNull()) return dst = T{}, true;
    T next{};
    if (!AssignValue(*RefTraits<T>::Ensure(next), v)) return false;
    dst = std::move(next);
    return true;
  } else if constexpr (std::is_same_v<T, kiln::Bytes>) {
    if (const kiln::Bytes* b = v.GetIf<kiln::Bytes>()) return dst = *b, true;
    if (const std::string* s = v.GetIf<std::string>()) return dst.assign(s->begin(), s->end()), true;
    return false;
  } else if constexpr (ListTraits<T>::value) {
    if constexpr (std::is_default_constructible_v<typename ListTraits<T>::Elem>) {
      const kiln::Value::List* list = v.AsList();
      if (list == nullptr) return false;
      T next;
      next.reserve(list->size());
      for (const kiln::Value& item : *list) {
        if (!AssignValue(next.emplace_back(), item)) return false;
      }
      dst = std::move(next);
      return true;
    } else {
      return false;
    }
  } else if constexpr (std::is_base_of_v<kiln::Object, T> && std::is_copy_assignable_v<T>) {
    if (const T* obj = dynamic_cast<const T*>(v.AsObject())) return dst = *obj, true;
    return false;
  } else {
    return false;
  }
}

template <class T>
kiln::Value ToValue(const T& t) {
  if constexpr (requires { Conversions<T>::Value(t); }) {
    return Conversions<T>::Value(t).first;
  } else if constexpr (std::is_same_v<T, kiln::Value>) {
    return t;
  } else if constexpr (std::constructible_from<kiln::Value, const T&>) {
    return kiln::Value(t);
  } else {
    return CopyToValue(TypeOf<T>(), &t);
  }
}

template <class T>
bool IsZero(const T& t) {
  if constexpr (RefTraits<T>::value) return !static_cast<bool>(t);
  else if constexpr (std::is_same_v<T, kiln::Value>) return t.IsNull();
  else if constexpr (std::is_arithmetic_v<T>) return t == T{};
  else if constexpr (std::is_same_v<T, platform::Time>) return t.IsZero();
  else if constexpr (std::is_same_v<T, std::string> || ListTraits<T>::value || MapTraits<T>::value) return t.empty();
  else if constexpr (Described<T>) return RecordIsZero(TypeOf<T>(), &t);
  else if constexpr (std::equality_comparable<T> && std::is_default_constructible_v<T>) return t == T{};
  else return false;
}

// Capabilities every described type shares: value forms, conversions, clauses, copies.
template <class T>
void FillCapabilities(Descriptor& d) {
  d.Kind = KindOf<T>();
  d.Type = &typeid(T);
  d.TimeLike = std::is_same_v<T, platform::Time>;
  if constexpr (std::is_default_constructible_v<T>) {
    d.New = [] { return std::static_pointer_cast<void>(std::make_shared<T>()); };
  }
  if constexpr (std::is_copy_assignable_v<T>) {
    d.Copy = [](void* dst, const void* src) { *static_cast<T*>(dst) = *static_cast<const T*>(src); };
  }
  d.ToValue = [](const void* p) { return ToValue(*static_cast<const T*>(p)); };
  d.IsZero = [](const void* p) { return IsZero(*static_cast<const T*>(p)); };
  d.Assign = [](void* p, const kiln::Value& v) { return AssignValue(*static_cast<T*>(p), v); };
  if constexpr (requires(const T& t) { Conversions<T>::Value(t); }) {
    d.DBValue = [](const void* p) { return Conversions<T>::Value(*static_cast<const T*>(p)); };
  } else if constexpr (ConvertsItself<T>) {
    d.DBValue = [](const void* p) { return static_cast<const T*>(p)->Value(); };
  }
  if constexpr (requires(T& t, const kiln::Value& v) { Conversions<T>::Scan(t, v); }) {
    d.Scan = [](void* p, const kiln::Value& v) { return Conversions<T>::Scan(*static_cast<T*>(p), v); };
  } else if constexpr (ScansItself<T>) {
    d.Scan = [](void* p, const kiln::Value& v) { return static_cast<T*>(p)->Scan(v); };
  }
  if constexpr (HasKilnDataType<T>) {
    d.KilnDataType = [](const void* p) { return std::string(static_cast<const T*>(p)->KilnDataType()); };
  }
  if constexpr (HasKilnDBDataType<T>) {
    d.KilnDBDataType = [](const void* p, kiln::DB& db, const Field& f) {
      return std::string(static_cast<const T*>(p)->KilnDBDataType(db, f));
    };
  }
  if constexpr (IsSerializer<T> && std::is_copy_constructible_v<T>) {
    d.AsSerializer = [](const void* p) -> std::shared_ptr<const SerializerInterface> {
      return std::make_shared<T>(*static_cast<const T*>(p));
    };
  }
  if constexpr (HasCreateClauses<T>) {
    d.CreateClauses = [](const void* p, const Field& f) { return ClauseList(static_cast<const T*>(p)->CreateClauses(f)); };
  }
  if constexpr (HasQueryClauses<T>) {
    d.QueryClauses = [](const void* p, const Field& f) { return ClauseList(static_cast<const T*>(p)->QueryClauses(f)); };
  }
  if constexpr (HasUpdateClauses<T>) {
    d.UpdateClauses = [](const void* p, const Field& f) { return ClauseList(static_cast<const T*>(p)->UpdateClauses(f)); };
  }
  if constexpr (HasDeleteClauses<T>) {
    d.DeleteClauses = [](const void* p, const Field& f) { return ClauseList(static_cast<const T*>(p)->DeleteClauses(f)); };
  }
  if constexpr (MarshalsJSON<T>) {
    d.MarshalJSON = [](const void* p) { return static_cast<const T*>(p)->MarshalJSON(); };
  }
  if constexpr (UnmarshalsJSON<T>) {
    d.UnmarshalJSON = [](void* p, std::string_view s) { return static_cast<T*>(p)->UnmarshalJSON(s); };
  }
}

template <class T>
void FillComposite(Descriptor& d) {
  if constexpr (RefTraits<T>::value) {
    using E = typename RefTraits<T>::Elem;
    d.Elem = []() -> const Descriptor& { return TypeOf<E>(); };
    d.Deref = [](void* p) -> void* { return RefTraits<T>::Get(*static_cast<T*>(p)); };
    if constexpr (std::is_default_constructible_v<E>) {
      d.Ensure = [](void* p) -> void* { return RefTraits<T>::Ensure(*static_cast<T*>(p)); };
    }
    d.Reset = [](void* p) { *static_cast<T*>(p) = T{}; };
  } else if constexpr (ListTraits<T>::value) {
    using E = typename ListTraits<T>::Elem;
    d.Elem = []() -> const Descriptor& { return TypeOf<E>(); };
    d.Size = [](const void* p) { return static_cast<const T*>(p)->size(); };
    d.At = [](void* p, std::size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
    if constexpr (std::is_default_constructible_v<E>) {
      d.Append = [](void* p) -> void* { return &static_cast<T*>(p)->emplace_back(); };
    }
    d.Reserve = [](void* p, std::size_t n) { static_cast<T*>(p)->reserve(n); };
    d.Clear = [](void* p) { static_cast<T*>(p)->clear(); };
  } else if constexpr (ArrayTraits<T>::value) {
    using E = typename ArrayTraits<T>::Elem;
    d.Elem = []() -> const Descriptor& { return TypeOf<E>(); };
    d.Len = ArrayTraits<T>::kLen;
    d.Size = [](const void*) { return ArrayTraits<T>::kLen; };
    d.At = [](void* p, std::size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
  } else if constexpr (MapTraits<T>::value) {
    using K = typename MapTraits<T>::Key;
    using V = typename MapTraits<T>::Elem;
    d.Key = []() -> const Descriptor& { return TypeOf<K>(); };
    d.Elem = []() -> const Descriptor& { return TypeOf<V>(); };
    d.Size = [](const void* p) { return static_cast<const T*>(p)->size(); };
  }
}

// The descriptor of a type that does not describe itself.
template <class T>
Descriptor Describe() {
  Descriptor d;
  FillCapabilities<T>(d);
  FillComposite<T>(d);
  if constexpr (std::is_same_v<T, platform::Time>) {
    d.Name = "Time";
    d.PkgPath = "time";
  } else if constexpr (std::is_class_v<T> && KindOf<T>() == Kind::kStruct) {
    auto [pkg, name] = SplitTypeName(typeid(T));
    d.PkgPath = std::move(pkg);
    d.Name = std::move(name);
  } else {
    d.Name = NameOf<T>();
  }
  return d;
}

template <class T>
std::string NameOf() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T>) return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, kiln::Value>) return "kiln.Value";
  else if constexpr (RefTraits<T>::value) return "*" + TypeOf<typename RefTraits<T>::Elem>().String();
  else if constexpr (ListTraits<T>::value) return "[]" + TypeOf<typename ListTraits<T>::Elem>().String();
  else if constexpr (ArrayTraits<T>::value)
    return "[" + std::to_string(ArrayTraits<T>::kLen) + "]" + TypeOf<typename ArrayTraits<T>::Elem>().String();
  else if constexpr (MapTraits<T>::value)
    return "map[" + TypeOf<typename MapTraits<T>::Key>().String() + "]" + TypeOf<typename MapTraits<T>::Elem>().String();
  else if constexpr (IsComplex<T>::value) return sizeof(T) <= 8 ? "complex64" : "complex128";
  else if constexpr (IsFunction<T>::value || std::is_function_v<T>) return "func()";
  else if constexpr (std::is_pointer_v<T>) return "unsafe.Pointer";
  else return SplitTypeName(typeid(T)).second;
}

// Whether T has a member named like the hook, and whether its signature is Error(kiln::DB&).
#define KILN_SCHEMA_HOOK_TRAITS(NAME)                                                 \
  template <class T>                                                                  \
  void Add##NAME(std::vector<Hook>& hooks) {                                          \
    if constexpr (requires(T& t, kiln::DB& db) {                                      \
                    { t.NAME(db) } -> std::same_as<platform::Error>;                  \
                  }) {                                                                \
      hooks.push_back({#NAME, [](void* p, kiln::DB& db) { return static_cast<T*>(p)->NAME(db); }}); \
    } else if constexpr (requires { &T::NAME; }) {                                    \
      hooks.push_back({#NAME, nullptr});                                              \
    }                                                                                 \
  }
KILN_SCHEMA_HOOK_TRAITS(BeforeCreate)
KILN_SCHEMA_HOOK_TRAITS(AfterCreate)
KILN_SCHEMA_HOOK_TRAITS(BeforeUpdate)
KILN_SCHEMA_HOOK_TRAITS(AfterUpdate)
KILN_SCHEMA_HOOK_TRAITS(BeforeSave)
KILN_SCHEMA_HOOK_TRAITS(AfterSave)
KILN_SCHEMA_HOOK_TRAITS(BeforeDelete)
KILN_SCHEMA_HOOK_TRAITS(AfterDelete)
KILN_SCHEMA_HOOK_TRAITS(AfterFind)
#undef KILN_SCHEMA_HOOK_TRAITS

template <class T>
std::vector<Hook> HooksOf() {
  std::vector<Hook> hooks;
  AddBeforeCreate<T>(hooks);
  AddAfterCreate<T>(hooks);
  AddBeforeUpdate<T>(hooks);
  AddAfterUpdate<T>(hooks);
  AddBeforeSave<T>(hooks);
  AddAfterSave<T>(hooks);
  AddBeforeDelete<T>(hooks);
  AddAfterDelete<T>(hooks);
  AddAfterFind<T>(hooks);
  return hooks;
}

}  // namespace detail

// The descriptor of T: T::Describe() for a record that describes itself, else one derived from
// the C++ type, built on first use.
template <class T>
const Descriptor& TypeOf() {
  if constexpr (Described<T>) {
    return T::Describe();
  } else {
    static const Descriptor d = detail::Describe<T>();
    return d;
  }
}

// Builds a record's descriptor, one line per member:
//   Model<User>("User", "hourledger/internal/models")
//       .Embed("EntityBase", &User::EntityBase)
//       .Field("Email", &User::Email, "column:email;unique;not null");
// A member whose name does not begin with an upper-case letter is private: the parser skips it.
template <class T>
class Model {
 public:
  explicit Model(std::string name, std::string pkg_path = "") {
    detail::FillCapabilities<T>(d_);
    d_.Kind = Kind::kStruct;
    d_.Name = std::move(name);
    d_.PkgPath = std::move(pkg_path);
    d_.Hooks = detail::HooksOf<T>();
    d_.SliceOfRefs = []() -> const Descriptor& { return TypeOf<std::vector<std::shared_ptr<T>>>(); };
    if constexpr (HasTableName<T>) {
      d_.TableName = [](const void* p) { return std::string(static_cast<const T*>(p)->TableName()); };
    }
    if constexpr (HasTableNameWithNamer<T>) {
      d_.TableNameWithNamer = [](const void* p, const Namer& n) {
        return std::string(static_cast<const T*>(p)->TableName(n));
      };
    }
  }

  template <class M>
  Model& Field(std::string name, M T::*member, std::string settings = "") {
    return add(std::move(name), member, std::move(settings), false);
  }
  // An anonymous embedding: the member's record fields become fields of T.
  template <class M>
  Model& Embed(std::string name, M T::*member, std::string settings = "") {
    return add(std::move(name), member, std::move(settings), true);
  }

  operator Descriptor() const { return d_; }  // NOLINT(google-explicit-constructor)

 private:
  template <class M>
  Model& add(std::string name, M T::*member, std::string settings, bool anonymous) {
    FieldDescriptor f;
    f.Name = std::move(name);
    f.Type = []() -> const Descriptor& { return TypeOf<M>(); };
    f.Settings = std::move(settings);
    f.Anonymous = anonymous;
    f.Index = {static_cast<int>(d_.Fields.size())};
    f.Member = [member](void* p) -> void* { return &(static_cast<T*>(p)->*member); };
    d_.Fields.push_back(std::move(f));
    return *this;
  }

  Descriptor d_;
};

template <class T>
ModelRef ModelRef::Of(T* instance) {
  return ModelRef(&TypeOf<T>(), std::shared_ptr<void>(std::shared_ptr<void>(), instance));
}
template <class T>
ModelRef ModelRef::OfList(std::vector<T>* list) {
  return ModelRef(&TypeOf<std::vector<T>>(), std::shared_ptr<void>(std::shared_ptr<void>(), list));
}
template <class T>
ModelRef ModelRef::New() {
  return ModelRef(&TypeOf<T>(), std::make_shared<T>());
}

}  // namespace kiln::schema
