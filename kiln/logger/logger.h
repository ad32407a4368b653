#pragma once

// The trace logger of the mapping layer: leveled messages, and one trace per executed statement
// with its duration, row count and the statement text with its values written in.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kiln/clause/value.h"
#include "kiln/logger/caller.h"
#include "platform/context.h"
#include "platform/errors.h"
#include "platform/fmt.h"
#include "platform/time.h"

namespace platform::log {
class Logger;
}

namespace kiln::logger {

using platform::Context;
using platform::Error;
using platform::Time;

// The error of a query that found no record; the core's ErrRecordNotFound is this same object.
inline constexpr platform::Sentinel ErrRecordNotFound{"record not found"};

// How much is printed. 0 (unset) prints nothing, like Silent.
enum class LogLevel : int { Silent = 1, Error = 2, Warn = 3, Info = 4 };

struct Config {
  std::int64_t SlowThreshold = 0;  // nanoseconds; strictly longer is slow; 0 disables the check
  bool Colorful = false;
  bool IgnoreRecordNotFoundError = false;
  bool ParameterizedQueries = false;
  kiln::logger::LogLevel LogLevel{};
};

// Emits one log entry per call; `format` is in printf notation.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Printf(std::string_view format, const platform::Args& args) = 0;
};

// A writer whose every Printf is one entry of `logger`.
std::shared_ptr<Writer> NewLogWriter(std::shared_ptr<platform::log::Logger> logger);

// Gives the statement text and the rows affected (-1: unknown); called only when needed.
using TraceSource = std::function<std::pair<std::string, std::int64_t>()>;

// What the rest of the layer sees of a logger. Messages are printf formats taking `data`.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual std::shared_ptr<Interface> LogMode(LogLevel level) = 0;
  virtual void Info(const Context& ctx, std::string_view message, const platform::Args& data) = 0;
  virtual void Warn(const Context& ctx, std::string_view message, const platform::Args& data) = 0;
  virtual void Error(const Context& ctx, std::string_view message, const platform::Args& data) = 0;
  virtual void Trace(const Context& ctx, Time begin, const TraceSource& source, const platform::Error& err) = 0;
};

// Optional capability of a logger (found with dynamic_cast): what of a statement the trace shows.
class ParamsFilterer {
 public:
  virtual ~ParamsFilterer() = default;
  virtual std::pair<std::string, kiln::Values> ParamsFilter(const Context& ctx, std::string_view sql,
                                                            const kiln::Values& params) const = 0;
};

// False when the environment variable NO_COLOR is set and not empty: then no trace is coloured.
bool ColorAllowed();

// A logger printing through `writer`, with the coloured formats when config.Colorful is set.
std::shared_ptr<Interface> New(std::shared_ptr<Writer> writer, Config config);

// Standard output, prefix "\r\n", date and time; 200ms slow threshold, level Warn, coloured
// unless ColorAllowed() says no.
const std::shared_ptr<Interface>& Default();
// Writes nothing; every configuration field zero.
const std::shared_ptr<Interface>& Discard();

// A logger that records the trace of one statement instead of printing it; messages go to the
// wrapped logger.
class TraceRecorder final : public Interface {
 public:
  std::shared_ptr<kiln::logger::Interface> Interface;
  Time BeginAt;
  std::string SQL;
  std::int64_t RowsAffected = 0;
  platform::Error Err;

  std::shared_ptr<kiln::logger::Interface> LogMode(LogLevel level) override;
  void Info(const Context& ctx, std::string_view message, const platform::Args& data) override;
  void Warn(const Context& ctx, std::string_view message, const platform::Args& data) override;
  void Error(const Context& ctx, std::string_view message, const platform::Args& data) override;
  void Trace(const Context& ctx, Time begin, const TraceSource& source, const platform::Error& err) override;
};

// The module-wide recorder: wraps Default(), BeginAt is the process start time.
const std::shared_ptr<TraceRecorder>& Recorder();
// A fresh copy of Recorder() with `begin` as BeginAt and nothing recorded.
std::shared_ptr<TraceRecorder> NewRecorder(Time begin);

// `sql` with each value's text written in place of its placeholder: "$n" when
// `numbered_pattern` (e.g. "\$(\d+)") is given, else each "?" in order. Texts are quoted with
// `escaper`, an escaper inside them doubled.
std::string ExplainSQL(std::string_view sql, std::string_view numbered_pattern, std::string_view escaper,
                       const kiln::Values& values);

namespace detail {
// New with the clock that Trace reads; for tests.
std::shared_ptr<Interface> NewWithClock(std::shared_ptr<Writer> writer, Config config, std::function<Time()> now);
}  // namespace detail

}  // namespace kiln::logger
