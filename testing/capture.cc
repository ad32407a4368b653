/*
 * Turns logger output into data that tests can compare. A logger built by CaptureLogger prints
 * into the writer the test still shares, so the test reads the entries after running its
 * statements, while WithLogger passes such a logger to Open.
 */
#include "testing/capture.h"

namespace kiln::testing {

void CaptureWriter::Printf(std::string_view format, const platform::Args& args) {
  entries.push_back(platform::Sprintf(format, args));
}

void TraceCapture::Printf(std::string_view format, const platform::Args& args) {
  // Expects the statement as the last argument and the row count just before it; with fewer than
  // two, the entry stays a message.
  if (format.find("[rows:") != std::string_view::npos && args.size() >= 2) {
    traced.push_back({args.back().DefaultText(), args[args.size() - 2].DefaultText()});
  } else {
    messages.push_back(platform::Sprintf(format, args));
  }
}

std::vector<std::string> TraceCapture::Statements() const {
  std::vector<std::string> out;
  for (const Traced& t : traced) out.push_back(t.sql);
  return out;
}

int CountContaining(const std::vector<std::string>& entries, std::string_view text) {
  int n = 0;
  for (const std::string& e : entries) n += e.find(text) != std::string::npos;
  return n;
}

std::shared_ptr<logger::Interface> CaptureLogger(const std::shared_ptr<CaptureWriter>& writer, logger::LogLevel level) {
  logger::Config config;
  config.LogLevel = level;
  return logger::New(writer, config);
}

std::vector<std::shared_ptr<Option>> WithLogger(std::shared_ptr<logger::Interface> log) {
  auto config = std::make_shared<Config>();
  config->Logger = std::move(log);
  return {config};
}

}  // namespace kiln::testing
