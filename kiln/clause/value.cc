/*
 * Gives the variant behind kiln::Value its type names, text form, equality and key strings. Most
 * functions visit the variant with one handler per alternative, and std::visit compiles only if
 * each alternative is handled, so a new alternative has to be added to those lists. Objects answer
 * for themselves through their own TypeName and String. Key building goes from ToStringKey through
 * keyText, which unwraps converters and then relies on isZero and String.
 */
#include "kiln/clause/value.h"

#include "platform/fmt.h"

namespace kiln {

namespace {

// Tells whether a value equals the empty state of its own type: 0, false, "", an empty list, a
// default table or column. A named argument counts only if its name is empty and its value is
// absent or null. Database handles, the protocol marker and objects are never zero.
bool isZero(const Value& value) {
  return std::visit(Overloaded{
                        [](Null) { return true; },
                        [](bool b) { return !b; },
                        [](std::int64_t i) { return i == 0; },
                        [](std::uint64_t u) { return u == 0; },
                        [](float f) { return f == 0; },
                        [](double d) { return d == 0; },
                        [](const std::string& s) { return s.empty(); },
                        [](const Bytes& b) { return b.empty(); },
                        [](const Time& t) { return t.IsZero(); },
                        [](const clause::Table& t) { return t == clause::Table{}; },
                        [](const clause::Column& c) { return c == clause::Column{}; },
                        [](const std::shared_ptr<const Value::List>& l) { return l->empty(); },
                        [](const NamedArg& n) { return n.Name.empty() && (!n.Val || n.Val->IsNull()); },
                        [](const std::shared_ptr<DB>&) { return false; },
                        [](SimpleProtocol) { return false; },
                        [](const Value::ObjectPtr&) { return false; },
                    },
                    value.variant());
}

// Makes the key part for one value. A converter is replaced by what it yields before the type is
// looked at. Strings, bytes and unsigned numbers return before the zero check, so "" stays empty
// and unsigned 0 gives "0", while signed 0, false and null give "nil".
std::string keyText(const Value& original) {
  Value value = original;
  if (const auto* valuer = original.Capability<Valuer>()) value = valuer->Value().first;
  if (const auto* s = value.GetIf<std::string>()) return *s;
  // Bytes are taken as raw characters, so {97, 98} gives "ab" and not the "[97 98]" of String().
  if (const auto* b = value.GetIf<Bytes>()) return std::string(b->begin(), b->end());
  if (const auto* u = value.GetIf<std::uint64_t>()) return std::to_string(*u);
  return isZero(value) ? "nil" : value.String();
}

}  // namespace

std::string Value::TypeName() const {
  return std::visit(Overloaded{
                        [](Null) -> std::string { return "<nil>"; },
                        [](bool) -> std::string { return "bool"; },
                        [](std::int64_t) -> std::string { return "int64"; },
                        [](std::uint64_t) -> std::string { return "uint64"; },
                        [](float) -> std::string { return "float32"; },
                        [](double) -> std::string { return "float64"; },
                        [](const std::string&) -> std::string { return "string"; },
                        [](const Bytes&) -> std::string { return "[]byte"; },
                        [](const Time&) -> std::string { return "time.Time"; },
                        [](const clause::Table&) -> std::string { return "clause.Table"; },
                        [](const clause::Column&) -> std::string { return "clause.Column"; },
                        [](const std::shared_ptr<const List>&) -> std::string { return "[]kiln.Value"; },
                        [](const NamedArg&) -> std::string { return "kiln.NamedArg"; },
                        [](const std::shared_ptr<DB>&) -> std::string { return "*kiln.DB"; },
                        [](SimpleProtocol) -> std::string { return "pgclient.QueryExecMode"; },
                        [](const ObjectPtr& o) -> std::string { return o->TypeName(); },
                    },
                    v_);
}

std::string Value::String() const {
  return std::visit(Overloaded{
                        [](Null) -> std::string { return "<nil>"; },
                        [](bool b) -> std::string { return b ? "true" : "false"; },
                        [](std::int64_t i) -> std::string { return std::to_string(i); },
                        [](std::uint64_t u) -> std::string { return std::to_string(u); },
                        [](float f) -> std::string { return platform::Sprintf("%v", f); },
                        [](double d) -> std::string { return platform::Sprintf("%v", d); },
                        [](const std::string& s) -> std::string { return s; },
                        [](const Bytes& b) -> std::string {
                          std::string out = "[";
                          for (std::size_t i = 0; i < b.size(); ++i) {
                            if (i) out += " ";
                            out += std::to_string(b[i]);
                          }
                          return out + "]";
                        },
                        [](const Time& t) -> std::string {
                          // Two integers joined by a dot, without padding the nanoseconds: 1
                          // second and 5 nanoseconds reads "1.5". It is text to read, not a
                          // decimal number.
                          return std::to_string(t.unix_sec) + "." + std::to_string(t.nsec);
                        },
                        [](const clause::Table& t) -> std::string { return "{" + t.Name + " " + t.Alias + "}"; },
                        [](const clause::Column& c) -> std::string {
                          return "{" + c.Table + " " + c.Name + " " + c.Alias + "}";
                        },
                        [](const std::shared_ptr<const List>& l) -> std::string {
                          std::string out = "[";
                          for (std::size_t i = 0; i < l->size(); ++i) {
                            if (i) out += " ";
                            // Nested lists recurse, so {1, {2, 3}} prints as "[1 [2 3]]".
                            out += (*l)[i].String();
                          }
                          return out + "]";
                        },
                        [](const NamedArg& n) -> std::string {
                          return "{" + n.Name + " " + (n.Val ? n.Val->String() : "<nil>") + "}";
                        },
                        [](const std::shared_ptr<DB>&) -> std::string { return "&{kiln.DB}"; },
                        [](SimpleProtocol) -> std::string { return "simple_protocol"; },
                        [](const ObjectPtr& o) -> std::string { return o->String(); },
                    },
                    v_);
}

bool operator==(const Value& a, const Value& b) {
  // Different alternatives are unequal even for the same number, so signed 1 differs from unsigned
  // 1. The check also guards the std::get below, which would throw if b held another type.
  if (a.v_.index() != b.v_.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.v_);
        if constexpr (std::is_same_v<T, std::shared_ptr<const Value::List>>) {
          // The pointer comparison settles shared lists cheaply; otherwise the elements are
          // compared in order, recursing through this operator.
          return x == y || (x && y && *x == *y);
        } else if constexpr (std::is_same_v<T, NamedArg>) {
          // Compares the pointed-to values, so separately allocated arguments can be equal. A
          // missing value equals only another missing one.
          return x.Name == y.Name && ((!x.Val && !y.Val) || (x.Val && y.Val && *x.Val == *y.Val));
        } else {
          // For handles and objects this compares pointers: two objects with the same content are
          // unequal unless they are the same instance.
          return x == y;
        }
      },
      a.v_);
}

// Converts integers only. Anything else, including a string that holds digits, gives an empty
// string.
std::string ToString(const Value& value) {
  if (const auto* i = value.GetIf<std::int64_t>()) return std::to_string(*i);
  if (const auto* u = value.GetIf<std::uint64_t>()) return std::to_string(*u);
  return "";
}

// Joins the parts with underscores, so {1, "a", null} becomes "1_a_nil". No values give an empty
// key.
std::string ToStringKey(const Values& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += '_';
    out += keyText(values[i]);
  }
  return out;
}

// Wraps the value in a list of one, so AddVar holds the only formatting logic. A list passed here
// remains a single nested element and is not spread into separate values.
void clause::Builder::AddOneVar(Writer& writer, const kiln::Value& value) { AddVar(writer, {value}); }

}  // namespace kiln
