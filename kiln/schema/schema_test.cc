#include "kiln/schema/schema.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kiln/schema/naming.h"

namespace kiln::schema {
namespace {

constexpr const char* kPkg = "hourledger/kiln/schema/test";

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
struct NoAuto {
  std::int64_t ID = 0;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<NoAuto>("NoAuto", kPkg).Field("ID", &NoAuto::ID, "autoIncrement:false");
    return d;
  }
};
struct TextId {
  std::string Id;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<TextId>("TextId", kPkg).Field("Id", &TextId::Id);
    return d;
  }
};
struct Ident {
  std::string ID;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Ident>("Ident", kPkg).Field("ID", &Ident::ID, "column:ident");
    return d;
  }
};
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
  std::pair<std::shared_ptr<Schema>, Error> (*parse)();
  std::string primary_fields;
  std::string prioritized;  // empty: none
  bool auto_increment;
  std::size_t default_db_values;
};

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
  static std::string_view TableName() { return "named_things"; }
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Named>("Named", kPkg).Field("Title", &Named::Title).Field("hidden", &Named::hidden);
    return d;
  }
};
struct WithNamer {
  std::string Title;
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

  auto [special, err2] = ParseWithSpecialTableName(kiln::Value(ModelRef::New<Named>()), cache, namer, "archive");
  ASSERT_FALSE(err2);
  EXPECT_NE(special, first);
  EXPECT_EQ(special->Table, "archive");
  EXPECT_EQ(ParseWithSpecialTableName(kiln::Value(ModelRef::New<Named>()), cache, namer, "archive").first, special);

  EXPECT_EQ(parse<WithNamer>().first->Table, "x_with_namers");

  ModelRef slice = first->MakeSlice();
  EXPECT_EQ(slice.Type()->Name, "[]*test.Named");
  EXPECT_GE(static_cast<std::vector<std::shared_ptr<Named>>*>(slice.Get())->capacity(), 20u);
}

TEST(Parse, ConcurrentParsesShareOneSchema) {
  auto cache = std::make_shared<CacheStore>();
  auto namer = std::make_shared<NamingStrategy>();
  std::vector<std::shared_ptr<Schema>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = Parse(kiln::Value(ModelRef::New<IntID>()), cache, namer).first; });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  EXPECT_TRUE(got[0]->initialized.Released());
}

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
  testing::internal::CaptureStdout();
  auto [s, err] = parse<BadDefault>(cache);
  auto [again, err2] = parse<BadDefault>(cache);
  std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err.Message(), "failed to parse abc as default value for int, got error: parsing \"abc\": invalid syntax");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->DBNames, (std::vector<std::string>{"count", "name"}));  // the field loop went on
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
    EXPECT_TRUE(err.Is(ErrUnsupportedDataType));
  }
}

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
  EXPECT_TRUE(s->AfterFind);
  EXPECT_NE(logged.find("Model hourledger/kiln/schema/test.WrongHook don't match BeforeCreateInterface, should be "
                        "`BeforeCreate(*kiln.DB) error`. Please see "),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("`BeforeCreate(*kiln.DB) error`. Please see docs/hooks.md"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("AfterFind"), std::string::npos);
}

struct Base {
  std::int64_t ID = 0;  // the key only by the "ID" rule
  std::string Title;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Base>("Base", kPkg).Field("ID", &Base::ID).Field("Title", &Base::Title);
    return d;
  }
};
struct KeyedBase {
  std::int64_t ID = 0;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<KeyedBase>("KeyedBase", kPkg).Field("ID", &KeyedBase::ID, "primaryKey");
    return d;
  }
};
struct Author {
  std::string Name;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Author>("Author", kPkg).Field("Name", &Author::Name);
    return d;
  }
};
struct Post {
  std::string Code;
  schema::Base Base;
  schema::Author Writer;
  std::unique_ptr<schema::Author> Editor;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Post>("Post", kPkg)
                                    .Field("Code", &Post::Code, "primaryKey")
                                    .Embed("Base", &Post::Base)
                                    .Field("Writer", &Post::Writer, "embedded;embeddedPrefix:author_")
                                    .Embed("Editor", &Post::Editor, "embeddedPrefix:editor_");
    return d;
  }
};
struct KeyedPost {
  std::string Code;
  KeyedBase Base;
  static const Descriptor& Describe() {
    static const Descriptor d =
        Model<KeyedPost>("KeyedPost", kPkg).Field("Code", &KeyedPost::Code, "primaryKey").Embed("Base", &KeyedPost::Base);
    return d;
  }
};

TEST(Parse, EmbeddedRecords) {
  auto [s, err] = parse<Post>();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(s->DBNames, (std::vector<std::string>{"code", "id", "title", "author_name", "editor_name"}));
  EXPECT_EQ(primaryNames(*s), "Code;");  // Base's ID lost the key it had by the "ID" rule
  const Field& id = *s->LookUpField("id");
  EXPECT_FALSE(id.AutoIncrement);
  EXPECT_FALSE(id.HasDefaultValue);
  EXPECT_EQ(id.BindNames, (std::vector<std::string>{"Base", "ID"}));
  EXPECT_EQ(id.EmbeddedBindNames, std::vector<std::string>{"ID"});
  EXPECT_EQ(id.Schema, s.get());
  ASSERT_NE(id.OwnerSchema, nullptr);
  EXPECT_EQ(id.OwnerSchema->Name, "Base");
  EXPECT_EQ(id.OwnerSchema->Table, "posts");  // the embedded record takes the embedding table
  const Field& writer = *s->LookUpField("author_name");
  EXPECT_EQ(writer.EmbeddedBindNames, (std::vector<std::string>{"Writer", "Name"}));
  EXPECT_EQ(s->LookUpFieldByBindName({"Writer", "X"}, "Name"), s->LookUpField("author_name"));
  EXPECT_EQ(s->LookUpField("editor_name")->StructField.Index, (std::vector<int>{-4, 0}));

  auto [keyed, err2] = parse<KeyedPost>();
  EXPECT_EQ(primaryNames(*keyed), "Code;ID;");  // declared primaryKey keeps it
}

// Names each column after its table, so that a column shows which table it was named for.
struct TablePrefixedColumns : NamingStrategy {
  std::string ColumnName(std::string_view table, std::string_view column) const override {
    return std::string(table) + "_" + NamingStrategy::ColumnName(table, column);
  }
};

// An embedded record's members are parsed once and shared; every embedding still gets fields of
// its own, named for its own table, whichever thread parses first.
TEST(Parse, EmbeddingsOfOneRecordStayIndependent) {
  auto namer = std::make_shared<TablePrefixedColumns>();
  auto parseAs = [&](std::string_view table) {
    return ParseWithSpecialTableName(kiln::Value(ModelRef::New<Post>()), std::make_shared<CacheStore>(), namer, table);
  };
  std::vector<std::pair<std::shared_ptr<Schema>, Error>> parsed(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    threads.emplace_back([&, i] { parsed[i] = parseAs(i % 2 == 0 ? "drafts" : "posts"); });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const auto& [s, err] = parsed[i];
    ASSERT_FALSE(err) << err.Message();
    std::string table = i % 2 == 0 ? "drafts" : "posts";
    SCOPED_TRACE(table);
    EXPECT_EQ(s->DBNames, (std::vector<std::string>{table + "_code", table + "_id", table + "_title",
                                                    "author_" + table + "_name", "editor_" + table + "_name"}));
    const Field& id = *s->LookUpField(table + "_id");
    EXPECT_EQ(id.BindNames, (std::vector<std::string>{"Base", "ID"}));
    EXPECT_EQ(id.Schema, s.get());
    EXPECT_EQ(id.OwnerSchema->Table, table);
    EXPECT_EQ(id.OwnerSchema->LookUpField(table + "_id").get(), &id);
    EXPECT_EQ(s->LookUpField("author_" + table + "_name")->StructField.Index, (std::vector<int>{2, 0}));
  }
  EXPECT_NE(parsed[0].first->LookUpField("drafts_id"), parsed[2].first->LookUpField("drafts_id"));
  Post post;
  platform::Context ctx;
  ASSERT_FALSE(parsed[1].first->LookUpField("posts_title")->Set(ctx, &post, kiln::Value("T")));
  EXPECT_EQ(post.Base.Title, "T");
}

struct Stamp {
  std::string Note;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Stamp>("Stamp", kPkg).Field("Note", &Stamp::Note);
    return d;
  }
};
struct Stamped {
  std::string Label;
  schema::Stamp Stamp;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Stamped>("Stamped", kPkg)
                                    .Field("Label", &Stamped::Label)
                                    .Embed("Stamp", &Stamped::Stamp, "embeddedPrefix:st_");
    return d;
  }
};
struct Letter {
  std::string Code;
  schema::Stamped Stamped;
  static const Descriptor& Describe() {
    static const Descriptor d =
        Model<Letter>("Letter", kPkg).Field("Code", &Letter::Code, "primaryKey").Embed("Stamped", &Letter::Stamped);
    return d;
  }
};

// A record that embeds another is parsed afresh for each embedding: the members it takes from its
// own embedding are named for the table at hand, not for the table that was parsed first.
TEST(Parse, NestedEmbeddingsAreNamedForEachTable) {
  auto namer = std::make_shared<TablePrefixedColumns>();
  for (std::string table : {"drafts", "posts"}) {
    SCOPED_TRACE(table);
    auto [s, err] =
        ParseWithSpecialTableName(kiln::Value(ModelRef::New<Letter>()), std::make_shared<CacheStore>(), namer, table);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(s->DBNames,
              (std::vector<std::string>{table + "_code", table + "_label", "st_" + table + "_note"}));
    EXPECT_EQ(s->LookUpField("st_" + table + "_note")->BindNames,
              (std::vector<std::string>{"Stamped", "Stamp", "Note"}));
  }
}

TEST(Parse, AccessorsFollowEmbeddedReferences) {
  auto [s, err] = parse<Post>();
  ASSERT_FALSE(err);
  platform::Context ctx;
  Post post;
  const Field& editor = *s->LookUpField("editor_name");
  EXPECT_EQ(editor.ValueOf(ctx, &post), (std::pair<kiln::Value, bool>{kiln::Value(), true}));
  ASSERT_FALSE(editor.Set(ctx, &post, kiln::Value("Ann")));
  ASSERT_NE(post.Editor, nullptr);
  EXPECT_EQ(post.Editor->Name, "Ann");
  ASSERT_FALSE(s->LookUpField("title")->Set(ctx, &post, kiln::Value("T")));
  EXPECT_EQ(post.Base.Title, "T");
  EXPECT_EQ(s->LookUpField("title")->ValueOf(ctx, &post).first, kiln::Value("T"));
}

TEST(Schema, LookUpFieldByBindNameTriesShorterPrefixes) {
  Schema s;
  auto ax = std::make_shared<Field>();
  auto dot = std::make_shared<Field>();
  s.FieldsByBindName["A.X"] = ax;
  s.FieldsByBindName[".X"] = dot;
  EXPECT_EQ(s.LookUpFieldByBindName({"A", "B", "C"}, "X"), ax);
  EXPECT_EQ(s.LookUpFieldByBindName({"Q", "B"}, "X"), dot);
  EXPECT_EQ(s.LookUpFieldByBindName({}, "X"), nullptr);
  s.Name = "Anon";
  s.Table = "anons";
  EXPECT_EQ(s.String(), "Anon(anons)");
}

}  // namespace
}  // namespace kiln::schema
