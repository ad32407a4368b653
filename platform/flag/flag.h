#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace platform::flag {

// Returned by Parse in continue-on-error mode when -h, -help or --help was given.
inline constexpr Sentinel ErrHelp{"flag: help requested"};

// What Parse does after a failure: end the process (status 2, or 0 after a help request), or
// return the error to the caller.
enum class ErrorHandling { kContinueOnError, kExitOnError };

// A set of command-line flags (booleans and strings) and the arguments left after them.
class FlagSet {
 public:
  FlagSet(std::string name, ErrorHandling handling) : name_(std::move(name)), handling_(handling) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a boolean flag; the returned pointer stays valid as long as the set and holds the value.
  bool* Bool(std::string name, bool value, std::string usage);
  // Defines a string flag, given as -name=value or -name value.
  std::string* String(std::string name, std::string value, std::string usage);

  // Makes the boolean flag `name` end the flags when it is set true: what follows it is left
  // unparsed, as arguments, so that nothing after it (a bad flag, a help request) counts.
  void StopAt(std::string_view name);

  // Whether `name` (without dashes) is a flag of this set.
  bool Defined(std::string_view name) const { return flags_.find(name) != flags_.end(); }

  // Parses `args` (the arguments after the program name). Stops at the first non-flag argument,
  // a lone "-", or after a "--", which is consumed.
  Error Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // Where usage texts and parse errors go; stderr unless set.
  void SetOutput(std::FILE* out) { out_ = out; }
  std::FILE* Output() const { return out_ != nullptr ? out_ : stderr; }
  const std::string& Name() const { return name_; }

  // Writes "Usage of <name>:", then PrintDefaults() and the footer, if any.
  void Usage() const;
  void SetUsageFooter(std::string footer) { footer_ = std::move(footer); }
  // Writes every flag, sorted by name, with its help text and a non-false default.
  void PrintDefaults() const;

 private:
  struct Flag {
    std::string usage;
    bool is_string = false;
    bool value = false;
    bool stops = false;  // set true, it ends the flags
    bool default_value = false;
    std::string text;
    std::string default_text;
  };
  enum class Step { kFlag, kDone, kFailed };

  Flag& define(std::string name);
  Step parseOne(Error& err);
  Step setValue(const std::string& name, Flag& flag, std::optional<std::string> value, Error& err);
  Error fail(const std::string& message);

  std::string name_;
  ErrorHandling handling_;
  std::FILE* out_ = nullptr;
  std::string footer_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

}  // namespace platform::flag
