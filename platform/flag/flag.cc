/*
 * Turns a list of arguments into the values of a set of named flags, eating the list from the
 * front. Parse loops over parseOne, which takes one flag, splits off an "=value" and passes both
 * to setValue; the loop goes on for as long as the step is kFlag. Syntax and value errors go
 * through fail, which prints the message and the usage text before Parse returns or exits. Flags
 * must be defined before Parse runs, as a name absent from the map is an error.
 */
#include "platform/flag/flag.h"

#include <cstdlib>
#include "platform/fmt.h"

namespace platform::flag {
namespace {

// The boolean spellings a flag value may take.
std::optional<bool> parseBool(std::string_view text) {
  // Exact match only: "yes", "tRUE" and the empty text of "-x=" all give nullopt.
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

}  // namespace

FlagSet::Flag& FlagSet::define(std::string name) {
  // The null entry is filled right below, so no flag in the map stays null. A duplicate name
  // aborts in both error handling modes.
  auto [it, inserted] = flags_.try_emplace(std::move(name), nullptr);
  if (!inserted) {
    std::fprintf(Output(), "%s flag redefined: %s\n", name_.c_str(), it->first.c_str());
    std::abort();
  }
  it->second = std::make_unique<Flag>();
  return *it->second;
}

bool* FlagSet::Bool(std::string name, bool value, std::string usage) {
  Flag& flag = define(std::move(name));
  flag.usage = std::move(usage);
  // The default is kept apart because parsing overwrites the value, and usage text printed halfway
  // through a parse must still show the default.
  flag.value = flag.default_value = value;
  return &flag.value;
}

std::string* FlagSet::String(std::string name, std::string value, std::string usage) {
  Flag& flag = define(std::move(name));
  flag.usage = std::move(usage);
  flag.is_string = true;
  flag.text = flag.default_text = std::move(value);
  return &flag.text;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  // Only the arguments are replaced: a second Parse starts from the flag values the first one
  // left.
  args_ = args;
  for (;;) {
    Error err;
    const Step step = parseOne(err);
    if (step == Step::kFlag) continue;
    if (step == Step::kDone) return Error();
    if (handling_ == ErrorHandling::kContinueOnError) return err;
    std::fflush(Output());
    std::exit(err.Is(ErrHelp) ? 0 : 2);
  }
}

void FlagSet::StopAt(std::string_view name) {
  // An unknown name or a string flag is ignored, so this has to come after the Bool() call that
  // defines the flag.
  if (const auto it = flags_.find(name); it != flags_.end() && !it->second->is_string) it->second->stops = true;
}

// Consumes one flag from the front of args_, or reports why parsing ends there.
FlagSet::Step FlagSet::parseOne(Error& err) {
  if (args_.empty()) return Step::kDone;
  const std::string arg = args_.front();
  if (arg.size() < 2 || arg[0] != '-') return Step::kDone;
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      args_.erase(args_.begin());
      return Step::kDone;
    }
  }
  std::string name = arg.substr(dashes);
  // Tested before the erase below, so a malformed argument such as "---x" stays in Args(), while
  // an undefined flag is removed.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = fail(Sprintf("bad flag syntax: %s", arg));
    return Step::kFailed;
  }
  args_.erase(args_.begin());
  std::optional<std::string> value;
  // The first "=" splits: "-format=a=b" sets format to "a=b". "-format=" gives an empty value,
  // which differs from no value at all.
  if (const std::size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when the set defines no such flag itself, so a program may give "h" a meaning
    // of its own.
    if (name == "help" || name == "h") {
      Usage();
      err = ErrHelp;
    } else {
      err = fail(Sprintf("flag provided but not defined: -%s", name));
    }
    return Step::kFailed;
  }
  return setValue(name, *it->second, std::move(value), err);
}

// Sets `flag` from its "=value", the next argument (a string flag) or its presence (a boolean).
FlagSet::Step FlagSet::setValue(const std::string& name, Flag& flag, std::optional<std::string> value,
                                Error& err) {
  if (flag.is_string) {
    if (!value) {
      if (args_.empty()) {
        err = fail(Sprintf("flag needs an argument: -%s", name));
        return Step::kFailed;
      }
      value = args_.front();
      args_.erase(args_.begin());
    }
    flag.text = std::move(*value);
    return Step::kFlag;
  }
  const std::optional<bool> parsed = value ? parseBool(*value) : std::optional<bool>(true);
  // Text that is no boolean leaves the flag false, even if an earlier argument had set it.
  flag.value = parsed.value_or(false);
  if (!parsed) {
    err = fail(Sprintf("invalid boolean value %q for -%s: parse error", *value, name));
    return Step::kFailed;
  }
  return flag.stops && flag.value ? Step::kDone : Step::kFlag;
}

// Reports `message` and the usage text on the output; returns it as an error.
Error FlagSet::fail(const std::string& message) {
  std::fprintf(Output(), "%s\n", message.c_str());
  Usage();
  return Error::New(message);
}

void FlagSet::Usage() const {
  if (name_.empty()) {
    std::fputs("Usage:\n", Output());
  } else {
    std::fprintf(Output(), "Usage of %s:\n", name_.c_str());
  }
  PrintDefaults();
  std::fputs(footer_.c_str(), Output());
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : flags_) {
    // "  -x" has four characters and keeps its help on the line. The type word is added before the
    // length is tested, so a one-letter string flag gets the line break.
    std::string line = "  -" + name;
    if (flag->is_string) line += " string";
    // A one-letter boolean flag keeps its help text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag->usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (flag->default_value) line += " (default true)";
    if (!flag->default_text.empty()) line += Sprintf(" (default %q)", flag->default_text);
    line += '\n';
    std::fputs(line.c_str(), Output());
  }
}

}  // namespace platform::flag
