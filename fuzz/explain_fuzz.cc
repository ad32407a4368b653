// Statement texts with their values written in: numbered ("$n") and positional ("?") marks,
// with text values that may themselves hold marks, quotes and escapers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/pieces.h"
#include "kiln/logger/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> pieces = fuzz::Pieces(fuzz::Text(data, size), '\n', 10);
  const std::string& sql = pieces.front();
  kiln::Values values;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (pieces[i] == "null") {
      values.emplace_back();
    } else if (!pieces[i].empty() && pieces[i].front() == '#') {
      values.emplace_back(static_cast<std::int64_t>(pieces[i].size()));
    } else {
      values.emplace_back(pieces[i]);
    }
  }
  for (const char* escaper : {"'", "\"", ""}) {
    (void)kiln::logger::ExplainSQL(sql, R"(\$(\d+))", escaper, values);
    const std::string in_order = kiln::logger::ExplainSQL(sql, "", escaper, values);
    if (values.empty()) fuzz::Check(in_order == sql);
  }
  return 0;
}
