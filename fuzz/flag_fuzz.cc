// The command line: the input's NUL-separated pieces are the arguments after the program name,
// parsed by the command's two flags in continue-on-error mode.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/pieces.h"
#include "platform/flag/flag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  const std::vector<std::string> args = fuzz::Pieces(fuzz::Text(data, size), '\0');
  platform::flag::FlagSet flags("migrate", platform::flag::ErrorHandling::kContinueOnError);
  flags.SetOutput(sink);
  (void)flags.Bool("drop_db", false, "Drop the database before migrating");
  (void)flags.Bool("create_db", false, "Create the database if it doesn't exist");
  const platform::Error err = flags.Parse(args);
  fuzz::Check(flags.Parsed());
  // What is left is always a tail of the arguments.
  if (!err) {
    fuzz::Check(flags.Args().size() <= args.size());
    fuzz::Check(std::equal(flags.Args().begin(), flags.Args().end(), args.end() - flags.Args().size()));
  }
  return 0;
}
