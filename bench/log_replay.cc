// log_replay: turns the statement log of one database into a file psql can run. Reads the
// server log on standard input, written with log_line_prefix '@@%d@@ ' and log_statement = 'all',
// and writes every statement logged for DATABASE to standard output, one per line, each ended
// by ";".
//
//   log_replay DATABASE < server.log > replay.sql
//
// Simple-protocol statements arrive as "LOG:  statement: TEXT". Extended-protocol ones arrive as
// "LOG:  execute NAME: TEXT" followed by "DETAIL:  parameters: $1 = 'a', $2 = NULL"; their values
// are written in place of the "$n" marks outside literals and quoted names. A message may span
// several lines: a line without the prefix continues the one before. The deallocations of the
// client's cached statements that follow a COMMIT or ROLLBACK in one text are left out. The number
// of statements and of errors logged for the database go to standard error.

#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Message {
  std::string kind;  // "LOG", "DETAIL", "ERROR", ...
  std::string text;
};

// The values of a "$1 = 'a', $2 = NULL" list, by number; literals keep their quotes.
std::map<int, std::string> parseParameters(std::string_view text) {
  std::map<int, std::string> params;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
    if (i >= text.size() || text[i] != '$') break;
    ++i;
    int number = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') number = number * 10 + (text[i++] - '0');
    if (text.substr(i, 3) != " = ") break;
    i += 3;
    size_t start = i;
    if (i < text.size() && text[i] == '\'') {
      ++i;
      while (i < text.size()) {
        if (text[i] == '\'') {
          if (i + 1 < text.size() && text[i + 1] == '\'') {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
    } else {
      while (i < text.size() && text[i] != ',') ++i;
    }
    params[number] = std::string(text.substr(start, i - start));
  }
  return params;
}

// `sql` with each "$n" outside quotes replaced by its value.
std::string substitute(std::string_view sql, const std::map<int, std::string>& params) {
  std::string out;
  out.reserve(sql.size() + 64);
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote != 0) {
      out += c;
      if (c == quote) quote = 0;  // a doubled quote closes and reopens: same result
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out += c;
      continue;
    }
    if (c == '$' && i + 1 < sql.size() && sql[i + 1] >= '1' && sql[i + 1] <= '9') {
      size_t j = i + 1;
      int number = 0;
      while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') number = number * 10 + (sql[j++] - '0');
      auto found = params.find(number);
      if (found != params.end()) {
        out += found->second;
        i = j - 1;
        continue;
      }
    }
    out += c;
  }
  return out;
}

void emit(std::string sql, int& count) {
  while (!sql.empty() && (sql.back() == '\n' || sql.back() == ' ' || sql.back() == '\t')) sql.pop_back();
  if (sql.empty()) return;
  std::fwrite(sql.data(), 1, sql.size(), stdout);
  std::fputs(sql.back() == ';' ? "\n" : ";\n", stdout);
  ++count;
}

// The text without the "; DEALLOCATE name" parts a transaction's end carries for the client's
// statement cache: a client without prepared statements has nothing to deallocate.
std::string withoutDeallocations(std::string text) {
  const std::string mark = "; DEALLOCATE \"";
  const size_t at = text.find(mark);
  if (at != std::string::npos) text.erase(at);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATABASE < server.log > replay.sql\n", argv[0]);
    return 2;
  }
  const std::string prefix = "@@";
  const std::string mine = "@@" + std::string(argv[1]) + "@@ ";

  // Messages of the database in log order; continuation lines joined to their message.
  std::vector<Message> messages;
  bool in_mine = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.compare(0, prefix.size(), prefix) != 0) {
      if (in_mine && !messages.empty()) messages.back().text += "\n" + line;
      continue;
    }
    in_mine = line.compare(0, mine.size(), mine) == 0;
    if (!in_mine) continue;
    std::string_view rest = std::string_view(line).substr(mine.size());
    const size_t colon = rest.find(":  ");
    if (colon == std::string_view::npos) continue;
    messages.push_back({std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 3))});
  }

  int statements = 0;
  int errors = 0;
  std::optional<std::string> pending;  // an extended-protocol statement waiting for its parameters
  for (const Message& m : messages) {
    if (m.kind == "DETAIL" && pending && m.text.rfind("parameters: ", 0) == 0) {
      emit(substitute(*pending, parseParameters(std::string_view(m.text).substr(12))), statements);
      pending.reset();
      continue;
    }
    if (pending) {
      emit(*pending, statements);  // no parameters
      pending.reset();
    }
    if (m.kind == "ERROR" || m.kind == "FATAL") ++errors;
    if (m.kind != "LOG") continue;
    if (m.text.rfind("statement: ", 0) == 0) {
      emit(withoutDeallocations(m.text.substr(11)), statements);
    } else if (m.text.rfind("execute ", 0) == 0) {
      const size_t colon = m.text.find(": ");
      if (colon != std::string::npos) pending = m.text.substr(colon + 2);
    }
  }
  if (pending) emit(*pending, statements);
  std::fprintf(stderr, "%d statements, %d errors\n", statements, errors);
  return 0;
}
