/*
 * Checks what Logger prints, when it prints, and what TraceRecorder keeps. Many tests build a
 * logger over a CaptureWriter with newLogger, whose clock stands a fixed time after kBegin;
 * trace() passes kBegin as the start, so the durations in the expected texts are exact. Format and
 * level decisions are driven by tables, while the location tests pin the line of a CallerScope.
 * Others use the real clock, a temporary file or the NO_COLOR variable, which is put back
 * afterwards.
 */
#include "kiln/logger/logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/log/log.h"

namespace kiln::logger {
namespace {

using platform::kMillisecond;

// Keeps the raw format beside the rendered text, so colour codes and conversions can be checked
// apart from the arguments.
struct Entry {
  std::string format;
  std::string text;
};

class CaptureWriter : public Writer {
 public:
  void Printf(std::string_view format, const platform::Args& args) override {
    entries.push_back({std::string(format), platform::Sprintf(format, args)});
  }
  std::vector<Entry> entries;
};

const Time kBegin = Time::FromUnix(1700000000, 0);

// A logger whose clock reads `elapsed` nanoseconds after kBegin.
std::shared_ptr<Interface> newLogger(const std::shared_ptr<CaptureWriter>& w, Config config, std::int64_t elapsed) {
  // Every reading is the same, so a Trace begun at kBegin measures exactly `elapsed`.
  return detail::NewWithClock(w, config, [elapsed] { return Time::FromUnixNano(kBegin.UnixNano() + elapsed); });
}

// Traces "SELECT 1" with `rows`; counts the calls of the source.
int trace(Interface& l, const platform::Error& err, std::int64_t rows = 3) {
  int calls = 0;
  l.Trace({}, kBegin, [&] {
    ++calls;
    return std::pair<std::string, std::int64_t>("SELECT 1", rows);
  }, err);
  return calls;
}

std::string fileLine(int line) { return std::string(__FILE__) + ":" + std::to_string(line); }

struct FormatCase {
  bool colorful;
  std::string_view which;
  std::string_view want;
};
// Order matters: LogModeChangesOnlyTheLevel takes index 9, the coloured trace.
const FormatCase kFormatCases[] = {
    {false, "info", "%s\n[info] "},
    {false, "warn", "%s\n[warn] "},
    {false, "error", "%s\n[error] "},
    {false, "trace", "%s\n[%.3fms] [rows:%v] %s"},
    {false, "slow", "%s %s\n[%.3fms] [rows:%v] %s"},
    {false, "failed", "%s %s\n[%.3fms] [rows:%v] %s"},
    {true, "info", "\033[32m%s\n\033[0m\033[32m[info] \033[0m"},
    {true, "warn", "\033[34;1m%s\n\033[0m\033[35m[warn] \033[0m"},
    {true, "error", "\033[35m%s\n\033[0m\033[31m[error] \033[0m"},
    {true, "trace", "\033[32m%s\n\033[0m\033[33m[%.3fms] \033[34;1m[rows:%v]\033[0m %s"},
    {true, "slow", "\033[32m%s \033[33m%s\n\033[0m\033[31;1m[%.3fms] \033[33m[rows:%v]\033[35m %s\033[0m"},
    {true, "failed", "\033[31;1m%s \033[35;1m%s\n\033[0m\033[33m[%.3fms] \033[34;1m[rows:%v]\033[0m %s"},
};

TEST(Logger, FormatTextsOfBothSets) {
  for (const FormatCase& c : kFormatCases) {
    SCOPED_TRACE(std::string(c.which) + (c.colorful ? " coloured" : " plain"));
    auto w = std::make_shared<CaptureWriter>();
    const Config config{.SlowThreshold = kMillisecond, .Colorful = c.colorful, .LogLevel = LogLevel::Info};
    // With a 1ms threshold, 2ms takes the slow branch; 0 leaves a trace to the error or the Info
    // branch.
    auto l = newLogger(w, config, c.which == "slow" ? 2 * kMillisecond : 0);
    if (c.which == "info") l->Info({}, "", {});
    if (c.which == "warn") l->Warn({}, "", {});
    if (c.which == "error") l->Error({}, "", {});
    if (c.which == "trace" || c.which == "slow") trace(*l, {});
    if (c.which == "failed") trace(*l, platform::Error::New("boom"));
    ASSERT_EQ(w->entries.size(), 1u);
    EXPECT_EQ(w->entries[0].format, c.want);
  }
}

enum class Printed { kNothing, kTrace, kSlow, kFailed };

struct TraceCase {
  std::string_view name;
  // A plain int, so that the unset level 0, which has no enumerator, can be listed.
  int level;
  std::int64_t threshold;
  std::int64_t elapsed;
  platform::Error err;
  bool ignore_not_found;
  Printed want;
};

const platform::Error kFailed = platform::Error::New("boom");
// %w keeps the sentinel in the chain, where Is finds it even though this error is not the sentinel
// itself.
const platform::Error kWrappedNotFound = platform::Errorf("lookup: %w", platform::Error(ErrRecordNotFound));

// The rows cover the precedence in Trace: level, failure, slowness, Info. At Warn, exactly 200ms
// gives nothing and 200ms + 1ns gives a slow trace. An ignored not-found error counts as success,
// so it can still be reported as slow.
const TraceCase kTraceCases[] = {
    {"unset level", 0, 0, 0, kFailed, false, Printed::kNothing},
    {"silent", 1, 0, 0, kFailed, false, Printed::kNothing},
    {"error level, failed", 2, 0, 0, kFailed, false, Printed::kFailed},
    {"error level, slow", 2, kMillisecond, 2 * kMillisecond, {}, false, Printed::kNothing},
    {"error level, ok", 2, 0, 0, {}, false, Printed::kNothing},
    {"warn level, fast", 3, 200 * kMillisecond, kMillisecond, {}, false, Printed::kNothing},
    {"warn level, exactly the threshold", 3, 200 * kMillisecond, 200 * kMillisecond, {}, false, Printed::kNothing},
    {"warn level, 1ns over", 3, 200 * kMillisecond, 200 * kMillisecond + 1, {}, false, Printed::kSlow},
    {"warn level, no threshold", 3, 0, 3600 * platform::kSecond, {}, false, Printed::kNothing},
    {"info level, ok", 4, 200 * kMillisecond, kMillisecond, {}, false, Printed::kTrace},
    {"info level, slow", 4, 200 * kMillisecond, 200 * kMillisecond + 1, {}, false, Printed::kSlow},
    {"info level, failed and slow", 4, kMillisecond, 2 * kMillisecond, kFailed, false, Printed::kFailed},
    {"not found, ignored", 4, 0, 0, ErrRecordNotFound, true, Printed::kTrace},
    {"not found, reported", 4, 0, 0, ErrRecordNotFound, false, Printed::kFailed},
    {"wrapped not found, ignored", 3, 0, 0, kWrappedNotFound, true, Printed::kNothing},
    {"wrapped not found, ignored but slow", 3, kMillisecond, 2 * kMillisecond, kWrappedNotFound, true, Printed::kSlow},
};

TEST(Logger, TraceDecision) {
  for (const TraceCase& c : kTraceCases) {
    SCOPED_TRACE(c.name);
    auto w = std::make_shared<CaptureWriter>();
    const Config config{.SlowThreshold = c.threshold, .IgnoreRecordNotFoundError = c.ignore_not_found,
                        .LogLevel = static_cast<LogLevel>(c.level)};
    const int calls = trace(*newLogger(w, config, c.elapsed), c.err);
    EXPECT_EQ(calls, c.want == Printed::kNothing ? 0 : 1);  // the source is read only to print
    ASSERT_EQ(w->entries.size(), c.want == Printed::kNothing ? 0u : 1u);
    if (c.want == Printed::kNothing) continue;
    const std::string& text = w->entries[0].text;
    // A slow trace is known by its note and a failed one by its error text; a kTrace entry must
    // have neither.
    EXPECT_EQ(text.find("SLOW SQL") != std::string::npos, c.want == Printed::kSlow) << text;
    EXPECT_EQ(text.find("record not found") != std::string::npos || text.find("boom") != std::string::npos,
              c.want == Printed::kFailed)
        << text;
  }
}

TEST(Logger, PlainTraceLayouts) {
  auto w = std::make_shared<CaptureWriter>();
  const Config config{.SlowThreshold = 200 * kMillisecond, .LogLevel = LogLevel::Info};
  // Names the line of the CallerScope, which must stay directly below for the expected locations
  // to match.
  const int line = __LINE__ + 1;
  CallerScope scope;
  // 1500000 ns / 1e6 gives 1.500ms, and -1 rows a dash. The percent sign in the error survives
  // because the error is an argument, not part of the format.
  trace(*newLogger(w, config, 1500000), platform::Errorf("bad %s", "100% wrong"), -1);
  // 250ms passes the 200ms threshold, and 0 rows prints as 0, not as a dash.
  trace(*newLogger(w, config, 250 * kMillisecond), {}, 0);
  // 12345 ns is 0.012345 ms, which %.3f rounds to 0.012.
  trace(*newLogger(w, config, 12345), {}, 7);
  // An error may quote a stored value: it stays on its line, its controls escaped.
  trace(*newLogger(w, config, 1000), platform::Error::New("bad \"\x1b]0;x\x07\n2027/01/04 ok\""), -1);
  ASSERT_EQ(w->entries.size(), 4u);
  // The newline inside the error becomes a backslash and an n, so the date after it cannot start a
  // line that looks like an entry of its own. Quotes are left as they are.
  EXPECT_EQ(w->entries[3].text, fileLine(line) + " bad \"\\x1b]0;x\\x07\\n2027/01/04 ok\"\n[0.001ms] [rows:-] SELECT 1");
  EXPECT_EQ(w->entries[0].text, fileLine(line) + " bad 100% wrong\n[1.500ms] [rows:-] SELECT 1");
  EXPECT_EQ(w->entries[1].text, fileLine(line) + " SLOW SQL >= 200ms\n[250.000ms] [rows:0] SELECT 1");
  EXPECT_EQ(w->entries[2].text, fileLine(line) + "\n[0.012ms] [rows:7] SELECT 1");
}

TEST(Logger, CallerLocationIsTakenAfterTheSource) {
  auto w = std::make_shared<CaptureWriter>();
  auto l = newLogger(w, Config{.LogLevel = LogLevel::Info}, 0);
  // Declared out here so that the scope set inside the source is still alive when Trace asks for
  // the location.
  std::optional<CallerScope> scope;
  int line = 0;
  l->Trace({}, kBegin, [&] {
    // The scope must stay on the next line, or `line` names the wrong one.
    line = __LINE__ + 1;
    scope.emplace(std::source_location::current());
    return std::pair<std::string, std::int64_t>("SELECT 1", 1);
  }, {});
  ASSERT_EQ(w->entries.size(), 1u);
  EXPECT_EQ(w->entries[0].text, fileLine(line) + "\n[0.000ms] [rows:1] SELECT 1");
}

// One call of each kind is made per level, so the count shows how many pass: at 3, Warn and Error
// but not Info, hence 2.
TEST(Logger, MessagesByLevel) {
  const struct {
    int level;
    std::size_t want_entries;  // of one Info, one Warn and one Error
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    auto w = std::make_shared<CaptureWriter>();
    auto l = newLogger(w, Config{.LogLevel = static_cast<LogLevel>(c.level)}, 0);
    l->Info({}, "i", {});
    l->Warn({}, "w", {});
    l->Error({}, "e", {});
    EXPECT_EQ(w->entries.size(), c.want_entries);
  }
}

TEST(Logger, MessageIsAFormatForDataOnly) {
  auto w = std::make_shared<CaptureWriter>();
  auto l = newLogger(w, Config{.LogLevel = LogLevel::Warn}, 0);
  // The message's own %v is expanded, but the conversions inside the error are not, since it
  // arrives as data.
  l->Error({}, "failed to initialize database, got error %v", {platform::Error::New("50% %s %d")});
  l->Warn({}, "%d tables", {3});
  ASSERT_EQ(w->entries.size(), 2u);
  // The text starts with the newline because no CallerScope is active and the location is empty.
  EXPECT_EQ(w->entries[0].text, "\n[error] failed to initialize database, got error 50% %s %d");
  EXPECT_EQ(w->entries[1].text, "\n[warn] 3 tables");
}

TEST(Logger, LogModeChangesOnlyTheLevel) {
  auto w = std::make_shared<CaptureWriter>();
  auto quiet = newLogger(w, Config{.Colorful = true, .LogLevel = LogLevel::Silent}, 0);
  auto loud = quiet->LogMode(LogLevel::Info);
  // Traced after LogMode has run, so a level changed in place would show up as a second entry.
  trace(*quiet, {});
  trace(*loud, {});
  ASSERT_EQ(w->entries.size(), 1u);
  EXPECT_EQ(w->entries[0].format, kFormatCases[9].want);  // still coloured
}

TEST(Logger, ParamsFilter) {
  for (bool parameterized : {false, true}) {
    auto l = New(std::make_shared<CaptureWriter>(), Config{.ParameterizedQueries = parameterized});
    // New returns an Interface, so the optional capability has to be reached through a cast.
    const auto* filter = dynamic_cast<const ParamsFilterer*>(l.get());
    ASSERT_NE(filter, nullptr);
    const auto [sql, params] = filter->ParamsFilter({}, "SELECT $1", {1});
    EXPECT_EQ(sql, "SELECT $1");
    EXPECT_EQ(params, parameterized ? Values{} : Values{1});
  }
}

TEST(Logger, WritesThroughALineLogger) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // Flags 0 leave out date and time, so the output starts right with the prefix.
  auto line_logger = std::make_shared<platform::log::Logger>(out, "\r\n", 0);
  auto l = New(NewLogWriter(line_logger), Config{.LogLevel = LogLevel::Info});
  trace(*l, {}, 2);
  // A stream that was just written must be repositioned before it is read.
  std::rewind(out);
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buf, n).substr(0, 3), "\r\n\n");
  // New uses the real clock, so the duration is left out of the comparison. The final newline is
  // not in the trace format; the line logger adds it.
  EXPECT_NE(std::string(buf, n).find("] [rows:2] SELECT 1\n"), std::string::npos);
}

// NO_COLOR turns the colours off when it is set and not empty, whatever its value says.
TEST(Logger, ColorAllowedUnlessNoColorIsSetAndNotEmpty) {
  const char* before = std::getenv("NO_COLOR");
  // Copied, since setenv may invalidate the pointer getenv returned.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    bool allowed;
  };
  const Case cases[] = {{std::nullopt, true}, {"", true}, {"1", false}, {"0", false}, {"false", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value) {
      setenv("NO_COLOR", c.value->c_str(), 1);
    } else {
      unsetenv("NO_COLOR");
    }
    EXPECT_EQ(ColorAllowed(), c.allowed);
  }
  // EXPECT does not return on failure, so this restore is reached and later tests see the original
  // environment.
  if (saved) {
    setenv("NO_COLOR", saved->c_str(), 1);
  } else {
    unsetenv("NO_COLOR");
  }
}

TEST(TraceRecorder, RecordsAndPassesMessagesOn) {
  auto w = std::make_shared<CaptureWriter>();
  // Differs from kBegin, so the later check shows that Trace replaced BeginAt.
  const Time begin = Time::FromUnix(1700000123, 0);
  auto r = NewRecorder(begin);
  EXPECT_EQ(r->BeginAt, begin);
  EXPECT_EQ(r->Interface, Recorder()->Interface);
  // Only this recorder's pointer changes; Recorder() keeps its own wrapped logger.
  r->Interface = newLogger(w, Config{.LogLevel = LogLevel::Info}, 0);
  EXPECT_EQ(trace(*r, kFailed, 4), 1);
  r->Warn({}, "w", {});
  EXPECT_EQ(r->BeginAt, kBegin);
  EXPECT_EQ(r->SQL, "SELECT 1");
  EXPECT_EQ(r->RowsAffected, 4);
  EXPECT_TRUE(r->Err.SameAs(kFailed));
  ASSERT_EQ(w->entries.size(), 1u);  // the warning only, no trace
  EXPECT_EQ(w->entries[0].text, "\n[warn] w");
  EXPECT_EQ(Recorder()->SQL, "");  // the module-wide recorder is untouched
}

}  // namespace
}  // namespace kiln::logger
