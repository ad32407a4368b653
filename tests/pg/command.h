// Runs a built command as a subprocess and collects what it printed, for the end-to-end tests.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tests::pg {

// The exit status and both output streams of one finished run.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `bin` with `args`, the environment `env` only (plus PATH), and no standard input; the status
// is 128 plus the signal number when the process was killed.
Outcome runCommand(const std::string& bin, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env);

}  // namespace tests::pg
