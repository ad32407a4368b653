/*
 * Turns record members into column values and back, through serializers looked up by name in one
 * process-wide registry. On the way out valueToJSON and typedToJSON call each other to build a
 * JSON tree from a value and its type descriptor; the tree is stored as text or CBOR. On the way
 * in the column is parsed to a tree, typedFromJSON fills a fresh object of the member's type, and
 * storeDecoded copies it into the member once decoding has succeeded. The unixtime serializer
 * skips the tree and maps integer seconds to times.
 */
#include "kiln/schema/serializer.h"

#include <cctype>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kiln/schema/field.h"
#include "kiln/utils/text.h"
#include "platform/fmt.h"
#include "platform/timeparse/timeparse.h"

namespace kiln::schema {

namespace {

using nlohmann::json;
using platform::Error;

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes three bytes at a time as 24 bits and cuts them into four digits. A short last group keeps
// zeros in the missing bytes and marks the missing digits with `=`: the single byte 0x4D gives
// digits 19 and 16, hence "TQ==".
std::string base64(const kiln::Bytes& b) {
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, b.size() - i);
    std::uint32_t v = static_cast<std::uint32_t>(b[i]) << 16;
    if (n > 1) v |= static_cast<std::uint32_t>(b[i + 1]) << 8;
    if (n > 2) v |= b[i + 2];
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += n > 1 ? kBase64[(v >> 6) & 63] : '=';
    out += n > 2 ? kBase64[v & 63] : '=';
  }
  return out;
}

// Reverses base64: for "TQ==" the digits 19 and 16 make 1232 with 12 bits pending; shifting out
// the low 4 yields 77, which is 0x4D. Reading stops at the first `=`, leftover bits are dropped,
// missing padding is accepted, and a character outside the alphabet is an error.
std::pair<kiln::Bytes, Error> unbase64(std::string_view s) {
  kiln::Bytes out;
  std::uint32_t n = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    std::size_t d = kBase64.find(c);
    if (d == std::string_view::npos) return {{}, Error::New("illegal base64 data")};
    n = (n << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((n >> bits) & 0xff));
    }
  }
  return {out, Error()};
}

Error cannotDecode(const json& j, const Descriptor& type) {
  return platform::Errorf("json: cannot unmarshal %s into a value of type %s", std::string(j.type_name()), type.String());
}

std::pair<json, Error> typedToJSON(const Descriptor& type, const void* p);

std::pair<json, Error> valueToJSON(const kiln::Value& v) {
  // On an equal match C++ prefers the typed lambdas to the final generic one, which therefore
  // catches only alternatives with no lambda of their own. A newly added alternative would compile
  // and fail at run time.
  return std::visit(
      Overloaded{
          [](Null) -> std::pair<json, Error> { return {json(nullptr), Error()}; },
          [](bool b) -> std::pair<json, Error> { return {json(b), Error()}; },
          [](std::int64_t i) -> std::pair<json, Error> { return {json(i), Error()}; },
          [](std::uint64_t u) -> std::pair<json, Error> { return {json(u), Error()}; },
          [](float f) -> std::pair<json, Error> { return {json(f), Error()}; },
          [](double d) -> std::pair<json, Error> { return {json(d), Error()}; },
          [](const std::string& s) -> std::pair<json, Error> { return {json(s), Error()}; },
          [](const kiln::Bytes& b) -> std::pair<json, Error> { return {json(base64(b)), Error()}; },
          [](const platform::Time& t) -> std::pair<json, Error> {
            return {json(platform::timeparse::FormatRFC3339Nano(t)), Error()};
          },
          [](const std::shared_ptr<const kiln::Value::List>& l) -> std::pair<json, Error> {
            // Starting from an array and not a default json makes an empty list come out as [] and
            // not null.
            json out = json::array();
            for (const kiln::Value& item : *l) {
              auto [j, err] = valueToJSON(item);
              if (err) return {json(), err};
              out.push_back(std::move(j));
            }
            return {out, Error()};
          },
          [](const kiln::Value::ObjectPtr& o) -> std::pair<json, Error> {
            if (const auto* ref = dynamic_cast<const ModelRef*>(o.get())) {
              if (ref->IsNull()) return {json(nullptr), Error()};
              return typedToJSON(*ref->Type(), ref->Get());
            }
            return {json(o->String()), Error()};
          },
          [](const auto&) -> std::pair<json, Error> { return {json(), Error::New("json: unsupported value")}; },
      },
      v.variant());
}

std::pair<json, Error> recordToJSON(const Descriptor& type, const void* p, json& out) {
  for (const FieldDescriptor& f : type.Fields) {
    if (f.Name.empty() || !std::isupper(static_cast<unsigned char>(f.Name[0]))) continue;
    void* member = f.Member(const_cast<void*>(p));
    auto [j, err] = typedToJSON(f.Type(), member);
    if (err) return {json(), err};
    // The members of an embedded record move up into the outer object. emplace leaves an existing
    // key alone while the assignment below overwrites, so on a name clash the outer record's own
    // member wins in either order. An embedded null pointer is no object and is written as null
    // under its own name.
    if (f.Anonymous && j.is_object()) {
      for (auto& [k, v] : j.items()) out.emplace(k, v);
    } else {
      out[f.Name] = std::move(j);
    }
  }
  return {out, Error()};
}

std::pair<json, Error> typedToJSON(const Descriptor& type, const void* p) {
  if (type.MarshalJSON) {
    auto [text, err] = type.MarshalJSON(p);
    if (err) return {json(), err};
    return {json::parse(text, nullptr, false), Error()};
  }
  void* mp = const_cast<void*>(p);
  switch (type.Kind) {
    case Kind::kPointer: {
      void* target = type.Deref(mp);
      if (target == nullptr) return {json(nullptr), Error()};
      return typedToJSON(type.Elem(), target);
    }
    case Kind::kSlice:
    case Kind::kArray: {
      if (type.Elem().Kind == Kind::kUint8) return valueToJSON(type.ToValue(p));
      json out = json::array();
      for (std::size_t i = 0, n = type.Size(p); i < n; ++i) {
        auto [j, err] = typedToJSON(type.Elem(), type.At(mp, i));
        if (err) return {json(), err};
        out.push_back(std::move(j));
      }
      return {out, Error()};
    }
    case Kind::kStruct:
      if (!type.TimeLike && !type.Fields.empty()) {
        json out = json::object();
        return recordToJSON(type, p, out);
      }
      break;
    case Kind::kMap:
      return {json(), platform::Errorf("json: unsupported type: %s", type.String())};
    default:
      break;
  }
  kiln::Value v = type.ToValue(p);
  // valueToJSON would send a ModelRef back to this function, possibly with the same type and
  // without end, so its text form is used instead.
  if (v.Capability<ModelRef>() != nullptr) return {json(v.String()), Error()};
  return valueToJSON(v);
}

kiln::Value jsonToValue(const json& j) {
  if (j.is_boolean()) return j.get<bool>();
  // This test must precede the next: is_number_integer is also true for unsigned numbers, and
  // reading 18446744073709551615 as int64 would give -1.
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer()) return j.get<std::int64_t>();
  if (j.is_number_float()) return j.get<double>();
  if (j.is_string()) return j.get<std::string>();
  if (j.is_array()) {
    kiln::Value::List out;
    for (const json& item : j) out.push_back(jsonToValue(item));
    return out;
  }
  if (j.is_object()) return j.dump();
  return kiln::Value();
}

Error typedFromJSON(const Descriptor& type, void* p, const json& j);

Error recordFromJSON(const Descriptor& type, void* p, const json& j) {
  if (!j.is_object()) return cannotDecode(j, type);
  for (const FieldDescriptor& f : type.Fields) {
    void* member = f.Member(p);
    // Undoes the lifting in recordToJSON: the embedded record reads its members from the same
    // object as the outer one.
    if (f.Anonymous && f.Type().Indirect().Kind == Kind::kStruct) {
      if (Error err = typedFromJSON(f.Type(), member, j)) return err;
      continue;
    }
    // Names match without regard to case. Keys are visited in sorted order and the first match
    // wins, so `ID` beats `id`; keys that match no member are ignored.
    for (auto& [key, value] : j.items()) {
      if (!utils::EqualFold(key, f.Name)) continue;
      if (Error err = typedFromJSON(f.Type(), member, value)) return err;
      break;
    }
  }
  return Error();
}

Error listFromJSON(const Descriptor& type, void* p, const json& j) {
  const Descriptor& elem = type.Elem();
  if (elem.Kind == Kind::kUint8 && j.is_string()) {
    auto [bytes, err] = unbase64(j.get<std::string>());
    if (err) return err;
    return type.Assign(p, kiln::Value(bytes)) ? Error() : cannotDecode(j, type);
  }
  if (!j.is_array()) return cannotDecode(j, type);
  if (type.Kind == Kind::kSlice) {
    type.Clear(p);
    for (const json& item : j) {
      if (!type.Append) return cannotDecode(j, type);
      if (Error err = typedFromJSON(elem, type.Append(p), item)) return err;
    }
    return Error();
  }
  // A fixed array takes what fits: with Len 3, [1,2] leaves the last element as it was and
  // [1,2,3,4] loses the 4.
  for (std::size_t i = 0; i < type.Len && i < j.size(); ++i) {
    if (Error err = typedFromJSON(elem, type.At(p, i), j[i])) return err;
  }
  return Error();
}

Error typedFromJSON(const Descriptor& type, void* p, const json& j) {
  // Comes before the null checks, so a type's own decoder is also handed a JSON null.
  if (type.UnmarshalJSON) return type.UnmarshalJSON(p, j.dump());
  if (type.Kind == Kind::kPointer) {
    if (j.is_null()) return type.Reset(p), Error();
    if (!type.Ensure) return cannotDecode(j, type);
    return typedFromJSON(type.Elem(), type.Ensure(p), j);
  }
  if (j.is_null()) return Error();
  if (type.Kind == Kind::kSlice || type.Kind == Kind::kArray) return listFromJSON(type, p, j);
  if (type.Kind == Kind::kStruct && !type.TimeLike && !type.Fields.empty()) return recordFromJSON(type, p, j);
  if (type.TimeLike && j.is_string()) {
    auto [t, err] = platform::timeparse::Parse(j.get<std::string>());
    if (err) return err;
    return type.Assign(p, kiln::Value(t)) ? Error() : cannotDecode(j, type);
  }
  return type.Assign(p, jsonToValue(j)) ? Error() : cannotDecode(j, type);
}

// Decodes `encoded` into a fresh value of the member's type and stores it in the member.
Error storeDecoded(const platform::Context& ctx, const Field& field, void* dst, const json* encoded) {
  const Descriptor& type = *field.FieldType;
  // Decoding into a fresh object keeps the member unchanged if the input turns out bad halfway,
  // and keeps old contents out of the result. Without input the fresh object itself is stored,
  // which resets the member.
  std::shared_ptr<void> fresh = type.New();
  if (encoded != nullptr) {
    if (Error err = typedFromJSON(type, fresh.get(), *encoded)) return err;
  }
  type.Copy(field.ReflectValueOf(ctx, dst), fresh.get());
  return Error();
}

// Bytes and strings are taken to be JSON text already and pass through unquoted; another value,
// such as the number 5 from a typed column, is encoded first.
std::pair<std::string, Error> textOf(const kiln::Value& v) {
  if (const kiln::Bytes* b = v.GetIf<kiln::Bytes>()) return {std::string(b->begin(), b->end()), Error()};
  if (const std::string* s = v.GetIf<std::string>()) return {*s, Error()};
  auto [j, err] = valueToJSON(v);
  return {err ? "" : j.dump(), err};
}

class JSONSerializer final : public SerializerInterface {
 public:
  Error Scan(const platform::Context& ctx, const Field& field, void* dst, const kiln::Value& db_value) const override {
    if (db_value.IsNull()) return storeDecoded(ctx, field, dst, nullptr);
    auto [text, err] = textOf(db_value);
    if (err) return err;
    if (text.empty()) return storeDecoded(ctx, field, dst, nullptr);
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return Error::New("invalid character in JSON input");
    return storeDecoded(ctx, field, dst, &j);
  }
  std::pair<kiln::Value, Error> Value(const platform::Context&, const Field& field, const void*,
                                      const kiln::Value& field_value) const override {
    auto [j, err] = valueToJSON(field_value);
    if (j.is_null()) {
      // Where NOT NULL is set, null is stored as empty text, which Scan reads back as a reset
      // member; elsewhere the column becomes null.
      auto it = field.TagSettings.find("NOT NULL");
      if (it != field.TagSettings.end() && !it->second.empty()) return {kiln::Value(std::string()), Error()};
      return {kiln::Value(), err};
    }
    return {kiln::Value(j.dump()), err};
  }
};

class UnixSecondSerializer final : public SerializerInterface {
 public:
  Error Scan(const platform::Context& ctx, const Field& field, void* dst, const kiln::Value& db_value) const override {
    // A null column leaves the member as it is, whereas the other two serializers reset it.
    if (db_value.IsNull()) return Error();
    platform::Time t;
    if (const platform::Time* given = db_value.GetIf<platform::Time>()) {
      t = *given;
    } else if (const std::string* s = db_value.GetIf<std::string>()) {
      auto [parsed, err] = platform::timeparse::Parse(*s);
      if (err) return err;
      t = parsed;
    } else {
      return platform::Errorf("unsupported Scan, storing %s into a time", db_value.TypeName());
    }
    // Only the whole seconds are kept: 1970-01-01T00:01:30Z sets 90, and Value turns 90 back into
    // that time.
    return field.Set(ctx, dst, kiln::Value(t.unix_sec));
  }
  std::pair<kiln::Value, Error> Value(const platform::Context&, const Field& field, const void*,
                                      const kiln::Value& field_value) const override {
    Kind k = field.IndirectFieldType->Kind;
    // Relies on the integer kinds standing together in the enum from kInt to kUint64; a kind
    // inserted between them would count as an integer here.
    bool integer = k >= Kind::kInt && k <= Kind::kUint64;
    if (integer && field_value.IsNull()) return {kiln::Value(), Error()};
    std::int64_t seconds = 0;
    if (const std::int64_t* i = field_value.GetIf<std::int64_t>()) seconds = *i;
    else if (const std::uint64_t* u = field_value.GetIf<std::uint64_t>()) seconds = static_cast<std::int64_t>(*u);
    else integer = false;
    if (!integer) {
      std::string text = field_value.String();
      return {kiln::Value(), platform::Errorf("invalid field type %#v for UnixSecondSerializer, only int, uint supported",
                                              {platform::Arg::Custom(text, field_value.TypeName())})};
    }
    return {kiln::Value(platform::Time::FromUnix(seconds, 0)), Error()};
  }
};

// Binary object encoding: the member's JSON form written as CBOR.
class GobSerializer final : public SerializerInterface {
 public:
  Error Scan(const platform::Context& ctx, const Field& field, void* dst, const kiln::Value& db_value) const override {
    if (db_value.IsNull()) return storeDecoded(ctx, field, dst, nullptr);
    const kiln::Bytes* bytes = db_value.GetIf<kiln::Bytes>();
    if (bytes == nullptr) {
      std::string text = db_value.String();
      std::string sharp = db_value.Holds<std::string>() ? platform::Quote(text) : text;
      return platform::Errorf("failed to unmarshal gob value: %#v",
                              {platform::Arg::Custom(text, text, sharp, db_value.TypeName())});
    }
    if (bytes->empty()) return storeDecoded(ctx, field, dst, nullptr);
    // The first flag makes trailing bytes an error, the second turns exceptions off, so bad input
    // comes back as a discarded value.
    json j = json::from_cbor(*bytes, true, false);
    if (j.is_discarded()) return Error::New("gob: corrupted data");
    return storeDecoded(ctx, field, dst, &j);
  }
  std::pair<kiln::Value, Error> Value(const platform::Context&, const Field&, const void*,
                                      const kiln::Value& field_value) const override {
    auto [j, err] = valueToJSON(field_value);
    if (err) return {kiln::Value(), err};
    // A null is encoded as well, to the single byte 0xF6, and does not become a null column.
    std::vector<std::uint8_t> out = json::to_cbor(j);
    return {kiln::Value(kiln::Bytes(out.begin(), out.end())), Error()};
  }
};

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const SerializerInterface>> byName{
      {"json", std::make_shared<JSONSerializer>()},
      {"unixtime", std::make_shared<UnixSecondSerializer>()},
      {"gob", std::make_shared<GobSerializer>()},
  };
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void RegisterSerializer(std::string_view name, std::shared_ptr<const SerializerInterface> serializer) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Replaces an entry of the same name, built-in ones included; callers that already hold the old
  // serializer keep it alive through their shared_ptr.
  r.byName[utils::ToLower(name)] = std::move(serializer);
}

std::shared_ptr<const SerializerInterface> GetSerializer(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.byName.find(utils::ToLower(name));
  // An unknown name gives null, which callers must check. The pointer is copied while the lock is
  // held, and the serializer is then used without it.
  return it == r.byName.end() ? nullptr : it->second;
}

std::pair<kiln::Value, platform::Error> serializer::Value() const {
  // Encoding happens at this call and not before. Serializer and Field must be set, as both are
  // dereferenced.
  return Serializer->Value(Context, *Field, Destination, fieldValue);
}

platform::Error serializer::Scan(const kiln::Value& source) {
  // Just keeps the raw column value; nothing is decoded yet, so bad data cannot fail here. Value
  // reads fieldValue and does not see it.
  value = source;
  return Error();
}

}  // namespace kiln::schema
