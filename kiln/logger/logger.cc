/*
 * Prints leveled messages and statement traces through a Writer, or captures a single trace in
 * memory. Logger picks its plain or coloured formats once, at construction; an entry must then
 * pass a level check, and its first argument is the caller's location. Trace also measures the
 * elapsed time, and asks its source for the statement only after deciding to print. TraceRecorder
 * keeps that data in its own fields and hands messages to the logger it wraps. The shared
 * instances are function-local statics, forced into being during static initialization.
 */
#include "kiln/logger/logger.h"

#include <cstdlib>

#include "platform/fmt.h"
#include "platform/log/log.h"

namespace kiln::logger {

namespace {

// The first three are heads to which the message is appended. The trace formats take the location,
// a note (trace_warn and trace_err only), milliseconds, rows and the statement, in that order.
struct Formats {
  std::string_view info, warn, err, trace, trace_warn, trace_err;
};

constexpr Formats kPlain{
    "%s\n[info] ",
    "%s\n[warn] ",
    "%s\n[error] ",
    "%s\n[%.3fms] [rows:%v] %s",
    "%s %s\n[%.3fms] [rows:%v] %s",
    "%s %s\n[%.3fms] [rows:%v] %s",
};

// Conversions come in the same order as in kPlain, so one argument list serves both sets.
constexpr Formats kColored{
    "\033[32m%s\n\033[0m\033[32m[info] \033[0m",
    "\033[34;1m%s\n\033[0m\033[35m[warn] \033[0m",
    "\033[35m%s\n\033[0m\033[31m[error] \033[0m",
    "\033[32m%s\n\033[0m\033[33m[%.3fms] \033[34;1m[rows:%v]\033[0m %s",
    "\033[32m%s \033[33m%s\n\033[0m\033[31;1m[%.3fms] \033[33m[rows:%v]\033[35m %s\033[0m",
    "\033[31;1m%s \033[35;1m%s\n\033[0m\033[33m[%.3fms] \033[34;1m[rows:%v]\033[0m %s",
};

class LogWriter final : public Writer {
 public:
  explicit LogWriter(std::shared_ptr<platform::log::Logger> logger) : logger_(std::move(logger)) {}
  void Printf(std::string_view format, const platform::Args& args) override {
    if (logger_) logger_->Printf(format, args);
  }

 private:
  std::shared_ptr<platform::log::Logger> logger_;
};

// Unknown rows print as a dash while 0 stays 0; the formats use %v because the argument may be
// text or a number.
platform::Arg rowsArg(std::int64_t rows) { return rows == -1 ? platform::Arg("-") : platform::Arg(rows); }

// The `logger` record: a writer, its configuration and the format set chosen at construction.
class Logger final : public Interface, public ParamsFilterer {
 public:
  Logger(std::shared_ptr<Writer> writer, Config config, std::function<Time()> now)
      : writer_(std::move(writer)),
        config_(config),
        formats_(config.Colorful ? kColored : kPlain),
        now_(std::move(now)) {}

  // The new logger shares the writer and the clock with this one, whose own level stays as it was.
  std::shared_ptr<Interface> LogMode(LogLevel level) override {
    Config config = config_;
    config.LogLevel = level;
    return std::make_shared<Logger>(writer_, config, now_);
  }
  void Info(const Context&, std::string_view message, const platform::Args& data) override {
    printMessage(LogLevel::Info, formats_.info, message, data);
  }
  void Warn(const Context&, std::string_view message, const platform::Args& data) override {
    printMessage(LogLevel::Warn, formats_.warn, message, data);
  }
  void Error(const Context&, std::string_view message, const platform::Args& data) override {
    printMessage(LogLevel::Error, formats_.err, message, data);
  }
  void Trace(const Context& ctx, Time begin, const TraceSource& source, const platform::Error& err) override;

  std::pair<std::string, kiln::Values> ParamsFilter(const Context&, std::string_view sql,
                                                    const kiln::Values& params) const override {
    if (config_.ParameterizedQueries) return {std::string(sql), {}};
    return {std::string(sql), params};
  }

 private:
  void printMessage(LogLevel least, std::string_view head, std::string_view message, const platform::Args& data) {
    // Levels grow with verbosity: at Warn (3), Warn and Error (2) pass but Info (4) does not, and
    // an unset 0 stops all three.
    if (config_.LogLevel < least || !writer_) return;
    platform::Args args{platform::Arg(FileWithLineNum())};
    args.insert(args.end(), data.begin(), data.end());
    // The message becomes part of the format, so its conversions consume `data` after the head's
    // %s has taken the location.
    writer_->Printf(std::string(head).append(message), args);
  }

  std::shared_ptr<Writer> writer_;
  Config config_;
  Formats formats_;
  std::function<Time()> now_;
};

void Logger::Trace(const Context&, Time begin, const TraceSource& source, const platform::Error& err) {
  if (config_.LogLevel <= LogLevel::Silent || !writer_) return;
  // Read before source() runs, so the time spent building the statement text is not counted.
  const std::int64_t elapsed = now_().UnixNano() - begin.UnixNano();
  const double millis = static_cast<double>(elapsed) / 1e6;
  // A failure needs no level check, since Error is the lowest level left after the return above,
  // and it outranks slowness. An ignored not-found error falls through to the slow and Info
  // branches.
  if (err && !(config_.IgnoreRecordNotFoundError && err.Is(ErrRecordNotFound))) {
    // Called ahead of FileWithLineNum(), because the source may change which caller location is in
    // force.
    const auto [sql, rows] = source();
    const std::string error = platform::EscapeControls(err.Message());  // it may quote a stored value
    writer_->Printf(formats_.trace_err, {FileWithLineNum(), error, millis, rowsArg(rows), sql});
  } else if (config_.SlowThreshold != 0 && elapsed > config_.SlowThreshold && config_.LogLevel >= LogLevel::Warn) {
    // Only a time strictly above the threshold gets here: with 200ms, 200000000 ns is not slow and
    // 200000001 ns is.
    const auto [sql, rows] = source();
    const std::string note = platform::Sprintf("SLOW SQL >= %v", platform::FormatDuration(config_.SlowThreshold));
    writer_->Printf(formats_.trace_warn, {FileWithLineNum(), note, millis, rowsArg(rows), sql});
  } else if (config_.LogLevel == LogLevel::Info) {
    const auto [sql, rows] = source();
    writer_->Printf(formats_.trace, {FileWithLineNum(), millis, rowsArg(rows), sql});
  }
}

// Fixed by whichever call comes first; kBuiltAtStart makes one during static initialization.
const Time& processStart() {
  static const Time start = Time::Now();
  return start;
}

// The module-wide loggers exist before the run starts.
[[maybe_unused]] const bool kBuiltAtStart = (processStart(), Default(), Discard(), Recorder(), true);

}  // namespace

std::shared_ptr<Writer> NewLogWriter(std::shared_ptr<platform::log::Logger> logger) {
  return std::make_shared<LogWriter>(std::move(logger));
}

bool ColorAllowed() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

std::shared_ptr<Interface> New(std::shared_ptr<Writer> writer, Config config) {
  return std::make_shared<Logger>(std::move(writer), config, &Time::Now);
}

namespace detail {
std::shared_ptr<Interface> NewWithClock(std::shared_ptr<Writer> writer, Config config, std::function<Time()> now) {
  return std::make_shared<Logger>(std::move(writer), config, std::move(now));
}
}  // namespace detail

const std::shared_ptr<Interface>& Default() {
  // Built once, so NO_COLOR is read at that moment and later changes to it have no effect here.
  static const std::shared_ptr<Interface> logger = New(
      NewLogWriter(std::make_shared<platform::log::Logger>(stdout, "\r\n", platform::log::kStdFlags)),
      Config{.SlowThreshold = 200 * platform::kMillisecond, .Colorful = ColorAllowed(), .LogLevel = LogLevel::Warn});
  return logger;
}

const std::shared_ptr<Interface>& Discard() {
  static const std::shared_ptr<Interface> logger =
      New(NewLogWriter(std::make_shared<platform::log::Logger>(nullptr, "", platform::log::kStdFlags)), Config{});
  return logger;
}

std::shared_ptr<kiln::logger::Interface> TraceRecorder::LogMode(LogLevel level) {
  // Copies what was recorded so far; a later Trace on either recorder leaves the other alone.
  auto copy = std::make_shared<TraceRecorder>(*this);
  if (Interface) copy->Interface = Interface->LogMode(level);
  return copy;
}

void TraceRecorder::Info(const Context& ctx, std::string_view message, const platform::Args& data) {
  if (Interface) Interface->Info(ctx, message, data);
}

void TraceRecorder::Warn(const Context& ctx, std::string_view message, const platform::Args& data) {
  if (Interface) Interface->Warn(ctx, message, data);
}

void TraceRecorder::Error(const Context& ctx, std::string_view message, const platform::Args& data) {
  if (Interface) Interface->Error(ctx, message, data);
}

// Overwrites the previous trace and passes nothing to the wrapped logger. With an empty source,
// SQL and RowsAffected keep their earlier values.
void TraceRecorder::Trace(const Context&, Time begin, const TraceSource& source, const platform::Error& err) {
  BeginAt = begin;
  if (source) std::tie(SQL, RowsAffected) = source();
  Err = err;
}

const std::shared_ptr<TraceRecorder>& Recorder() {
  static const std::shared_ptr<TraceRecorder> recorder = [] {
    auto r = std::make_shared<TraceRecorder>();
    r->Interface = Default();
    r->BeginAt = processStart();
    return r;
  }();
  return recorder;
}

std::shared_ptr<TraceRecorder> NewRecorder(Time begin) {
  auto r = std::make_shared<TraceRecorder>();
  // Takes whatever logger the shared recorder wraps now, so replacing that pointer affects
  // recorders made later, not earlier ones.
  r->Interface = Recorder()->Interface;
  r->BeginAt = begin;
  return r;
}

}  // namespace kiln::logger
