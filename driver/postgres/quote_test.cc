#include "driver/postgres/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace driver::postgres {
namespace {

struct StringWriter : kiln::clause::Writer {
  std::string out;
  void WriteByte(char c) override { out += c; }
  void WriteString(std::string_view s) override { out += s; }
};

std::string quoted(std::string_view name, bool without_quoting_check = false) {
  StringWriter w;
  QuoteTo(w, name, without_quoting_check);
  return w.out;
}

struct QuoteCase {
  std::string_view name;
  std::string_view want;
};
const QuoteCase kQuoteCases[] = {
    {"users", R"("users")"},
    {"public.users", R"("public"."users")"},
    {R"("users")", R"("users")"},                    // already quoted: kept
    {R"("public"."users")", R"("public"."users")"},
    {R"(a"b)", R"("a""b")"},                         // an inner quote is doubled
    {R"(a""b)", R"("a""b")"},                        // an already doubled one is kept
    {R"("a.b")", R"("a.b")"},                        // a dot inside quotes stays inside
    {R"("a".b)", R"("a"."b")"},
    {R"(a")", R"("a""")"},                           // a trailing quote is doubled
    {"users.*", R"("users"."*")"},
    {"a.b.c", R"("a"."b"."c")"},
};

TEST(QuoteTo, Cases) {
  for (const QuoteCase& c : kQuoteCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoted(c.name), c.want);
  }
}

TEST(QuoteTo, WithoutQuotingCheckWritesTheNameAsItIs) {
  EXPECT_EQ(quoted("public.users", true), "public.users");
  EXPECT_EQ(quoted(R"(a"b)", true), R"(a"b)");
}

TEST(WriteBindVar, NumbersByCountAndSkipsALeadingSimpleProtocolOption) {
  StringWriter w;
  WriteBindVar(w, {1, "x", 3.5});
  EXPECT_EQ(w.out, "$3");

  StringWriter opt;
  WriteBindVar(opt, {kiln::SimpleProtocol{}, 1, 2});
  EXPECT_EQ(opt.out, "$2");

  StringWriter later;  // only a leading option is not counted
  WriteBindVar(later, {1, kiln::SimpleProtocol{}});
  EXPECT_EQ(later.out, "$2");
}

struct SearchPathCase {
  std::string_view setting;
  std::vector<std::string> want;
};
const SearchPathCase kSearchPathCases[] = {
    {"\"$user\", public", {"$user", "public"}},  // the server's default
    {"$user,public", {"$user", "public"}},
    {"Tenant_A", {"tenant_a"}},                       // unquoted: folded
    {"\"Tenant_A\" , tenant_b", {"Tenant_A", "tenant_b"}},
    {"\"a,b\"\"c\"", {"a,b\"c"}},                   // a comma and a doubled quote inside quotes
    {"pg_temp, public", {"pg_temp", "public"}},
    {"", {}},
    {"  ", {}},
};

TEST(SplitSearchPath, Cases) {
  for (const SearchPathCase& c : kSearchPathCases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(SplitSearchPath(c.setting), c.want);
  }
}

}  // namespace
}  // namespace driver::postgres
