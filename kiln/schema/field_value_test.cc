// Setting a field's value by the member's kind, and values kept through a serializer.
#include "kiln/schema/field.h"

#include <gtest/gtest.h>

#include <map>

#include "kiln/schema/naming.h"
#include "kiln/schema/schema.h"

namespace kiln::schema {
namespace {

constexpr const char* kPkg = "hourledger/kiln/schema/test";

// Each call parses T against its own new cache store and a default NamingStrategy, so no schema
// kept by another test is reused. The error comes back beside the schema, and callers assert on it
// before they touch the schema.
template <class T>
std::pair<std::shared_ptr<Schema>, Error> parse() {
  return Parse(kiln::Value(ModelRef::New<T>()), std::make_shared<CacheStore>(), std::make_shared<NamingStrategy>());
}

struct Target {
  bool B = false;
  std::int32_t I = 0;
  std::int64_t Millis = 0;
  double F = 0;
  std::string S;
  std::string Fixed;
  platform::Time T;
  std::optional<std::int64_t> Opt;
  std::vector<std::string> Tags;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Target>("Target", kPkg)
                                    .Field("B", &Target::B)
                                    .Field("I", &Target::I)
                                    .Field("Millis", &Target::Millis, "autoUpdateTime:milli")
                                    .Field("F", &Target::F)
                                    .Field("S", &Target::S)
                                    .Field("Fixed", &Target::Fixed, "precision:2")
                                    .Field("T", &Target::T)
                                    .Field("Opt", &Target::Opt)
                                    .Field("Tags", &Target::Tags, "type:text[]");
    return d;
  }
};

// One call of Set with its expected outcome. When failure is non-empty, want is not looked at. A
// default want also serves as the expected null, as in the Opt case whose null input must read
// back as null.
struct SetCase {
  const char* field;
  kiln::Value input;
  kiln::Value want;           // what ValueOf gives afterwards
  std::string_view failure = "";  // non-empty: the setter's error text
};

TEST(Field, SetConvertsByTheMemberKind) {
  // The 5000000 nanoseconds are 5 milliseconds, so this time reads as 1700000000 in I, where the
  // fraction is dropped, and as 1700000000 * 1000 + 5 = 1700000000005 in Millis.
  platform::Time noon = platform::Time::FromUnix(1700000000, 5000000);
  // Several inputs sit at the edge of a conversion: 2.9 is cut to 2 rather than rounded, the
  // prefix in "0x10" selects base 16, and "yes" reads back as false with no error, while "ten" for
  // an integer does fail.
  const SetCase cases[] = {
      {"B", kiln::Value(std::int64_t{2}), kiln::Value(true)},
      {"B", kiln::Value("T"), kiln::Value(true)},
      {"B", kiln::Value("yes"), kiln::Value(false)},
      {"I", kiln::Value("0x10"), kiln::Value(std::int64_t{16})},
      {"I", kiln::Value(2.9), kiln::Value(std::int64_t{2})},
      {"I", kiln::Value(kiln::Bytes{'4', '2'}), kiln::Value(std::int64_t{42})},
      {"I", kiln::Value(noon), kiln::Value(std::int64_t{1700000000})},
      {"Millis", kiln::Value(noon), kiln::Value(std::int64_t{1700000000005})},
      {"I", kiln::Value("ten"), {}, "parsing \"ten\": invalid syntax"},
      {"F", kiln::Value("2.5"), kiln::Value(2.5)},
      {"S", kiln::Value(std::int64_t{-7}), kiln::Value("-7")},
      {"Fixed", kiln::Value(3.14159), kiln::Value("3.14")},
      {"T", kiln::Value("2024-01-02T03:04:05Z"), kiln::Value(platform::Time::FromUnix(1704164645, 0))},
      {"T", kiln::Value("soon"), {}, "failed to set string soon to time.Time field T, failed to parse it as time, got error "},
      {"Opt", kiln::Value(std::int64_t{4}), kiln::Value(std::int64_t{4})},
      {"Opt", kiln::Value(), kiln::Value()},
      {"Tags", kiln::Value(std::vector<std::string>{"a", "b"}), kiln::Value(std::vector<std::string>{"a", "b"})},
      {"Tags", kiln::Value("a"), {}, "failed to set value \"a\" to field Tags"},
  };
  auto [s, err] = parse<Target>();
  ASSERT_FALSE(err);
  platform::Context ctx;
  for (const SetCase& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " <- " + c.input.String());
    // A new target for each case keeps a value set by an earlier row from making a later one pass.
    Target t;
    const Field& f = *s->FieldsByName.at(c.field);
    Error set = f.Set(ctx, &t, c.input);
    // Only the start of the message is compared, because the time failure goes on with the
    // parser's own error, which the table leaves out.
    if (!c.failure.empty()) {
      EXPECT_EQ(set.Message().substr(0, c.failure.size()), c.failure);
      continue;
    }
    ASSERT_FALSE(set) << set.Message();
    // The value is read back through the same field's getter, so Set and ValueOf are checked as a
    // pair.
    EXPECT_EQ(f.ValueOf(ctx, &t).first, c.want);
  }
}

struct Payload {
  std::string Name;
  std::vector<std::int64_t> Counts;
  static const Descriptor& Describe() {
    static const Descriptor d =
        Model<Payload>("Payload", kPkg).Field("Name", &Payload::Name).Field("Counts", &Payload::Counts);
    return d;
  }
};
// Data and Packed hold the same type and differ only in their serializer, while Maybe names its
// serializer with the bare setting "json" and starts out unset.
struct Serialized {
  Payload Data;
  std::optional<Payload> Maybe;
  std::int64_t Seen = 0;
  Payload Packed;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Serialized>("Serialized", kPkg)
                                    .Field("Data", &Serialized::Data, "serializer:json")
                                    .Field("Maybe", &Serialized::Maybe, "json;not null")
                                    .Field("Seen", &Serialized::Seen, "serializer:unixtime")
                                    .Field("Packed", &Serialized::Packed, "serializer:gob");
    return d;
  }
};

// The database value the field's getter hands out for `from`.
kiln::Value stored(const Field& f, const Serialized& from) {
  kiln::Value wrapped = f.ValueOf(platform::Context(), &from).first;
  // The getter of a field with a serializer returns a wrapper whose Valuer does the encoding. The
  // capability is dereferenced directly, so f must be such a field.
  return wrapped.Capability<kiln::Valuer>()->Value().first;
}

// Reads `db_value` back through a scratch value of the field's pool, as scanning does.
Error scanBack(const Field& f, Serialized& into, const kiln::Value& db_value) {
  std::shared_ptr<void> scratch = f.NewValuePool->Get();
  // The pool hands out untyped memory; this cast holds only for fields with a serializer. scratch
  // owns the wrapper and has to outlive its use below.
  auto* wrapper = static_cast<serializer*>(scratch.get());
  // Scan fills the wrapper before Set decodes it into the member. A scan error returns here, with
  // the target unchanged.
  if (Error err = wrapper->Scan(db_value)) return err;
  return f.Set(platform::Context(), &into, kiln::Value(*wrapper));
}

TEST(Serializer, RoundTrips) {
  auto [s, err] = parse<Serialized>();
  ASSERT_FALSE(err) << err.Message();
  for (const char* name : {"Data", "Maybe", "Packed"}) EXPECT_EQ(s->FieldsByName.at(name)->DataType, "string");
  EXPECT_EQ(s->FieldsByName.at("Seen")->DataType, "int");  // the member's kind still decides
  Serialized from;
  from.Data = Payload{"x", {1, 2}};
  from.Seen = 1700000000;
  from.Packed = Payload{"p", {3}};

  const Field& data = *s->FieldsByName.at("Data");
  // The keys come out sorted, Counts before Name, although Payload declares Name first.
  EXPECT_EQ(stored(data, from), kiln::Value("{\"Counts\":[1,2],\"Name\":\"x\"}"));
  EXPECT_EQ(stored(*s->FieldsByName.at("Maybe"), from), kiln::Value(""));  // null under "not null"
  EXPECT_EQ(stored(*s->FieldsByName.at("Seen"), from), kiln::Value(platform::Time::FromUnix(1700000000, 0)));

  // One target takes all three reads, each of which sets a different member.
  Serialized back;
  ASSERT_FALSE(scanBack(data, back, stored(data, from)));
  EXPECT_EQ(back.Data.Name, "x");
  EXPECT_EQ(back.Data.Counts, (std::vector<std::int64_t>{1, 2}));
  const Field& seen = *s->FieldsByName.at("Seen");
  ASSERT_FALSE(scanBack(seen, back, stored(seen, from)));
  EXPECT_EQ(back.Seen, 1700000000);
  const Field& packed = *s->FieldsByName.at("Packed");
  ASSERT_FALSE(scanBack(packed, back, stored(packed, from)));
  EXPECT_EQ(back.Packed.Counts, std::vector<std::int64_t>{3});
  EXPECT_EQ(scanBack(packed, back, kiln::Value("text")).Message(), "failed to unmarshal gob value: \"text\"");
}

}  // namespace
}  // namespace kiln::schema
