// Parsing a field: its settings, automatic times, failures and number literals.
#include "kiln/schema/field.h"

#include <gtest/gtest.h>

#include <map>

#include "kiln/schema/naming.h"
#include "kiln/schema/schema.h"

namespace kiln::schema {
namespace {

// Turns annotated model structs into schemas and compares the resulting fields, or the resulting
// error text, with tables of expected values. Each model describes its members through a
// Describe() function, and parse<T>() hands an instance of it to Parse. One model carries a member
// per setting and is checked row by row by name, two small ones cover automatic times, and a group
// of one-member models covers failures. The last test skips schemas and calls the literal parsers
// directly, because default values depend on their exact syntax.
constexpr const char* kPkg = "hourledger/kiln/schema/test";

// Every call builds its own cache and naming strategy, so no test can be answered by a schema that
// an earlier parse left behind. T appears only in the body, which gives all instantiations the
// same function type and lets the failure table store them as plain pointers.
template <class T>
std::pair<std::shared_ptr<Schema>, Error> parse() {
  return Parse(kiln::Value(ModelRef::New<T>()), std::make_shared<CacheStore>(), std::make_shared<NamingStrategy>());
}

// A value type that declares its own column type.
struct Citext {
  std::string Text;
  // Expected for Wrapped as both the column type and the detected type, since no "type" setting
  // overrides it.
  std::string KilnDataType() const { return "citext"; }
};
// A record that converts itself (to null here): its first member stands for it, and its
// members' settings are taken over.
struct Wrapper {
  Citext Inner;
  // A null result carries no type information, so the "citext" expected for Wrapped has to come
  // from Inner.
  std::pair<kiln::Value, Error> Value() const { return {kiln::Value(), Error()}; }
  static const Descriptor& Describe() {
    // Wrapped is declared without settings of its own, so the size 9 in its row can only originate
    // here.
    static const Descriptor d = Model<Wrapper>("Wrapper", kPkg).Field("Inner", &Wrapper::Inner, "size:9");
    return d;
  }
};

// One member per setting under test.
struct Settings {
  std::string Role;
  platform::Time At;
  std::string Nothing;
  std::string Code;
  std::int64_t Kind = 0;
  std::int64_t Sized = 0;
  // The narrow members show that size follows the width of the C++ type when no setting gives one:
  // 8 for Tiny, 16 for Small, 32 for Ratio and Mask.
  std::int8_t Tiny = 0;
  std::uint16_t Small = 0;
  float Ratio = 0;
  std::string Hidden;
  std::string Legacy;
  std::string ReadOnly;
  std::string CreateOnly;
  std::string Precise;
  bool Flag = false;
  bool On = false;
  std::uint32_t Mask = 0;
  double Rate = 0;
  std::int64_t Neg = 0;
  std::int64_t Made = 0;
  std::int64_t Touched = 0;
  std::vector<std::uint8_t> Blob;
  Wrapper Wrapped;
  static const Descriptor& Describe() {
    // Built once, on first use. Malformed numbers such as "size:abc" and "scale:x" are included on
    // purpose: the test requires the whole parse to succeed, so they must not become errors.
    static const Descriptor d = Model<Settings>("Settings", kPkg)
                                    .Field("Role", &Settings::Role, "default:'user'")
                                    .Field("At", &Settings::At, "default:now()")
                                    .Field("Nothing", &Settings::Nothing, "default:NULL")
                                    .Field("Code", &Settings::Code, "type:VARCHAR(10)")
                                    .Field("Kind", &Settings::Kind, "type:STRING")
                                    .Field("Sized", &Settings::Sized, "size:abc")
                                    .Field("Tiny", &Settings::Tiny)
                                    .Field("Small", &Settings::Small)
                                    .Field("Ratio", &Settings::Ratio, "precision:5;scale:x")
                                    .Field("Hidden", &Settings::Hidden, "-")
                                    .Field("Legacy", &Settings::Legacy, "-:migration")
                                    .Field("ReadOnly", &Settings::ReadOnly, "->")
                                    .Field("CreateOnly", &Settings::CreateOnly, "<-:create")
                                    .Field("Precise", &Settings::Precise, "->:false")
                                    .Field("Flag", &Settings::Flag, "embedded")
                                    .Field("On", &Settings::On, "default:true")
                                    .Field("Mask", &Settings::Mask, "default:0x1F")
                                    .Field("Rate", &Settings::Rate, "default: 1.5 ")
                                    .Field("Neg", &Settings::Neg, "default:-0b1_01")
                                    .Field("Made", &Settings::Made, "autoCreateTime:milli")
                                    .Field("Touched", &Settings::Touched, "autoUpdateTime:NANO")
                                    .Field("Blob", &Settings::Blob)
                                    .Field("Wrapped", &Settings::Wrapped);
    return d;
  }
};

// The initializers describe a plain field: no default, all permissions, no automatic times. A row
// therefore stops at its last unusual value, but must fill in the ones before it, as the members
// are set by position.
struct FieldCase {
  // Also the lookup key in FieldsByName, so it must match the name given in Describe().
  std::string_view name;
  std::string_view column;
  std::string_view data_type;
  std::string_view kiln_data_type;
  std::int64_t size = 0;
  std::string_view default_value = "";
  // Null means that no value was parsed. At and Nothing have default text but stay null here,
  // which marks their defaults as computed by the database.
  kiln::Value default_interface = {};
  // Compared as a whole string with permissionsOf(), so the letters must keep the order c, u, r;
  // an empty string means no access at all.
  std::string_view permissions = "cur";  // creatable, updatable, readable
  bool ignore_migration = false;
  TimeType create = TimeType::None;
  TimeType update = TimeType::None;
};

// A "type" naming a known kind is lowered, so STRING becomes "string" while the detected type
// stays "int" with size 64; other text such as VARCHAR(10) is kept as written and leaves the size
// 0. An unreadable size gives -1. Quotes and outer spaces are removed from defaults: 'user'
// becomes user, " 1.5 " becomes 1.5. In "-0b1_01" the digits are binary 101, giving -5. Hidden
// loses its column, type and permissions but keeps its detected type.
const FieldCase kFieldCases[] = {
    {"Role", "role", "string", "string", 0, "user", kiln::Value("user")},
    {"At", "at", "time", "time", 0, "now()"},
    {"Nothing", "nothing", "string", "string", 0, "NULL"},
    {"Code", "code", "VARCHAR(10)", "string"},
    {"Kind", "kind", "string", "int", 64},
    {"Sized", "sized", "int", "int", -1},
    {"Tiny", "tiny", "int", "int", 8},
    {"Small", "small", "uint", "uint", 16},
    {"Ratio", "ratio", "float", "float", 32},
    {"Hidden", "", "", "string", 0, "", {}, ""},
    {"Legacy", "legacy", "string", "string", 0, "", {}, "cur", true},
    {"ReadOnly", "read_only", "string", "string", 0, "", {}, "r"},
    {"CreateOnly", "create_only", "string", "string", 0, "", {}, "cr"},
    {"Precise", "precise", "string", "string", 0, "", {}, ""},
    {"Flag", "flag", "bool", "bool"},
    {"On", "on", "bool", "bool", 0, "true", kiln::Value(true)},
    {"Mask", "mask", "uint", "uint", 32, "0x1F", kiln::Value(std::uint64_t{31})},
    {"Rate", "rate", "float", "float", 64, "1.5", kiln::Value(1.5)},
    {"Neg", "neg", "int", "int", 64, "-0b1_01", kiln::Value(std::int64_t{-5})},
    {"Made", "made", "int", "int", 64, "", {}, "cur", false, TimeType::UnixMillisecond},
    {"Touched", "touched", "int", "int", 64, "", {}, "cur", false, TimeType::None, TimeType::UnixNanosecond},
    {"Blob", "blob", "bytes", "bytes"},
    {"Wrapped", "wrapped", "citext", "citext", 9},  // the first member's own type and settings
};

std::string permissionsOf(const Field& f) {
  return std::string(f.Creatable ? "c" : "") + (f.Updatable ? "u" : "") + (f.Readable ? "r" : "");
}

TEST(ParseField, Settings) {
  auto [s, err] = parse<Settings>();
  // Stops the test here on failure, since the loop below dereferences the schema.
  ASSERT_FALSE(err) << err.Message();
  for (const FieldCase& c : kFieldCases) {
    SCOPED_TRACE(c.name);
    // Ignored fields must be registered by name too, or at() would throw for Hidden, which has no
    // column.
    const Field& f = *s->FieldsByName.at(std::string(c.name));
    EXPECT_EQ(f.DBName, c.column);
    EXPECT_EQ(f.DataType, c.data_type);
    EXPECT_EQ(f.KILNDataType, c.kiln_data_type);
    EXPECT_EQ(f.Size, c.size);
    EXPECT_EQ(f.DefaultValue, c.default_value);
    EXPECT_EQ(f.DefaultValueInterface, c.default_interface);
    EXPECT_EQ(permissionsOf(f), c.permissions);
    EXPECT_EQ(f.IgnoreMigration, c.ignore_migration);
    EXPECT_EQ(f.AutoCreateTime, c.create);
    EXPECT_EQ(f.AutoUpdateTime, c.update);
  }
  // Checked apart from the table because Ratio is the one member with a precision setting.
  EXPECT_EQ(s->FieldsByName.at("Ratio")->Precision, 5);
  std::vector<std::string> computed;
  // The list must hold exactly the fields with default text but no parsed value, in declaration
  // order. Role, On, Mask, Rate and Neg have defaults as well, yet stay out because theirs were
  // parsed.
  for (const auto& f : s->FieldsWithDefaultDBValue) computed.push_back(f->Name);
  EXPECT_EQ(computed, (std::vector<std::string>{"At", "Nothing"}));
}

// Automatic creation times by name and setting.
struct Stamped {
  // Neither member has settings, so the names alone must switch the automatic times on, for signed
  // and unsigned integers alike.
  std::int64_t CreatedAt = 0;
  std::uint64_t UpdatedAt = 0;
  static const Descriptor& Describe() {
    static const Descriptor d =
        Model<Stamped>("Stamped", kPkg).Field("CreatedAt", &Stamped::CreatedAt).Field("UpdatedAt", &Stamped::UpdatedAt);
    return d;
  }
};
struct StampedOff {
  std::int64_t CreatedAt = 0;
  static const Descriptor& Describe() {
    static const Descriptor d =
        Model<StampedOff>("StampedOff", kPkg).Field("CreatedAt", &StampedOff::CreatedAt, "autoCreateTime:false");
    return d;
  }
};

TEST(ParseField, AutomaticTimesByName) {
  auto [on, err] = parse<Stamped>();
  // An integer member without a stated unit stores seconds; Made and Touched above ask for
  // milliseconds and nanoseconds explicitly.
  EXPECT_EQ(on->FieldsByName.at("CreatedAt")->AutoCreateTime, TimeType::UnixSecond);
  EXPECT_EQ(on->FieldsByName.at("UpdatedAt")->AutoUpdateTime, TimeType::UnixSecond);
  auto [off, err2] = parse<StampedOff>();
  // An explicit "false" wins over the name.
  EXPECT_EQ(off->FieldsByName.at("CreatedAt")->AutoCreateTime, TimeType::None);
}

using StringMap = std::map<std::string, std::string>;

// NAME is also passed as text, because it shows up in messages such as "MapEmbedded's field
// Member". TYPE must not contain a bare comma, which would split the macro argument; that is why
// the map type goes in through the StringMap alias.
#define KILN_BROKEN_MODEL(NAME, TYPE, SETTINGS)                                                       \
  struct NAME {                                                                                       \
    TYPE Member{};                                                                                     \
    static const Descriptor& Describe() {                                                             \
      static const Descriptor d = Model<NAME>(#NAME, kPkg).Field("Member", &NAME::Member, SETTINGS);    \
      return d;                                                                                       \
    }                                                                                                 \
  };
// Each model breaks in one place. IntRange is the largest signed 64-bit value plus one, so its
// syntax is fine and only the range check can refuse it; UintDefault shows that a minus sign
// counts as a syntax error for unsigned members, not a range error.
KILN_BROKEN_MODEL(BoolDefault, bool, "default:maybe")
KILN_BROKEN_MODEL(UintDefault, std::uint64_t, "default:-1")
KILN_BROKEN_MODEL(FloatDefault, double, "default:1.2.3")
KILN_BROKEN_MODEL(IntRange, std::int64_t, "default:9223372036854775808")
KILN_BROKEN_MODEL(MapEmbedded, StringMap, "embedded;type:hstore")
KILN_BROKEN_MODEL(MapEmbeddedBare, StringMap, "embedded")
KILN_BROKEN_MODEL(NoSerializer, std::string, "serializer:nope")
#undef KILN_BROKEN_MODEL

TEST(ParseField, Failures) {
  struct Case {
    std::pair<std::shared_ptr<Schema>, Error> (*parse)();
    std::string text;
  };
  const Case cases[] = {
      {parse<BoolDefault>, "failed to parse maybe as default value for bool, got error: parsing \"maybe\": invalid syntax"},
      {parse<UintDefault>, "failed to parse -1 as default value for uint, got error: parsing \"-1\": invalid syntax"},
      {parse<FloatDefault>,
       "failed to parse 1.2.3 as default value for float, got error: parsing \"1.2.3\": invalid syntax"},
      {parse<IntRange>, "failed to parse 9223372036854775808 as default value for int, got error: parsing "
                        "\"9223372036854775808\": value out of range"},
      {parse<MapEmbedded>,
       "invalid embedded struct for MapEmbedded's field Member, should be struct, but got map[string]string"},
      // Without a type the member is then taken for a relationship, whose failure comes later.
      {parse<MapEmbeddedBare>, "unsupported data type: &map[]"},
      {parse<NoSerializer>, "invalid serializer type nope"},
  };
  // Messages are gathered first and compared after the capture ends, because a failed expectation
  // also prints to stdout and would be swallowed.
  std::vector<std::string> got;
  testing::internal::CaptureStdout();  // each failure is also logged
  for (const Case& c : cases) got.emplace_back(c.parse().second.Message());
  testing::internal::GetCapturedStdout();
  // The loop above adds one message per case in order, so equal indexes belong together.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].text);
}

struct Literal {
  const char* text;
  kiln::Value (*parse)(std::string_view);
  kiln::Value want;  // null: a failure
};

// These adapters drop the error and give the three parsers one signature for the table. A failing
// parser must therefore return a null value, since that is all the comparison sees.
kiln::Value asInt(std::string_view s) { return ParseInt(s).first; }
kiln::Value asUint(std::string_view s) { return ParseUint(s).first; }
kiln::Value asFloat(std::string_view s) { return ParseFloat(s).first; }

TEST(ParseField, NumberLiterals) {
  // An underscore may follow a base prefix or sit between digits, but not lead, trail or double. A
  // leading 0 means octal, so 017 is 15 and 08 fails on the digit 8. The lowest signed value must
  // parse although its magnitude is one above the positive maximum. Unsigned text refuses even a
  // plus sign. " 1" fails as a float, so the spaces around Rate's default have to be trimmed
  // before parsing.
  const Literal cases[] = {
      {"0x_1F", asInt, kiln::Value(std::int64_t{31})},  {"017", asInt, kiln::Value(std::int64_t{15})},
      {"0o17", asInt, kiln::Value(std::int64_t{15})},   {"+1_000", asInt, kiln::Value(std::int64_t{1000})},
      {"-9223372036854775808", asInt, kiln::Value(INT64_MIN)},
      {"1__0", asInt, {}},                               {"_1", asInt, {}},
      {"1_", asInt, {}},                                 {"0x", asInt, {}},
      {"", asInt, {}},                                   {"08", asInt, {}},
      {"18446744073709551615", asUint, kiln::Value(UINT64_MAX)},
      {"18446744073709551616", asUint, {}},              {"+1", asUint, {}},
      {"1e3", asFloat, kiln::Value(1000.0)},             {" 1", asFloat, {}},
  };
  for (const Literal& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.parse(c.text), c.want);
  }
  EXPECT_EQ(ParseDecimal("-12"), -12);
  // Trailing text rejects the whole input; the leading 12 is not returned as a partial result.
  EXPECT_EQ(ParseDecimal("12a"), std::nullopt);
}

}  // namespace
}  // namespace kiln::schema
