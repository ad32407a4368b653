// Free SQL with "@name" and "?" marks built into a statement text. The input's first line is the
// SQL; each further line is a value: "name=text" a named value, "[a,b]" a list, "`t.c" a column,
// anything else a positional text value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/postgres/quote.h"
#include "fuzz/pieces.h"
#include "kiln/clause/clause.h"

namespace {

using kiln::clause::Writer;

// Writes names with the dialect's quoting and binds plain values as "$n", lists in parentheses.
class StatementText : public kiln::clause::Builder {
 public:
  std::string sql;
  kiln::Values vars;

  void WriteByte(char c) override { sql += c; }
  void WriteString(std::string_view s) override { sql += s; }
  void WriteQuoted(const kiln::Value& v) override { quote(*this, v); }
  platform::Error AddError(const platform::Error& err) override { return err; }
  void AddVar(Writer& w, const kiln::Values& values) override {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) w.WriteByte(',');
      addOne(w, values[i]);
    }
  }

 private:
  void addOne(Writer& w, const kiln::Value& v) {
    if (const kiln::Value::List* list = v.AsList()) {
      w.WriteByte('(');
      AddVar(w, *list);
      return w.WriteByte(')');
    }
    if (const auto* arg = v.GetIf<kiln::NamedArg>()) return addOne(w, arg->Val ? *arg->Val : kiln::Value{});
    if (v.Holds<kiln::clause::Table>() || v.Holds<kiln::clause::Column>()) return quote(w, v);
    if (const auto* expr = v.Capability<kiln::clause::Expression>()) return expr->Build(*this);
    vars.push_back(v);
    driver::postgres::WriteBindVar(w, vars);
  }

  static void quote(Writer& w, const kiln::Value& v) {
    if (const auto* t = v.GetIf<kiln::clause::Table>()) return driver::postgres::QuoteTo(w, t->Name, t->Raw);
    if (const auto* c = v.GetIf<kiln::clause::Column>()) {
      if (!c->Table.empty()) {
        driver::postgres::QuoteTo(w, c->Table, false);
        w.WriteByte('.');
      }
      return driver::postgres::QuoteTo(w, c->Name, c->Raw);
    }
    w.WriteString(v.String());
  }
};

kiln::Value valueOf(std::string_view piece) {
  if (!piece.empty() && piece.front() == '[') {
    kiln::Values list;
    for (const std::string& item : fuzz::Pieces(piece.substr(1), ',')) list.emplace_back(item);
    return list;
  }
  if (!piece.empty() && piece.front() == '`') {
    const std::vector<std::string> parts = fuzz::Pieces(piece.substr(1), '.', 2);
    return parts.size() == 2 ? kiln::clause::ColumnNamed(parts[1], parts[0]) : kiln::clause::ColumnNamed(parts[0]);
  }
  if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
    return kiln::NamedArg{std::string(piece.substr(0, eq)),
                          std::make_shared<const kiln::Value>(std::string(piece.substr(eq + 1)))};
  }
  return std::string(piece);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> pieces = fuzz::Pieces(fuzz::Text(data, size), '\n', 12);
  kiln::Values vars;
  for (std::size_t i = 1; i < pieces.size(); ++i) vars.push_back(valueOf(pieces[i]));
  StatementText text;
  kiln::clause::NamedExpr(pieces.front(), vars).Build(text);
  // Without values nothing is bound and the text is written as it came.
  if (vars.empty()) fuzz::Check(text.vars.empty() && text.sql == pieces.front());
  return 0;
}
