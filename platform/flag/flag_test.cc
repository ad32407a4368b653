/*
 * Checks flag parsing from the outside: flag values, leftover arguments, error texts and the exact
 * usage output. Most cases are table rows run through parse(), which builds a new three-flag set,
 * sends its output to a memory stream and copies the outcome into a Result. String flags and
 * layout build their own sets, and the exit statuses are checked in child processes, since there
 * Parse ends the process.
 */
#include "platform/flag/flag.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace platform::flag {
namespace {

// Sorted by name, although parse() defines drop_db first. No "(default ...)" shows because all
// three flags default to false.
constexpr std::string_view kUsage =
    "Usage of migrate:\n"
    "  -create_db\n    \tCreate the database if it doesn't exist\n"
    "  -drop_db\n    \tDrop the database before migrating\n"
    "  -version\n    \tPrint the version and exit\n";

// Collects what a FlagSet writes.
class Capture {
 public:
  Capture() : file_(open_memstream(&buf_, &len_)) {}
  ~Capture() {
    // The stream has to be closed before the buffer is freed, because closing may still write to
    // it. The buffer belongs to the caller of open_memstream.
    std::fclose(file_);
    std::free(buf_);
  }
  std::FILE* file() { return file_; }
  std::string Text() {
    // buf_ and len_ are only up to date after a flush; without it the text could be missing or
    // short.
    std::fflush(file_);
    return std::string(buf_, len_);
  }

 private:
  // Declared before file_, so these initialisers run first and cannot wipe what open_memstream
  // stores through the two addresses.
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::FILE* file_;
};

// Three flags of the migration command, parsed in continue-on-error mode; -version ends the flags.
struct Result {
  Error err;
  bool drop = false;
  bool create = false;
  bool version = false;
  std::vector<std::string> rest;
  std::string output;
};

Result parse(const std::vector<std::string>& args) {
  Capture out;
  FlagSet fs("migrate", ErrorHandling::kContinueOnError);
  fs.SetOutput(out.file());
  bool* drop = fs.Bool("drop_db", false, "Drop the database before migrating");
  bool* create = fs.Bool("create_db", false, "Create the database if it doesn't exist");
  bool* version = fs.Bool("version", false, "Print the version and exit");
  fs.StopAt("version");
  Result r;
  // The flag pointers point into fs, so they are read after Parse and copied into the result
  // before fs goes out of scope.
  r.err = fs.Parse(args);
  r.drop = *drop;
  r.create = *create;
  r.version = *version;
  r.rest = fs.Args();
  r.output = out.Text();
  return r;
}

struct ParseCase {
  std::vector<std::string> args;
  bool drop;
  bool create;
  std::vector<std::string> rest;
  // Last and defaulted, so that rows without a stop flag can leave it out.
  bool version = false;
};
// Each row gives the arguments, the expected drop and create values, the arguments left over and,
// where it matters, the version flag.
const ParseCase kParseCases[] = {
    {{}, false, false, {}},
    {{"-drop_db", "--create_db"}, true, true, {}},
    {{"--drop_db=true", "-create_db=0"}, true, false, {}},
    {{"-drop_db", "false"}, true, false, {"false"}},  // a value needs "="; "false" is the first non-flag
    {{"run", "-drop_db"}, false, false, {"run", "-drop_db"}},
    {{"-", "-drop_db"}, false, false, {"-", "-drop_db"}},  // a lone dash is no flag
    {{"-create_db", "--", "-drop_db"}, false, true, {"-drop_db"}},
    {{"--", "--"}, false, false, {"--"}},  // only the first terminator is consumed
    {{"-drop_db=1", "-drop_db=f"}, false, false, {}},  // the last one wins
    // A stop flag set true leaves the rest unparsed, a bad flag or a help request included.
    {{"-drop_db", "-version", "-create_db", "-nope", "-h"}, true, false, {"-create_db", "-nope", "-h"}, true},
    {{"--version=true", "--", "-h"}, false, false, {"--", "-h"}, true},
    {{"-version=false", "-create_db"}, false, true, {}},
};

TEST(FlagSetParse, SetsFlagsAndStopsAtTheFirstNonFlag) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Result r = parse(c.args);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.drop, c.drop);
    EXPECT_EQ(r.create, c.create);
    EXPECT_EQ(r.rest, c.rest);
    EXPECT_EQ(r.version, c.version);
    // A successful parse prints nothing, not even when an "-h" stands behind the stop flag.
    EXPECT_EQ(r.output, "");
  }
}

TEST(FlagSetParse, AcceptsEveryBooleanSpelling) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    EXPECT_TRUE(parse({"-drop_db=" + std::string(t)}).drop) << t;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    // The leading "-drop_db" makes the flag true first, so a false result cannot simply be the
    // untouched default.
    EXPECT_FALSE(parse({"-drop_db", "-drop_db=" + std::string(f)}).drop) << f;
  }
}

struct FailCase {
  std::vector<std::string> args;
  std::string message;
  // Shows whether the failing argument was consumed: "-v" is gone from the rest, "---drop_db" is
  // still there.
  std::vector<std::string> rest;
};
const FailCase kFailCases[] = {
    {{"-v", "-drop_db"}, "flag provided but not defined: -v", {"-drop_db"}},
    {{"--verbose"}, "flag provided but not defined: -verbose", {}},  // reported with one dash
    {{"-drop_db="}, "invalid boolean value \"\" for -drop_db: parse error", {}},
    {{"--create_db=yes", "x"}, "invalid boolean value \"yes\" for -create_db: parse error", {"x"}},
    {{"---drop_db"}, "bad flag syntax: ---drop_db", {"---drop_db"}},
    {{"-=1"}, "bad flag syntax: -=1", {"-=1"}},
};

TEST(FlagSetParse, ReportsErrorsWithTheUsageText) {
  for (const FailCase& c : kFailCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Result r = parse(c.args);
    EXPECT_EQ(r.err.Message(), c.message);
    // The printed message is the text of the returned error, followed by a line feed and the full
    // usage.
    EXPECT_EQ(r.output, c.message + "\n" + std::string(kUsage));
    EXPECT_EQ(r.rest, c.rest);
  }
}

TEST(FlagSetParse, HelpPrintsUsageAndReturnsErrHelp) {
  // "--h=1" shows that a value attached to a help request is ignored.
  for (std::string arg : {"-h", "-help", "--help", "--h=1"}) {
    SCOPED_TRACE(arg);
    const Result r = parse({"-drop_db", arg, "-create_db"});
    EXPECT_TRUE(r.err.Is(ErrHelp));
    // Help prints the usage alone, with no error line before it. The flag ahead of the request has
    // been set, the one after it has not.
    EXPECT_EQ(r.output, kUsage);
    EXPECT_TRUE(r.drop);
    EXPECT_FALSE(r.create);
  }
}

TEST(FlagSetPrintDefaults, LayoutOfShortNamesDefaultsAndLineBreaks) {
  Capture out;
  FlagSet fs("", ErrorHandling::kContinueOnError);
  fs.SetOutput(out.file());
  (void)fs.Bool("x", false, "short");
  (void)fs.Bool("long", true, "first\nsecond");
  fs.Usage();
  // "long" comes first by name order. Its second help line gets the same indent as the first, and
  // the default follows the last line. An empty set name shortens the heading to "Usage:".
  EXPECT_EQ(out.Text(), "Usage:\n  -long\n    \tfirst\n    \tsecond (default true)\n  -x\tshort\n");
}

// A string flag takes its value after "=" or as the next argument; the parse still stops at the
// first argument that is no flag.
TEST(FlagSetString, ValueFormsDefaultAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string format;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "sql", {}},
      {{"-format=json"}, "json", {}},
      {{"--format", "json", "plan"}, "json", {"plan"}},
      {{"-format", "-dry_run"}, "-dry_run", {}},  // the next argument is the value, whatever it looks like
      {{"-format="}, "", {}},
      {{"-format=a=b", "-format", "x"}, "x", {}},  // the last one wins
      {{"plan", "-format=json"}, "sql", {"plan", "-format=json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A new set for each row, because flag values carry over from one Parse to the next.
    FlagSet fs("migrate", ErrorHandling::kContinueOnError);
    std::string* format = fs.String("format", "sql", "Print the plan as sql or json");
    EXPECT_FALSE(fs.Parse(c.args));
    EXPECT_EQ(*format, c.format);
    EXPECT_EQ(fs.Args(), c.rest);
  }

  Capture out;
  FlagSet fs("migrate", ErrorHandling::kContinueOnError);
  fs.SetOutput(out.file());
  (void)fs.String("format", "sql", "Print the plan\nas sql or json");
  (void)fs.String("name", "", "A name");
  fs.SetUsageFooter("See the manual.\n");
  // Parsing ends at the undefined -dry_run, so the "-format" behind it is not yet reported as
  // lacking a value; the second call does that.
  const Error err = fs.Parse({"-dry_run", "-format"});
  EXPECT_EQ(err.Message(), "flag provided but not defined: -dry_run");
  EXPECT_EQ(fs.Parse({"-format"}).Message(), "flag needs an argument: -format");
  // "name" has an empty default and so shows none, while "sql" is shown in quotes. The footer
  // comes after the last flag.
  const std::string usage =
      "Usage of migrate:\n"
      "  -format string\n    \tPrint the plan\n    \tas sql or json (default \"sql\")\n"
      "  -name string\n    \tA name\n"
      "See the manual.\n";
  // Both failures write to the same stream, so the two reports stand one after the other.
  EXPECT_EQ(out.Text(), "flag provided but not defined: -dry_run\n" + usage +
                            "flag needs an argument: -format\n" + usage);
}

// In exit-on-error mode a help request ends the process with 0 and a parse error with 2.
TEST(FlagSetDeathTest, ExitOnErrorStatuses) {
  // No output is set, so the messages go to stderr, which is where EXPECT_EXIT looks for its
  // pattern.
  auto run = [](std::vector<std::string> args) {
    FlagSet fs("migrate", ErrorHandling::kExitOnError);
    (void)fs.Bool("drop_db", false, "Drop the database before migrating");
    (void)fs.Bool("create_db", false, "Create the database if it doesn't exist");
    (void)fs.Parse(args);
    // Parse itself exits with 0 or 2, so 7 can only mean that it came back.
    std::exit(7);  // reached only when Parse returns
  };
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "Usage of migrate:");
  EXPECT_EXIT(run({"-v"}), testing::ExitedWithCode(2), "flag provided but not defined: -v\nUsage of migrate:");
  EXPECT_EXIT(run({"-drop_db=x"}), testing::ExitedWithCode(2), "invalid boolean value \"x\" for -drop_db");
  // "run" is no flag and ends the parse, so the undefined "-v" behind it does no harm.
  EXPECT_EXIT(run({"-drop_db", "run", "-v"}), testing::ExitedWithCode(7), "");  // Parse returned
}

}  // namespace
}  // namespace platform::flag
