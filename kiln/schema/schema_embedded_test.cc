// Embedded records: their fields taken into the embedding table, and fields looked up through them.
#include "kiln/schema/schema.h"

#include <gtest/gtest.h>

#include "kiln/schema/naming.h"

namespace kiln::schema {
namespace {

constexpr const char* kPkg = "hourledger/kiln/schema/test";

// A new CacheStore goes into each call, so a schema cached by one test cannot be handed to
// another.
template <class T>
std::pair<std::shared_ptr<Schema>, Error> parse() {
  return Parse(kiln::Value(ModelRef::New<T>()), std::make_shared<CacheStore>(), std::make_shared<NamingStrategy>());
}

// The closing ";" after each name lets one string comparison check both the names and their order:
// a lone key Code gives "Code;", no key gives an empty string.
std::string primaryNames(const Schema& s) {
  std::string out;
  for (const auto& f : s.PrimaryFields) out += f->Name + ";";
  return out;
}

struct Base {
  std::int64_t ID = 0;  // the key only by the "ID" rule
  std::string Title;
  static const Descriptor& Describe() {
    // Built on the first call and kept for the rest of the program; C++ guards such a static
    // against concurrent first calls, which the threaded test below relies on.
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
  // The type is qualified because the member has the same name; a plain `Base Base;` would change
  // what Base means inside the class, which is ill-formed.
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
  // An integer key found by the "ID" rule normally brings auto-increment and a database default
  // with it, so losing the key has to clear both flags too.
  EXPECT_FALSE(id.AutoIncrement);
  EXPECT_FALSE(id.HasDefaultValue);
  // BindNames is the full path from Post. EmbeddedBindNames here leaves out Base, attached with
  // Embed, but keeps Writer further down, attached as a Field tagged embedded.
  EXPECT_EQ(id.BindNames, (std::vector<std::string>{"Base", "ID"}));
  EXPECT_EQ(id.EmbeddedBindNames, std::vector<std::string>{"ID"});
  EXPECT_EQ(id.Schema, s.get());
  ASSERT_NE(id.OwnerSchema, nullptr);
  EXPECT_EQ(id.OwnerSchema->Name, "Base");
  EXPECT_EQ(id.OwnerSchema->Table, "posts");  // the embedded record takes the embedding table
  const Field& writer = *s->LookUpField("author_name");
  EXPECT_EQ(writer.EmbeddedBindNames, (std::vector<std::string>{"Writer", "Name"}));
  // "X" is no member of Writer: the lookup has to shorten the path to "Writer" and then find
  // "Writer.Name".
  EXPECT_EQ(s->LookUpFieldByBindName({"Writer", "X"}, "Name"), s->LookUpField("author_name"));
  // A pointer step is stored as -position - 1, so Editor at position 3 gives -4 and stays distinct
  // from a by-value step; Name is position 0 in Author.
  EXPECT_EQ(s->LookUpField("editor_name")->StructField.Index, (std::vector<int>{-4, 0}));

  auto [keyed, err2] = parse<KeyedPost>();
  EXPECT_EQ(primaryNames(*keyed), "Code;ID;");  // declared primaryKey keeps it
}

// Names each column after its table, so that a column shows which table it was named for.
struct TablePrefixedColumns : NamingStrategy {
  // The base version is called by its qualified name, since an unqualified call would recurse into
  // this override. Table drafts and column Code give "drafts_code".
  std::string ColumnName(std::string_view table, std::string_view column) const override {
    return std::string(table) + "_" + NamingStrategy::ColumnName(table, column);
  }
};

// An embedded record's members are parsed once and shared; every embedding still gets fields of
// its own, named for its own table, whichever thread parses first.
TEST(Parse, EmbeddingsOfOneRecordStayIndependent) {
  auto namer = std::make_shared<TablePrefixedColumns>();
  auto parseAs = [&](std::string_view table) {
    // Separate caches make each call do a full parse, so what the parses share cannot come from
    // the CacheStore.
    return ParseWithSpecialTableName(kiln::Value(ModelRef::New<Post>()), std::make_shared<CacheStore>(), namer, table);
  };
  std::vector<std::pair<std::shared_ptr<Schema>, Error>> parsed(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own element of a vector that is not resized meanwhile, so no lock is needed, and the
    // results are read after the joins.
    threads.emplace_back([&, i] { parsed[i] = parseAs(i % 2 == 0 ? "drafts" : "posts"); });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const auto& [s, err] = parsed[i];
    ASSERT_FALSE(err) << err.Message();
    std::string table = i % 2 == 0 ? "drafts" : "posts";
    SCOPED_TRACE(table);
    // The embedding's prefix goes in front of the name the namer returned, giving
    // "author_drafts_name" and not "drafts_author_name".
    EXPECT_EQ(s->DBNames, (std::vector<std::string>{table + "_code", table + "_id", table + "_title",
                                                    "author_" + table + "_name", "editor_" + table + "_name"}));
    const Field& id = *s->LookUpField(table + "_id");
    EXPECT_EQ(id.BindNames, (std::vector<std::string>{"Base", "ID"}));
    EXPECT_EQ(id.Schema, s.get());
    EXPECT_EQ(id.OwnerSchema->Table, table);
    EXPECT_EQ(id.OwnerSchema->LookUpField(table + "_id").get(), &id);
    EXPECT_EQ(s->LookUpField("author_" + table + "_name")->StructField.Index, (std::vector<int>{2, 0}));
  }
  // Results 0 and 2 are both for drafts, yet their fields must be distinct objects: Field::Schema
  // can point to only one of the two schemas.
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
  // Declaring the variable as std::string turns each literal into a string, which the `+` below
  // needs. Drafts goes first, so a reused nested parse would show up as "st_drafts_note" in the
  // posts round.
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
  // Editor is still null here: reading through it yields a null value with the flag set to true.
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
  // Dropping names from the end of the path leads to "A.X".
  EXPECT_EQ(s.LookUpFieldByBindName({"A", "B", "C"}, "X"), ax);
  // Nothing is stored under Q, so the path shrinks to nothing and the key becomes ".X".
  EXPECT_EQ(s.LookUpFieldByBindName({"Q", "B"}, "X"), dot);
  // An empty path finds nothing, even though ".X" is stored.
  EXPECT_EQ(s.LookUpFieldByBindName({}, "X"), nullptr);
  s.Name = "Anon";
  s.Table = "anons";
  EXPECT_EQ(s.String(), "Anon(anons)");
}

}  // namespace
}  // namespace kiln::schema
