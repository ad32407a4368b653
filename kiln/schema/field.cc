/*
 * Turns one member of a described record type into a schema field and gives that field its
 * accessors. ParseField reads the member's settings, builds a probe instance to find the effective
 * type, then derives data type, size, permissions and embedding in an order where later steps read
 * earlier results. The setup methods come afterwards, since they depend on the serializer chosen
 * there: they install closures that walk the field's Path to an address, and the store functions
 * convert incoming values by the kind found at that address. The literal parsers serve both
 * halves, for defaults in settings and for text given to setters.
 */
#include "kiln/schema/field.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "kiln/clause/clause.h"
#include "kiln/schema/schema.h"
#include "kiln/utils/text.h"
#include "platform/fmt.h"
#include "platform/timeparse/timeparse.h"

namespace kiln::schema {

using namespace std::string_view_literals;

namespace {

using platform::Error;

// A range test, so it relies on the enumerators from kInt to kInt64 standing together in Kind;
// isUint relies on the same for its own range.
bool isInt(Kind k) { return k >= Kind::kInt && k <= Kind::kInt64; }
bool isUint(Kind k) { return k >= Kind::kUint && k <= Kind::kUint64; }  // not the pointer-sized one
bool isFloat(Kind k) { return k == Kind::kFloat32 || k == Kind::kFloat64; }

// A fresh instance standing for the member's value while its data type is worked out.
struct Probe {
  // Borrowed, so the descriptor must outlive the probe. The instance is null when the type has no
  // New, and code that calls into the instance checks for that first.
  const Descriptor* type;
  std::shared_ptr<void> instance;
};

Probe freshProbe(const Descriptor& type) { return {&type, type.New ? type.New() : nullptr}; }

// The type a plain database value has, or null for one that is not plain.
const Descriptor* typeOfValue(const kiln::Value& v) {
  // An object counts as plain only if it is a ModelRef that has a type, and then the type behind
  // its pointers is returned. Null and the remaining alternatives reach the catch-all and give
  // null, which leaves the caller's probe as it was.
  return std::visit(Overloaded{
                        [](bool) { return &TypeOf<bool>(); },
                        [](std::int64_t) { return &TypeOf<std::int64_t>(); },
                        [](std::uint64_t) { return &TypeOf<std::uint64_t>(); },
                        [](float) { return &TypeOf<float>(); },
                        [](double) { return &TypeOf<double>(); },
                        [](const std::string&) { return &TypeOf<std::string>(); },
                        [](const kiln::Bytes&) { return &TypeOf<kiln::Bytes>(); },
                        [](const platform::Time&) { return &TypeOf<platform::Time>(); },
                        [](const std::shared_ptr<const kiln::Value::List>&) { return &TypeOf<kiln::Value::List>(); },
                        [](const kiln::Value::ObjectPtr& o) -> const Descriptor* {
                          const auto* ref = dynamic_cast<const ModelRef*>(o.get());
                          return ref != nullptr && ref->Type() != nullptr ? &ref->Type()->Indirect() : nullptr;
                        },
                        [](const auto&) -> const Descriptor* { return nullptr; },
                    },
                    v.variant());
}

// Number and flag literals as settings and setters read them. Errors describe the problem as
// `parsing "text": invalid syntax` or `parsing "text": value out of range`.

Error syntaxError(std::string_view text) { return platform::Errorf("parsing %s: invalid syntax", platform::Quote(text)); }
Error rangeError(std::string_view text) { return platform::Errorf("parsing %s: value out of range", platform::Quote(text)); }

// "_" only between digits (a base prefix counts as a digit).
bool underscoresOK(std::string_view s) {
  // `saw` holds the class of the last character: '^' for the start, '0' for a digit or base
  // prefix, '_' for an underscore, '!' for anything else. So "1_000" and "0x_1F" pass, while "_1",
  // "1__0" and "1_" fail.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  char saw = '^';
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && std::strchr("bBoOxX", s[1]) != nullptr) {
    i = 2;
    saw = '0';
    hex = s[1] == 'x' || s[1] == 'X';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (std::isdigit(static_cast<unsigned char>(c)) || (hex && std::isxdigit(static_cast<unsigned char>(c)))) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// An unsigned literal with an optional base prefix: "0x", "0o" or a leading "0", "0b".
std::pair<std::uint64_t, Error> parseUnsigned(std::string_view text, std::string_view whole) {
  // `text` is what gets parsed, and `whole` is what errors quote; ParseInt strips the sign from
  // the first but still reports the literal as it was written.
  std::string_view s = text;
  if (s.empty()) return {0, syntaxError(whole)};
  int base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" is therefore read as octal and
    // fails on the 'x', while "0" alone loses its only digit and leaves the loop with n at 0.
    // "017" gives 15 and "08" is a syntax error.
    char p = s.size() >= 3 ? static_cast<char>(std::tolower(static_cast<unsigned char>(s[1]))) : '\0';
    base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 8;
    s.remove_prefix(p == 'b' || p == 'o' || p == 'x' ? 2 : 1);
  }
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    // Letters count from 10 upwards in either case and other characters become 99, so the single
    // comparison with the base rejects both foreign characters and digits too large for it.
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : std::isalpha(static_cast<unsigned char>(c))
                ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                : 99;
    if (d >= base) return {0, syntaxError(whole)};
    // Tested before multiplying, because unsigned arithmetic would wrap silently. In base 10 with
    // n at 1844674407370955161, a next digit of 5 still fits and gives the largest 64-bit value,
    // while 6 is out of range.
    if (n > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return {0, rangeError(whole)};
    n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  // Checks `text` and not `s`, since the base prefix is already cut from `s` and an underscore
  // right after the prefix is allowed.
  if (underscores && !underscoresOK(text)) return {0, syntaxError(whole)};
  return {n, Error()};
}

}  // namespace

// Plain base 10 with an optional sign: "010" is 10 here but 8 in ParseInt. Leading space is
// refused by hand because strtoll would skip it, and the end check refuses trailing text such as
// "12px". Overflow shows up in errno, which must be cleared before the call.
std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  std::string s(text);
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

std::pair<kiln::Value, Error> ParseInt(std::string_view text) {
  std::string_view s = text;
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  auto [n, err] = parseUnsigned(s, text);
  if (err) return {kiln::Value(), err};
  // The negative range reaches one further than the positive. "-9223372036854775808" has a
  // magnitude of exactly 2^63 and passes, while the same digits without the sign are out of range.
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if ((!negative && n >= kCutoff) || (negative && n > kCutoff)) return {kiln::Value(), rangeError(text)};
  // Negating while still unsigned avoids signed overflow for the magnitude 2^63, which has no
  // positive signed counterpart.
  return {kiln::Value(negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n)), Error()};
}

// No sign is stripped here, so "+5" and "-5" are both syntax errors.
std::pair<kiln::Value, Error> ParseUint(std::string_view text) {
  auto [n, err] = parseUnsigned(text, text);
  if (err) return {kiln::Value(), err};
  return {kiln::Value(n), Error()};
}

std::pair<kiln::Value, Error> ParseFloat(std::string_view text) {
  std::string s(text);
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0])) || s.find('_') != std::string::npos) {
    return {kiln::Value(), syntaxError(text)};
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return {kiln::Value(), syntaxError(text)};
  // strtod may also set ERANGE on underflow, so infinity is required as well: "1e400" fails, while
  // "1e-400" yields the tiny or zero result. A literal "inf" does not set errno and is accepted.
  if (errno == ERANGE && std::isinf(v)) return {kiln::Value(), rangeError(text)};
  return {kiln::Value(v), Error()};
}

// Matches exact spellings only; "tRUE" or "yes" is a syntax error.
std::pair<kiln::Value, Error> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) return {kiln::Value(true), Error()};
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) return {kiln::Value(false), Error()};
  return {kiln::Value(), syntaxError(text)};
}

// Joins the member names from the outermost record inwards, so {"Author", "Name"} gives
// "Author.Name".
std::string Field::BindName() const {
  std::string out;
  for (std::size_t i = 0; i < BindNames.size(); ++i) {
    if (i > 0) out += '.';
    out += BindNames[i];
  }
  return out;
}

namespace {

// Database values: the probe becomes the value its type converts itself to, and a record probe
// its first member, taking over its members' settings.
void resolveDatabaseValue(Field& f, Probe& probe) {
  // Refers to the descriptor and not to the probe, so it stays valid when the probe is replaced
  // below. A type that names its own data type keeps its probe, because ParseField asks that
  // instance later.
  const Descriptor& type = *probe.type;
  if (!type.DBValue || type.KilnDataType || !probe.instance) return;
  auto [value, err] = type.DBValue(probe.instance.get());
  // A failed or null conversion is no error here: the probe stays on the record, and the loop
  // below looks for a type inside it instead.
  if (!err && !value.IsNull()) {
    if (const Descriptor* plain = typeOfValue(value)) probe = freshProbe(*plain);
  }
  // Goes down through first members until it meets something other than a record, a time, or a
  // record without fields. A record whose first member is a record starting with a string ends at
  // the string.
  while (probe.type->Kind == Kind::kStruct && !probe.type->TimeLike && !probe.type->Fields.empty()) {
    const Descriptor& record = *probe.type;
    for (const FieldDescriptor& member : record.Fields) {
      // try_emplace keeps a setting that is already present, so the field's own settings win over
      // those of its members, and outer members win over inner ones.
      for (auto& [key, value] : ParseTagSetting(member.Settings, ';')) f.TagSettings.try_emplace(key, value);
    }
    const Descriptor& first = record.Fields.front().Type().Indirect();
    probe = freshProbe(first);
    // A record whose first member points back to the same record would otherwise keep the loop
    // running forever.
    if (&first == &record) break;
  }
}

void chooseSerializer(Field& f, const Probe& probe, Schema& s) {
  // A type that supplies its own serializer takes precedence over the settings, and of the
  // settings JSON is looked at before SERIALIZER. An unknown name is reported through the schema's
  // error and leaves the field without a serializer.
  if (probe.type->AsSerializer && probe.instance) {
    f.DataType = kString;
    f.Serializer = probe.type->AsSerializer(probe.instance.get());
    return;
  }
  std::string name = setting(f.TagSettings, "JSON");
  if (name.empty()) name = setting(f.TagSettings, "SERIALIZER");
  if (name.empty()) return;
  if (auto found = GetSerializer(utils::ToLower(name))) {
    f.DataType = kString;
    f.Serializer = std::move(found);
  } else {
    s.err = platform::Errorf("invalid serializer type %v", name);
  }
}

void readSizes(Field& f) {
  if (auto it = findSetting(f.TagSettings, "AUTOINCREMENTINCREMENT"); it != f.TagSettings.end()) {
    f.AutoIncrementIncrement = ParseDecimal(it->second).value_or(0);
  }
  if (auto it = findSetting(f.TagSettings, "DEFAULT"); it != f.TagSettings.end()) {
    f.HasDefaultValue = true;
    f.DefaultValue = it->second;
  }
  // An unreadable size becomes -1 and not 0, because defaultSize treats 0 as "not given" and would
  // fill in the width of the kind.
  if (auto it = findSetting(f.TagSettings, "SIZE"); it != f.TagSettings.end()) f.Size = ParseDecimal(it->second).value_or(-1);
  if (auto it = findSetting(f.TagSettings, "PRECISION"); it != f.TagSettings.end()) {
    f.Precision = ParseDecimal(it->second).value_or(0);
  }
  if (auto it = findSetting(f.TagSettings, "SCALE"); it != f.TagSettings.end()) f.Scale = ParseDecimal(it->second).value_or(0);
}

template <class ParseFn>
void parseDefault(Field& f, Schema& s, std::string_view kind, ParseFn parse) {
  // On failure the error goes to the schema and DefaultValueInterface is left alone; parsing of
  // the field continues.
  auto [value, err] = parse(f.DefaultValue);
  if (err) {
    s.err = platform::Errorf("failed to parse %s as default value for %s, got error: %v", f.DefaultValue, kind, err);
    return;
  }
  f.DefaultValueInterface = value;
}

// The data type by the probe's kind, and the parsed default.
void detectDataType(Field& f, const Probe& probe, Schema& s, bool parse_default) {
  // Works on the probe's kind, not the declared type, so a record that converts to an integer is
  // typed as an integer. A kind that matches no branch leaves DataType as it was.
  const Descriptor& type = *probe.type;
  Kind k = type.Kind;
  if (k == Kind::kBool) {
    f.DataType = kBool;
    if (parse_default) parseDefault(f, s, "bool", ParseBool);
  } else if (isInt(k)) {
    f.DataType = kInt;
    if (parse_default) parseDefault(f, s, "int", ParseInt);
  } else if (isUint(k)) {
    f.DataType = kUint;
    if (parse_default) parseDefault(f, s, "uint", ParseUint);
  } else if (isFloat(k)) {
    f.DataType = kFloat;
    if (parse_default) parseDefault(f, s, "float", ParseFloat);
  } else if (k == Kind::kString) {
    f.DataType = kString;
    if (parse_default) {
      // Quotes written around a string default are delimiters, so 'abc' is kept as abc in both the
      // text and the parsed form.
      f.DefaultValue = std::string(utils::TrimChar(utils::TrimChar(f.DefaultValue, '\''), '"'));
      f.DefaultValueInterface = f.DefaultValue;
    }
  } else if (k == Kind::kStruct && type.TimeLike) {
    f.DataType = kTime;
    if (parse_default) {
      auto [t, err] = platform::timeparse::Parse(f.DefaultValue);
      // Unlike the number and flag defaults, text that does not parse as a time raises no schema
      // error; it simply remains in DefaultValue.
      if (!err) f.DefaultValueInterface = t;
    }
  } else if ((k == Kind::kSlice || k == Kind::kArray) && type.Elem && type.Elem().Kind == Kind::kUint8) {
    // A serializer has already set kString for its field, and a byte sequence must not replace
    // that. The other branches do overwrite it.
    if (f.DataType.empty()) f.DataType = kBytes;
  }
}

TimeType autoTime(const Field& f, std::string_view key, std::string_view name) {
  auto it = findSetting(f.TagSettings, key);
  // An explicit setting decides by its truth value; without one, the field must have the
  // conventional name and a time or integer data type. This reads the detected DataType, so it has
  // to run before applyType puts a TYPE setting in its place.
  bool on = it != f.TagSettings.end()
                ? CheckTruth(it->second)
                : f.Name == name && (f.DataType == kTime || f.DataType == kInt || f.DataType == kUint);
  if (!on) return TimeType::None;
  // A time member ignores the unit. For integers, "milli" gives UnixMillisecond, and a CreatedAt
  // integer with no setting gives UnixSecond.
  if (f.DataType == kTime) return TimeType::UnixTime;
  std::string unit = it == f.TagSettings.end() ? "" : utils::ToUpper(it->second);
  if (unit == "NANO") return TimeType::UnixNanosecond;
  if (unit == "MILLI") return TimeType::UnixMillisecond;
  return TimeType::UnixSecond;
}

void applyType(Field& f) {
  // Saves the detected type before TYPE can override DataType; embedIfAsked later decides by this
  // saved value.
  if (f.KILNDataType.empty()) f.KILNDataType = f.DataType;
  auto it = findSetting(f.TagSettings, "TYPE");
  if (it == f.TagSettings.end()) return;
  std::string l = utils::ToLower(it->second);
  static constexpr std::string_view kKnown[] = {kBool, kInt, kUint, kFloat, kString, kTime, kBytes};
  bool known = std::find(std::begin(kKnown), std::end(kKnown), l) != std::end(kKnown);
  // Known names are lowered so they match the constants, while a database type such as
  // VARCHAR(100) keeps its spelling.
  f.DataType = known ? l : it->second;
}

void defaultSize(Field& f, Kind k) {
  // Sizes are in bits and follow the probe's kind. Other kinds, strings among them, stay at 0 when
  // no SIZE was given.
  if (f.Size != 0) return;
  if (k == Kind::kInt8 || k == Kind::kUint8) f.Size = 8;
  else if (k == Kind::kInt16 || k == Kind::kUint16) f.Size = 16;
  else if (k == Kind::kInt32 || k == Kind::kUint32 || k == Kind::kFloat32) f.Size = 32;
  else if (k == Kind::kInt || k == Kind::kInt64 || k == Kind::kUint || k == Kind::kUint64 || k == Kind::kFloat64)
    f.Size = 64;
}

// The three settings apply in a fixed order whatever their order in the text, and later ones
// override earlier ones. "->" together with "<-:create" therefore gives a field that is readable
// and creatable but not updatable.
void applyPermissions(Field& f) {
  if (auto it = findSetting(f.TagSettings, "-"); it != f.TagSettings.end()) {
    std::string v = utils::ToLower(utils::TrimSpace(it->second));
    if (v == "-" || v == "all") {
      f.Creatable = f.Updatable = f.Readable = false;
      f.DataType.clear();
    }
    if (v == "all" || v == "migration") f.IgnoreMigration = true;
  }
  if (auto it = findSetting(f.TagSettings, "->"); it != f.TagSettings.end()) {
    f.Creatable = f.Updatable = false;
    f.Readable = utils::ToLower(it->second) != "false";
  }
  if (auto it = findSetting(f.TagSettings, "<-"); it != f.TagSettings.end()) {
    f.Creatable = f.Updatable = true;
    // Any value other than "<-" grants just the operations it mentions: "create" allows creation
    // alone, "create,update" allows both, and "false" allows neither.
    if (it->second != "<-") {
      f.Creatable = it->second.find("create") != std::string::npos;
      f.Updatable = it->second.find("update") != std::string::npos;
    }
  }
}

// Rewrites the embedded schema's own field objects so that they can be used from the outer record.
// Inner levels have been spliced by the time an outer one runs, so inserting at the front yields
// names, indexes and paths ordered from the outermost record inwards.
void spliceEmbedded(Field& f, const FieldDescriptor& member, Schema& s) {
  Schema& embedded = *f.EmbeddedSchema;
  bool named = f.TagSettings.contains("EMBEDDED"sv) || !member.Anonymous;
  bool reference = f.FieldType->Kind == Kind::kPointer;
  auto prefix = findSetting(f.TagSettings, "EMBEDDEDPREFIX");
  for (const std::shared_ptr<Field>& ef : embedded.Fields) {
    ef->Schema = &s;
    ef->OwnerSchema = &embedded;
    ef->BindNames.insert(ef->BindNames.begin(), member.Name);
    if (named) ef->EmbeddedBindNames.insert(ef->EmbeddedBindNames.begin(), member.Name);
    int position = member.Index.empty() ? 0 : member.Index.front();
    // A negative index marks a step through a pointer. The extra -1 keeps position 0 distinct: it
    // becomes -1, and position 2 becomes -3.
    ef->StructField.Index.insert(ef->StructField.Index.begin(), reference ? -position - 1 : position);
    // The reference type tells locate to follow the pointer after taking this member; null means
    // the record lies inline.
    ef->Path.insert(ef->Path.begin(), Field::PathStep{member.Member, reference ? f.FieldType : nullptr});
    // Fields without a column name stay without one. With nesting, the outer prefix lands in front
    // of the inner: "a_" over "b_name" gives "a_b_name".
    if (prefix != f.TagSettings.end() && !ef->DBName.empty()) ef->DBName = prefix->second + ef->DBName;
    // A primary key survives embedding only if its own settings ask for it. Otherwise its
    // automatic increment goes too unless explicitly set, and with that the default it implied,
    // unless a default text exists.
    if (ef->PrimaryKey && !CheckTruth(setting(ef->TagSettings, "PRIMARYKEY"), setting(ef->TagSettings, "PRIMARY_KEY"))) {
      ef->PrimaryKey = false;
      auto inc = findSetting(ef->TagSettings, "AUTOINCREMENT");
      if (inc == ef->TagSettings.end() || !CheckTruth(inc->second)) ef->AutoIncrement = false;
      if (!ef->AutoIncrement && ef->DefaultValue.empty()) ef->HasDefaultValue = false;
    }
    // Must come last: the outer settings overwrite the embedded field's, and the checks above need
    // to see what the embedded field itself declared.
    for (const auto& [key, value] : f.TagSettings) ef->TagSettings[key] = value;
  }
}

void embedRecord(Field& f, const FieldDescriptor& member, const Probe& probe, Schema& s) {
  // The container has no column of its own to write; values go through the spliced fields instead.
  f.Creatable = f.Updatable = false;
  auto [embedded, err] = parseEmbedded(*probe.type, s);
  if (err) s.err = err;
  f.EmbeddedSchema = embedded;
  if (embedded) spliceEmbedded(f, member, s);
}

void embedIfAsked(Field& f, const FieldDescriptor& member, const Probe& probe, bool converts_itself, Schema& s) {
  bool asked = f.TagSettings.contains("EMBEDDED"sv);
  bool permitted = f.Creatable || f.Updatable || f.Readable;
  // Without an EMBEDDED setting, only an anonymous member that still has some permission is
  // embedded, and never a time, a byte sequence or a type that converts itself. Permissions must
  // therefore be settled before this runs.
  if (!asked && (f.KILNDataType == kTime || f.KILNDataType == kBytes || converts_itself || !member.Anonymous ||
                 !permitted)) {
    return;
  }
  Kind k = probe.type->Kind;
  if (k == Kind::kStruct) {
    embedRecord(f, member, probe, s);
  } else if (!(k == Kind::kBool || isInt(k) || isUint(k) || isFloat(k) || k == Kind::kString)) {
    s.err = platform::Errorf("invalid embedded struct for %s's field %s, should be struct, but got %v", s.Name, f.Name,
                             f.FieldType->String());
  }
}

std::shared_ptr<Field> startField(const FieldDescriptor& member, Schema& s) {
  auto f = std::make_shared<Field>();
  const Descriptor& declared = member.Type();
  f->TagSettings = ParseTagSetting(member.Settings, ';');
  const TagSettings& t = f->TagSettings;
  f->Name = member.Name;
  f->DBName = setting(t, "COLUMN");
  f->BindNames.assign(1, member.Name);
  f->EmbeddedBindNames.assign(1, member.Name);
  // Both type pointers are borrowed from the descriptors, which must outlive the field.
  f->FieldType = &declared;
  f->IndirectFieldType = &declared.Indirect();
  f->StructField = member;
  f->Tag = member.Settings;
  f->Schema = &s;
  f->PrimaryKey = CheckTruth(setting(t, "PRIMARYKEY"), setting(t, "PRIMARY_KEY"));
  f->AutoIncrement = CheckTruth(setting(t, "AUTOINCREMENT"));
  // An automatic increment counts as a default even with no text for it; readSizes can turn the
  // flag on for other fields but never off.
  f->HasDefaultValue = f->AutoIncrement;
  f->NotNull = CheckTruth(setting(t, "NOT NULL"), setting(t, "NOTNULL"));
  f->Unique = CheckTruth(setting(t, "UNIQUE"));
  f->Comment = setting(t, "COMMENT");
  // The field's own step carries no reference, so locate returns the address of a pointer member
  // itself and lets the setter decide whether to reset or fill it.
  f->Path.push_back(Field::PathStep{member.Member, nullptr});
  return f;
}

}  // namespace

// Problems are recorded in the schema's error and the field is returned regardless, so the caller
// has to look at that error.
std::shared_ptr<Field> Schema::ParseField(const FieldDescriptor& member) {
  std::shared_ptr<Field> f = startField(member, *this);
  Probe probe = freshProbe(*f->IndirectFieldType);
  // Taken before the probe can be replaced by the converted value's type, which may have no
  // conversion of its own.
  bool converts_itself = static_cast<bool>(probe.type->DBValue);
  resolveDatabaseValue(*f, probe);
  chooseSerializer(*f, probe, *this);
  // Runs after resolveDatabaseValue, so sizes and defaults inherited from a record's members are
  // seen too.
  readSizes(*f);
  f->DefaultValue = std::string(utils::TrimSpace(f->DefaultValue));
  std::string l = utils::ToLower(f->DefaultValue);
  // A default with parentheses, such as "now()", is an expression and cannot be parsed as a
  // literal. Null and empty text are skipped as well; empty is the usual case for an automatic
  // increment.
  bool computed = (l.find('(') != std::string::npos && l.find(')') != std::string::npos) || l == "null" || l.empty();
  detectDataType(*f, probe, *this, f->HasDefaultValue && !computed);
  // The probe may be the first member of a record that converts itself; its own data type counts.
  if (probe.type->KilnDataType && probe.instance) f->DataType = probe.type->KilnDataType(probe.instance.get());
  f->AutoCreateTime = autoTime(*f, "AUTOCREATETIME", "CreatedAt");
  f->AutoUpdateTime = autoTime(*f, "AUTOUPDATETIME", "UpdatedAt");
  applyType(*f);
  defaultSize(*f, probe.type->Kind);
  applyPermissions(*f);
  embedIfAsked(*f, member, probe, converts_itself, *this);
  return f;
}

namespace {

// The member's location: each step takes a member and follows the references it is asked to;
// an absent reference gives null, or with `make` a fresh record.
void* locate(const std::vector<Field::PathStep>& path, void* instance, bool make) {
  // For an Author pointer holding a Name, the first step finds the pointer and follows it, and the
  // second finds Name in the target. The inner loop peels one level at a time, so a pointer to a
  // pointer works too.
  void* p = instance;
  for (const Field::PathStep& step : path) {
    p = step.Member(p);
    for (const Descriptor* r = step.Reference; r != nullptr && r->Kind == Kind::kPointer; r = &r->Elem()) {
      void* next = r->Deref(p);
      if (next == nullptr) {
        // Reading must not alter the record, so without `make` an absent reference ends the walk.
        if (!make || !r->Ensure) return nullptr;
        next = r->Ensure(p);
      }
      p = next;
    }
  }
  return p;
}

// "%#v" of a dynamic value.
platform::Arg sharpArg(const kiln::Value& v) {
  std::string text = v.String();
  std::string sharp = text;
  if (const ModelRef* ref = v.Capability<ModelRef>()) sharp = ref->SharpString();
  if (const std::string* str = v.GetIf<std::string>()) sharp = platform::Quote(*str);
  return platform::Arg::Custom(text, text, sharp, v.TypeName());
}

bool isNumber(const kiln::Value& v) {
  return v.Holds<std::int64_t>() || v.Holds<std::uint64_t>() || v.Holds<float>() || v.Holds<double>();
}

std::string bytesText(const kiln::Bytes& b) { return std::string(b.begin(), b.end()); }

void setZero(const Descriptor& type, void* p) {
  // Copies over the existing storage, so the address stays valid. A type lacking New or Copy is
  // left unchanged.
  if (type.New && type.Copy) type.Copy(p, type.New().get());
}

// Declared early because the helpers below call back into it once they have changed a value's
// form, for example from bytes to text.
Error store(const Field& f, const Descriptor& type, void* p, const kiln::Value& v);

Error fallback(const Field& f, const Descriptor& type, void* p, const kiln::Value& v) {
  if (v.IsNull()) {
    setZero(type, p);
    return Error();
  }
  // A direct assignment is tried before any conversion, so a value already of the member's type is
  // stored as it is.
  if (type.Assign(p, v)) return Error();
  if (const kiln::Valuer* valuer = v.Capability<kiln::Valuer>()) {
    auto [converted, err] = valuer->Value();
    if (err) return err;
    // A valuer that returns itself would recurse without end; only a different result is
    // dispatched again.
    if (converted.AsObject() != v.AsObject()) return store(f, type, p, converted);
  }
  // An expression holds nothing that could be stored in the member, so it is accepted and the
  // member keeps its value.
  if (v.Capability<clause::Expr>() != nullptr) return Error();
  return platform::Errorf("failed to set value %#v to field %s", {sharpArg(v), platform::Arg(f.Name)});
}

Error storeBool(const Field& f, const Descriptor& type, void* p, const kiln::Value& v) {
  // The comma form, used throughout the setters, performs the assignment and then returns an empty
  // error.
  if (v.Holds<bool>()) return type.Assign(p, v), Error();
  // Only positive numbers are true, so -1 stores false. Text that is not a flag also stores false,
  // without the error that numeric members report.
  if (const std::int64_t* i = v.GetIf<std::int64_t>()) return type.Assign(p, kiln::Value(*i > 0)), Error();
  if (const std::string* s = v.GetIf<std::string>()) {
    auto [b, err] = ParseBool(*s);
    return type.Assign(p, err ? kiln::Value(false) : b), Error();
  }
  return fallback(f, type, p, v);
}

kiln::Value timeAsInteger(const Field& f, const platform::Time& t) {
  auto either = [&](TimeType unit) { return f.AutoCreateTime == unit || f.AutoUpdateTime == unit; };
  // The finest unit wins if creation and update differ. For a time 1.5 seconds after the epoch the
  // results are 1500000000, 1500 and 1.
  if (either(TimeType::UnixNanosecond)) return t.UnixNano();
  if (either(TimeType::UnixMillisecond)) return t.UnixNano() / 1000000;
  return t.unix_sec;
}

Error storeInteger(const Field& f, const Descriptor& type, void* p, const kiln::Value& v) {
  bool is_signed = isInt(type.Kind);
  if (isNumber(v)) return type.Assign(p, v), Error();
  if (const kiln::Bytes* b = v.GetIf<kiln::Bytes>()) return store(f, type, p, kiln::Value(bytesText(*b)));
  if (const std::string* s = v.GetIf<std::string>()) {
    // Text follows the literal rules above, so "0x10" stores 16 and "010" stores 8. Unsigned
    // members, including the pointer-sized kind, refuse a sign.
    auto [n, err] = is_signed ? ParseInt(*s) : ParseUint(*s);
    if (err) return err;
    return type.Assign(p, n), Error();
  }
  if (const platform::Time* t = v.GetIf<platform::Time>()) return type.Assign(p, timeAsInteger(f, *t)), Error();
  return fallback(f, type, p, v);
}

Error storeFloat(const Field& f, const Descriptor& type, void* p, const kiln::Value& v) {
  if (isNumber(v)) return type.Assign(p, v), Error();
  if (const kiln::Bytes* b = v.GetIf<kiln::Bytes>()) return store(f, type, p, kiln::Value(bytesText(*b)));
  if (const std::string* s = v.GetIf<std::string>()) {
    auto [d, err] = ParseFloat(*s);
    if (err) return err;
    return type.Assign(p, d), Error();
  }
  return fallback(f, type, p, v);
}

std::string fixed(double d, std::int64_t precision) {
  char buf[512];
  // Precision is the count of decimals, so 2.5 with precision 2 gives "2.50", and with precision 0
  // a value of 2.7 is rounded to "3".
  std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(precision), d);
  return buf;
}

Error storeText(const Field& f, const Descriptor& type, void* p, const kiln::Value& v) {
  // A value holds one alternative at a time, so at most one of these tests sets the text; flags,
  // times and objects go to the fallback.
  std::optional<std::string> text;
  if (const std::string* s = v.GetIf<std::string>()) text = *s;
  if (const kiln::Bytes* b = v.GetIf<kiln::Bytes>()) text = bytesText(*b);
  if (const std::int64_t* i = v.GetIf<std::int64_t>()) text = std::to_string(*i);
  if (const std::uint64_t* u = v.GetIf<std::uint64_t>()) text = std::to_string(*u);
  if (const float* x = v.GetIf<float>()) text = fixed(*x, f.Precision);
  if (const double* d = v.GetIf<double>()) text = fixed(*d, f.Precision);
  if (text) return type.Assign(p, kiln::Value(*text)), Error();
  return fallback(f, type, p, v);
}

Error storeTime(const Field& f, const Descriptor& type, void* p, const kiln::Value& v) {
  if (v.Holds<platform::Time>()) return type.Assign(p, v), Error();
  if (const std::string* s = v.GetIf<std::string>()) {
    auto [t, err] = platform::timeparse::Parse(*s);
    if (err) {
      return platform::Errorf("failed to set string %v to time.Time field %s, failed to parse it as time, got error %v",
                              *s, f.Name, err);
    }
    return type.Assign(p, kiln::Value(t)), Error();
  }
  return fallback(f, type, p, v);
}

Error storeScanned(const Field& f, const Descriptor& type, void* p, const kiln::Value& v) {
  // Null zeroes the member without involving the type's Scan.
  if (v.IsNull()) {
    setZero(type, p);
    return Error();
  }
  if (type.Assign(p, v)) return Error();
  // Scan receives what the valuer converts to, not the valuer itself.
  if (const kiln::Valuer* valuer = v.Capability<kiln::Valuer>()) return type.Scan(p, valuer->Value().first);
  (void)f;
  return type.Scan(p, v);
}

// Assigns `v` to the member of type `type` at `p`, by the setter table of the member's kind.
Error store(const Field& f, const Descriptor& type, void* p, const kiln::Value& v) {
  Kind k = type.Kind;
  // Handled before Scan, so null clears the pointer instead of zeroing its target. Any other value
  // makes sure there is a target and recurses on the pointed-to type, one level per call.
  if (k == Kind::kPointer) {
    if (v.IsNull()) return type.Reset(p), Error();
    if (!type.Ensure) return fallback(f, type, p, v);
    return store(f, type.Elem(), type.Ensure(p), v);
  }
  // A type's own Scan goes before the tables by kind, so a string or integer type with Scan keeps
  // its custom reading.
  if (type.Scan) return storeScanned(f, type, p, v);
  if (k == Kind::kBool) return storeBool(f, type, p, v);
  if (isInt(k) || isUint(k) || k == Kind::kUintptr) return storeInteger(f, type, p, v);
  if (isFloat(k)) return storeFloat(f, type, p, v);
  if (k == Kind::kString) return storeText(f, type, p, v);
  if (type.TimeLike) return storeTime(f, type, p, v);
  return fallback(f, type, p, v);
}

// Fresh instances of one type for scanning, shared by every field of that type.
class TypePool final : public FieldNewValuePool {
 public:
  explicit TypePool(const Descriptor* type) : type_(type) {}
  std::shared_ptr<void> Get() override {
    std::lock_guard lock(mu_);
    // May return null for a type without New, so callers have to allow for that.
    if (free_.empty()) return type_->New ? type_->New() : nullptr;
    std::shared_ptr<void> v = std::move(free_.back());
    free_.pop_back();
    return v;
  }
  void Put(std::shared_ptr<void> value) override {
    if (!value) return;
    // Zeroed on return so that a reused instance starts like a fresh one. This happens outside the
    // lock, since the value is not yet visible to other callers.
    setZero(*type_, value.get());
    std::lock_guard lock(mu_);
    free_.push_back(std::move(value));
  }

 private:
  const Descriptor* type_;
  std::mutex mu_;
  std::vector<std::shared_ptr<void>> free_;
};

// Fresh serializer wrappers of one field.
class SerializerPool final : public FieldNewValuePool {
 public:
  // Keeps a plain pointer, so the field must stay at its address for as long as the pool is used.
  explicit SerializerPool(const Field* field) : field_(field) {}
  std::shared_ptr<void> Get() override {
    // Each wrapper is new and Put discards it, so nothing from one scan reaches the next.
    return std::make_shared<serializer>(field_, field_->Serializer, nullptr, platform::Context(), kiln::Value());
  }
  void Put(std::shared_ptr<void>) override {}

 private:
  const Field* field_;
};

std::shared_ptr<FieldNewValuePool> poolOf(const Descriptor* type) {
  // One pool per descriptor address for the life of the program; the lock covers both the lookup
  // and the creation on first use.
  static std::mutex mu;
  static std::map<const Descriptor*, std::shared_ptr<FieldNewValuePool>> pools;
  std::lock_guard lock(mu);
  std::shared_ptr<FieldNewValuePool>& pool = pools[type];
  if (!pool) pool = std::make_shared<TypePool>(type);
  return pool;
}

}  // namespace

void Field::setupValuerAndSetter() {
  // The closures capture `this`, so the field must not move or be destroyed while they are in use.
  // Asking for the address creates missing records along the path, which Set relies on.
  ReflectValueOf = [this](const platform::Context&, void* instance) { return locate(Path, instance, true); };
  ValueOf = [this](const platform::Context&, const void* instance) -> std::pair<kiln::Value, bool> {
    void* p = locate(Path, const_cast<void*>(instance), false);
    // A field behind an absent embedded record reads as null and zero, and the record stays
    // absent.
    if (p == nullptr) return {kiln::Value(), true};
    return {FieldType->ToValue(p), FieldType->IsZero(p)};
  };
  Set = [this](const platform::Context& ctx, void* instance, const kiln::Value& v) {
    return store(*this, *FieldType, ReflectValueOf(ctx, instance), v);
  };
  if (!Serializer) return;
  // Copied before ValueOf is replaced; calling the member from inside the new closure would
  // recurse.
  auto plain_get = ValueOf;
  ValueOf = [this, plain_get](const platform::Context& ctx, const void* instance) -> std::pair<kiln::Value, bool> {
    auto [value, zero] = plain_get(ctx, instance);
    // Only wraps the member's value together with its serializer and context; the zero flag still
    // describes the member itself.
    return {kiln::Value(serializer(this, Serializer, const_cast<void*>(instance), ctx, value)), zero};
  };
  auto plain_set = Set;
  Set = [this, plain_set](const platform::Context& ctx, void* instance, const kiln::Value& v) -> Error {
    const auto* wrapped = dynamic_cast<const serializer*>(v.AsObject());
    if (wrapped == nullptr) return plain_set(ctx, instance, v);
    // A wrapper with a field value, as ValueOf produces, is stored like a plain value. Otherwise
    // its raw `value` goes to the serializer, which fills the member in the instance.
    if (!wrapped->fieldValue.IsNull()) return plain_set(ctx, instance, wrapped->fieldValue);
    return Serializer->Scan(ctx, *this, instance, wrapped->value);
  };
}

void Field::setupNewValuePool() {
  // Depends on Serializer being final. Serialized fields get a pool of their own because wrappers
  // are tied to the field, while others share one by the type behind their pointers.
  if (Serializer) {
    NewValuePool = std::make_shared<SerializerPool>(this);
  } else if (IndirectFieldType != nullptr) {
    NewValuePool = poolOf(IndirectFieldType);
  }
}

}  // namespace kiln::schema
