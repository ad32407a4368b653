// Parsing a model: primary keys, table names, the cache, failures and hooks.
#include "kiln/schema/schema.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kiln/schema/naming.h"

namespace kiln::schema {
namespace {

constexpr const char* kPkg = "hourledger/kiln/schema/test";

// A null cache means a new one for this call; the tests on caching pass their own so that several
// parses meet in it.
template <class T>
std::pair<std::shared_ptr<Schema>, Error> parse(const std::shared_ptr<CacheStore>& cache = nullptr) {
  return Parse(kiln::Value(ModelRef::New<T>()), cache ? cache : std::make_shared<CacheStore>(),
               std::make_shared<NamingStrategy>());
}

std::string primaryNames(const Schema& s) {
  std::string out;
  for (const auto& f : s.PrimaryFields) out += f->Name + ";";
  return out;
}

struct IntID {
  std::int64_t ID = 0;
  std::string Name;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<IntID>("IntID", kPkg).Field("ID", &IntID::ID).Field("Name", &IntID::Name);
    return d;
  }
};
// The tag turns off only the auto-increment: ID is still the key by its name.
struct NoAuto {
  std::int64_t ID = 0;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<NoAuto>("NoAuto", kPkg).Field("ID", &NoAuto::ID, "autoIncrement:false");
    return d;
  }
};
// The member is `Id`, not `ID`, so it becomes the key through its column name, id.
struct TextId {
  std::string Id;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<TextId>("TextId", kPkg).Field("Id", &TextId::Id);
    return d;
  }
};
// The opposite of TextId: the column is `ident`, so only the declared name ID can make this the
// key.
struct Ident {
  std::string ID;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Ident>("Ident", kPkg).Field("ID", &Ident::ID, "column:ident");
    return d;
  }
};
// ID would become the key by its name, but the declared key on Code takes precedence.
struct KeyElsewhere {
  std::string Code;
  std::int64_t ID = 0;
  static const Descriptor& Describe() {
    static const Descriptor d =
        Model<KeyElsewhere>("KeyElsewhere", kPkg).Field("Code", &KeyElsewhere::Code, "primaryKey").Field("ID", &KeyElsewhere::ID);
    return d;
  }
};
struct TwoKeys {
  std::string A;
  std::string B;
  static const Descriptor& Describe() {
    static const Descriptor d =
        Model<TwoKeys>("TwoKeys", kPkg).Field("A", &TwoKeys::A, "primaryKey").Field("B", &TwoKeys::B, "primary_key");
    return d;
  }
};

struct PrimaryKeyCase {
  const char* name;
  // A plain function pointer lets cases for different model types share one array; a lambda
  // without captures converts to it.
  std::pair<std::shared_ptr<Schema>, Error> (*parse)();
  std::string primary_fields;
  std::string prioritized;  // empty: none
  // Expected for both AutoIncrement and HasDefaultValue of the prioritized key; not looked at when
  // there is none.
  bool auto_increment;
  std::size_t default_db_values;
};

// The last row has two declared keys and expects neither to be prioritized, so its `false` goes
// unchecked.
const PrimaryKeyCase kPrimaryKeyCases[] = {
    {"integer ID becomes an identity key", [] { return parse<IntID>(); }, "ID;", "ID", true, 1},
    {"autoIncrement:false keeps a plain key", [] { return parse<NoAuto>(); }, "ID;", "ID", false, 0},
    {"a member Id with column id", [] { return parse<TextId>(); }, "Id;", "Id", false, 0},
    {"ID found by declared name", [] { return parse<Ident>(); }, "ID;", "ID", false, 0},
    {"explicit key elsewhere", [] { return parse<KeyElsewhere>(); }, "Code;", "Code", false, 0},
    {"two keys, none auto-incrementing", [] { return parse<TwoKeys>(); }, "A;B;", "", false, 0},
};

TEST(Parse, PrimaryKeyRules) {
  for (const PrimaryKeyCase& c : kPrimaryKeyCases) {
    SCOPED_TRACE(c.name);
    auto [s, err] = c.parse();
    // A failed ASSERT leaves the whole test function, so the cases after it would not run.
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(primaryNames(*s), c.primary_fields);
    EXPECT_EQ(s->PrioritizedPrimaryField ? s->PrioritizedPrimaryField->Name : "", c.prioritized);
    if (s->PrioritizedPrimaryField) {
      EXPECT_EQ(s->PrioritizedPrimaryField->AutoIncrement, c.auto_increment);
      EXPECT_EQ(s->PrioritizedPrimaryField->HasDefaultValue, c.auto_increment);
    }
    EXPECT_EQ(s->FieldsWithDefaultDBValue.size(), c.default_db_values);
  }
  auto [keyed, err] = parse<KeyElsewhere>();
  EXPECT_FALSE(keyed->LookUpField("id")->PrimaryKey);
  auto [ident, err2] = parse<Ident>();
  EXPECT_EQ(ident->PrimaryFieldDBNames, std::vector<std::string>{"ident"});
}

struct Named {
  std::string Title;
  std::string hidden;  // private: skipped
  // Taken as it stands in place of a name from the strategy; a special table name given to the
  // parse still overrides it.
  static std::string_view TableName() { return "named_things"; }
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Named>("Named", kPkg).Field("Title", &Named::Title).Field("hidden", &Named::hidden);
    return d;
  }
};
struct WithNamer {
  std::string Title;
  // This form gets the namer and can build on it: "WithNamer" becomes "with_namers", and the table
  // is then "x_with_namers".
  std::string TableName(const Namer& namer) const { return "x_" + namer.TableName("WithNamer"); }
  static const Descriptor& Describe() {
    static const Descriptor d = Model<WithNamer>("WithNamer", kPkg).Field("Title", &WithNamer::Title);
    return d;
  }
};

TEST(Parse, TableNamesAndTheCache) {
  auto cache = std::make_shared<CacheStore>();
  auto namer = std::make_shared<NamingStrategy>();
  auto [first, err] = Parse(kiln::Value(ModelRef::New<Named>()), cache, namer);
  ASSERT_FALSE(err);
  EXPECT_EQ(first->Table, "named_things");
  EXPECT_EQ(first->DBNames, std::vector<std::string>{"title"});
  EXPECT_EQ(first->String(), "hourledger/kiln/schema/test.Named");

  // A null reference, a list of instances and a second parse all give the cached schema.
  std::vector<Named> list;
  EXPECT_EQ(Parse(kiln::Value(ModelRef::Of<Named>(nullptr)), cache, namer).first, first);
  EXPECT_EQ(Parse(kiln::Value(ModelRef::OfList(&list)), cache, namer).first, first);
  EXPECT_EQ(getOrParse(kiln::Value(ModelRef::New<Named>()), cache, namer).first, first);

  // The table name has to be part of what identifies a cache entry: otherwise this call would get
  // `first` back, with the table named_things.
  auto [special, err2] = ParseWithSpecialTableName(kiln::Value(ModelRef::New<Named>()), cache, namer, "archive");
  ASSERT_FALSE(err2);
  EXPECT_NE(special, first);
  EXPECT_EQ(special->Table, "archive");
  EXPECT_EQ(ParseWithSpecialTableName(kiln::Value(ModelRef::New<Named>()), cache, namer, "archive").first, special);

  EXPECT_EQ(parse<WithNamer>().first->Table, "x_with_namers");

  ModelRef slice = first->MakeSlice();
  EXPECT_EQ(slice.Type()->Name, "[]*test.Named");
  // The cast holds only while MakeSlice builds a vector of exactly shared_ptr<Named>; room for at
  // least 20 elements is expected up front.
  EXPECT_GE(static_cast<std::vector<std::shared_ptr<Named>>*>(slice.Get())->capacity(), 20u);
}

TEST(Parse, ConcurrentParsesShareOneSchema) {
  auto cache = std::make_shared<CacheStore>();
  auto namer = std::make_shared<NamingStrategy>();
  std::vector<std::shared_ptr<Schema>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Each thread writes its own slot, so the shared state under test is the cache; whichever
    // parse wins, the others must return its schema.
    threads.emplace_back([&, i] { got[i] = Parse(kiln::Value(ModelRef::New<IntID>()), cache, namer).first; });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  EXPECT_TRUE(got[0]->initialized.Released());
}

// The bad default sits on the first field, so a parse that stopped there would lose the column for
// Name.
struct BadDefault {
  std::int64_t Count = 0;
  std::string Name;
  static const Descriptor& Describe() {
    static const Descriptor d =
        Model<BadDefault>("BadDefault", kPkg).Field("Count", &BadDefault::Count, "default:abc").Field("Name", &BadDefault::Name);
    return d;
  }
};

TEST(Parse, AFailedParseIsReturnedButNotCached) {
  auto cache = std::make_shared<CacheStore>();
  // The failed parses log to stdout. The capture ends before the first check, since gtest prints
  // failures to stdout too and an ASSERT leaving early would keep the capture on.
  testing::internal::CaptureStdout();
  auto [s, err] = parse<BadDefault>(cache);
  auto [again, err2] = parse<BadDefault>(cache);
  std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err.Message(), "failed to parse abc as default value for int, got error: parsing \"abc\": invalid syntax");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->DBNames, (std::vector<std::string>{"count", "name"}));  // the field loop went on
  // A cached failure would come back as the same pointer; here the second call parses again and
  // fails again.
  EXPECT_NE(again, s);
  EXPECT_TRUE(err2);
  EXPECT_NE(logged.find("failed to parse abc as default value for int"), std::string::npos);
}

TEST(Parse, NonRecordModelsAreUnsupported) {
  auto cache = std::make_shared<CacheStore>();
  auto namer = std::make_shared<NamingStrategy>();
  struct Case {
    kiln::Value model;
    std::string text;
  };
  // A list is accepted for the sake of its element type, so a list of strings is refused just as a
  // number is.
  std::vector<std::string> strings;
  const Case cases[] = {
      {kiln::Value(), "unsupported data type: <nil>"},
      {kiln::Value(3), "unsupported data type: 3"},
      {kiln::Value(ModelRef::OfList(&strings)), "unsupported data type: &[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [s, err] = Parse(c.model, cache, namer);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(err.Message(), c.text);
    // The error keeps its identity besides its text, so callers can test for the kind without
    // matching strings.
    EXPECT_TRUE(err.Is(ErrUnsupportedDataType));
  }
}

// BeforeCreate lacks the DB argument and the Error result, while AfterFind has the right
// signature, so one parse shows both outcomes.
struct WrongHook {
  std::string Name;
  void BeforeCreate() {}
  Error AfterFind(kiln::DB&) { return {}; }
  static const Descriptor& Describe() {
    static const Descriptor d = Model<WrongHook>("WrongHook", kPkg).Field("Name", &WrongHook::Name);
    return d;
  }
};

TEST(Parse, HookWithTheWrongSignatureIsWarnedAboutAndLeftOff) {
  testing::internal::CaptureStdout();
  auto [s, err] = parse<WrongHook>();
  std::string logged = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err);
  EXPECT_FALSE(s->BeforeCreate);
  // One wrong hook must not cost the model its right ones.
  EXPECT_TRUE(s->AfterFind);
  EXPECT_NE(logged.find("Model hourledger/kiln/schema/test.WrongHook don't match BeforeCreateInterface, should be "
                        "`BeforeCreate(*kiln.DB) error`. Please see "),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("`BeforeCreate(*kiln.DB) error`. Please see docs/hooks.md"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("AfterFind"), std::string::npos);
}

}  // namespace
}  // namespace kiln::schema
