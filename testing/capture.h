#pragma once

// Loggers for tests that keep what they print: every entry, or the traced statements apart from
// the other messages.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/kiln.h"
#include "kiln/logger/logger.h"
#include "platform/fmt.h"

namespace kiln::testing {

// Keeps every printed entry.
class CaptureWriter : public logger::Writer {
 public:
  void Printf(std::string_view format, const platform::Args& args) override;
  std::vector<std::string> entries;
};

// One traced statement: its text (values written in) and its row count as the trace prints them.
struct Traced {
  std::string sql;
  std::string rows;
};

// Keeps every trace apart from the other entries, whose text it keeps too.
class TraceCapture final : public logger::Writer {
 public:
  void Printf(std::string_view format, const platform::Args& args) override;
  // The traced statement texts in order.
  std::vector<std::string> Statements() const;
  std::vector<Traced> traced;
  std::vector<std::string> messages;
};

// How many of `entries` contain `text`.
int CountContaining(const std::vector<std::string>& entries, std::string_view text);

// A plain (uncoloured) logger at `level` printing into `writer`.
std::shared_ptr<logger::Interface> CaptureLogger(const std::shared_ptr<CaptureWriter>& writer,
                                                 logger::LogLevel level = logger::LogLevel::Info);

// Options for Open that set only the logger.
std::vector<std::shared_ptr<Option>> WithLogger(std::shared_ptr<logger::Interface> log);

}  // namespace kiln::testing
