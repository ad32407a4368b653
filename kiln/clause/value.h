#pragma once

// The dynamic value of the mapping layer: what statements bind to "?" marks, what clause
// expressions carry, and what the trace renders. A closed variant plus shared pointers to the
// open capabilities below; visiting the variant is the switch by kind.

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"
#include "platform/time.h"

namespace kiln {

using platform::Context;
using platform::Error;
using platform::Time;

class DB;         // a session handle (kiln/kiln.h); as a value it is a sub-query
class Statement;  // the statement under construction (kiln/statement.h)
class Value;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// SQL NULL.
struct Null {
  friend bool operator==(Null, Null) { return true; }
};
// A raw byte string; bound as one binary parameter.
using Bytes = std::vector<std::uint8_t>;
// The client's option to send a statement through the simple query protocol. It may stand first
// in a statement's values; it is an option, not a value: it takes no placeholder number.
struct SimpleProtocol {
  friend bool operator==(SimpleProtocol, SimpleProtocol) { return true; }
};

namespace clause {
class Builder;
class Writer;
class Expression;
struct Expr;
struct Clause;

// A table name reference, written quoted by the statement (unless Raw).
struct Table {
  std::string Name;
  std::string Alias;
  bool Raw = false;
  friend bool operator==(const Table&, const Table&) = default;
};
// A column name reference, optionally qualified by a table and aliased.
struct Column {
  std::string Table;
  std::string Name;
  std::string Alias;
  bool Raw = false;
  friend bool operator==(const Column&, const Column&) = default;
};
}  // namespace clause

// The root of every open capability a value may offer; capabilities are found with dynamic_cast.
class Object {
 public:
  virtual ~Object() = default;
  // The type's name as "%T" prints it (e.g. "types.ULID").
  virtual std::string TypeName() const = 0;
  // The default text form ("%v").
  virtual std::string String() const { return TypeName(); }
  // The object as an expression, when it is one: the cast without the search through the bases.
  virtual const clause::Expression* AsExpression() const { return nullptr; }
};

// The platform's value converter: gives a plain database value (or Null) and an error.
class Valuer : public virtual Object {
 public:
  virtual std::pair<kiln::Value, Error> Value() const = 0;
};

// A value that yields a kiln expression to be written in its place (`KilnValue`).
class KilnValuer : public virtual Object {
 public:
  virtual clause::Expr KilnValue(const Context& ctx, DB& db) const = 0;
};

// A value with a to-text operation of its own (rendered by the trace as its text).
class Stringer : public virtual Object {};

// A value that reads itself from a database value (`Scan`).
class Scanner : public virtual Object {
 public:
  virtual Error Scan(const kiln::Value& source) = 0;
};

// A clause value that changes the statement it is added to instead of being registered.
class StatementModifier : public virtual Object {
 public:
  virtual void ModifyStatement(Statement& stmt) const = 0;
};

namespace clause {

// Receives SQL text.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void WriteByte(char c) = 0;
  virtual void WriteString(std::string_view s) = 0;
};

// Receives SQL text, quoted names and values; the statement is the one implementation.
class Builder : public Writer {
 public:
  virtual void WriteQuoted(const kiln::Value& value) = 0;
  virtual void AddVar(Writer& writer, const std::vector<kiln::Value>& values) = 0;
  // AddVar of one value, without a list around it.
  virtual void AddOneVar(Writer& writer, const kiln::Value& value);
  virtual Error AddError(const Error& err) = 0;
};

// Anything that writes itself into a builder.
class Expression : public virtual Object {
 public:
  virtual void Build(Builder& builder) const = 0;
  const Expression* AsExpression() const final { return this; }
};

// A named clause that merges itself into the statement's registered clause of that name.
class Interface : public Expression {
 public:
  virtual std::string Name() const = 0;
  virtual void MergeClause(Clause& clause) const = 0;
};

}  // namespace clause

// A value bound under a name ("@name" in a template); binds without writing text.
struct NamedArg {
  std::string Name;
  std::shared_ptr<const kiln::Value> Val;
};

// A dynamic value. Value{} is NULL. References (optional, unique_ptr, shared_ptr, raw pointers)
// are followed on construction; an absent one becomes NULL.
class Value {
 public:
  using List = std::vector<Value>;
  using ObjectPtr = std::shared_ptr<const Object>;
  using Variant = std::variant<Null, bool, std::int64_t, std::uint64_t, float, double, std::string, Bytes, Time,
                               clause::Table, clause::Column, std::shared_ptr<const List>, NamedArg,
                               std::shared_ptr<DB>, SimpleProtocol, ObjectPtr>;

  Value() = default;
  Value(Null) {}                       // NOLINT
  Value(std::nullptr_t) {}             // NOLINT
  Value(bool b) : v_(b) {}             // NOLINT
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) : v_(static_cast<std::int64_t>(i)) {}  // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T u) : v_(static_cast<std::uint64_t>(u)) {}  // NOLINT
  Value(float f) : v_(f) {}                         // NOLINT
  Value(double d) : v_(d) {}                        // NOLINT
  Value(const char* s) : v_(std::string(s)) {}      // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}        // NOLINT
  Value(Bytes b) : v_(std::move(b)) {}              // NOLINT
  Value(Time t) : v_(t) {}                          // NOLINT
  Value(clause::Table t) : v_(std::move(t)) {}      // NOLINT
  Value(clause::Column c) : v_(std::move(c)) {}     // NOLINT
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}  // NOLINT
  Value(NamedArg n) : v_(std::move(n)) {}           // NOLINT
  Value(std::shared_ptr<DB> db) {                   // NOLINT: a sub-query
    if (db) v_ = std::move(db);
  }
  Value(SimpleProtocol p) : v_(p) {}                // NOLINT
  Value(ObjectPtr o) {                              // NOLINT
    if (o) v_ = std::move(o);
  }
  // Any value type with capabilities is held by a shared copy.
  template <class T>
    requires(std::derived_from<std::decay_t<T>, Object>)
  Value(T&& obj) : v_(ObjectPtr(std::make_shared<const std::decay_t<T>>(std::forward<T>(obj)))) {}  // NOLINT
  // A list of any convertible element type (but a vector of bytes is Bytes).
  template <class T>
    requires(!std::same_as<T, Value> && !std::same_as<T, std::uint8_t> && std::constructible_from<Value, const T&>)
  Value(const std::vector<T>& items) {  // NOLINT
    List l;
    l.reserve(items.size());
    for (const T& item : items) l.emplace_back(item);
    v_ = std::make_shared<const List>(std::move(l));
  }
  template <class T>
    requires std::constructible_from<Value, const T&>
  Value(const std::optional<T>& opt) {  // NOLINT
    if (opt) *this = Value(*opt);
  }
  template <class T>
    requires std::constructible_from<Value, const T&>
  Value(const std::unique_ptr<T>& p) {  // NOLINT
    if (p) *this = Value(*p);
  }
  template <class T>
    requires(std::constructible_from<Value, const T&> && !std::same_as<T, DB> && !std::derived_from<T, Object>)
  Value(const std::shared_ptr<T>& p) {  // NOLINT
    if (p) *this = Value(*p);
  }
  template <class T>
    requires(std::constructible_from<Value, const T&> && !std::same_as<T, char>)
  Value(const T* p) {  // NOLINT
    if (p) *this = Value(*p);
  }

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  bool IsNull() const { return std::holds_alternative<Null>(v_); }
  template <class T>
  bool Holds() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* GetIf() const {
    return std::get_if<T>(&v_);
  }
  // The list, when this value is one.
  const List* AsList() const {
    auto p = std::get_if<std::shared_ptr<const List>>(&v_);
    return p ? p->get() : nullptr;
  }
  // The object, when this value holds one.
  const Object* AsObject() const {
    auto p = std::get_if<ObjectPtr>(&v_);
    return p ? p->get() : nullptr;
  }
  // The capability I of the held object, or nullptr.
  template <class I>
  const I* Capability() const {
    return dynamic_cast<const I*>(AsObject());
  }
  // The name of the value's kind as "%T" prints it.
  std::string TypeName() const;
  // The default text form ("%v").
  std::string String() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Variant v_;
};

using Values = std::vector<Value>;

// An integer value in decimal; anything else gives "".
std::string ToString(const Value& value);

// The values (each first converted by its Valuer, if any) joined with "_" as a map key: text and
// bytes as they are, integers in decimal, other non-zero values in their default text form, and
// "nil" for NULL or a zero value.
std::string ToStringKey(const Values& values);

}  // namespace kiln
