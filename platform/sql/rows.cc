/*
 * Turns a libpq result already held whole in memory into the cursor and single-row objects that
 * callers read. The cursor owns the result: Next moves an index over it, and Scan converts the
 * current row's cells through Assign. A single row wraps such a cursor, or the error of the query
 * that gave none, and reports that error on Scan. Reading never goes back to the connection.
 */
#include <optional>

#include "platform/fmt.h"
#include "platform/sql/conn.h"
#include "platform/sql/values.h"

namespace platform::sql::detail {
namespace {

// Rows over a result that was fetched whole.
class ResultRows : public Rows {
 public:
  explicit ResultRows(ResultPtr result) : result_(std::move(result)) {}

  std::vector<std::string> Columns() const override {
    std::vector<std::string> names;
    for (int i = 0; i < fields(); ++i) names.emplace_back(PQfname(result_.get(), i));
    return names;
  }

  std::vector<ColumnType> ColumnTypes() const override {
    std::vector<ColumnType> types;
    for (int i = 0; i < fields(); ++i) {
      types.push_back(DescribeColumn(PQfname(result_.get(), i), PQftype(result_.get(), i), PQfmod(result_.get(), i)));
    }
    return types;
  }

  bool Next() override {
    if (!result_) return false;
    // With two rows the index goes -1, 0, 1, then rests at 2, so a Scan past the end fails instead
    // of reading the last row again.
    if (row_ + 1 >= PQntuples(result_.get())) {
      row_ = PQntuples(result_.get());
      return false;
    }
    ++row_;
    return true;
  }

  Error Scan(const std::vector<Dest>& dests) override {
    if (closed_) return Error::New("sql: Rows are closed");
    if (!result_ || row_ < 0 || row_ >= PQntuples(result_.get())) {
      return Error::New("sql: Scan called without calling Next");
    }
    if (static_cast<int>(dests.size()) != fields()) {
      return Errorf("sql: expected %d destination arguments in Scan, not %d", fields(), dests.size());
    }
    // Columns are assigned in order: when index 2 fails, destinations 0 and 1 are already written.
    for (int i = 0; i < fields(); ++i) {
      if (Error e = Assign(cell(i), PQftype(result_.get(), i), dests[i])) {
        return Errorf("sql: Scan error on column index %d, name %q: %w", i, PQfname(result_.get(), i), e);
      }
    }
    return Error();
  }

  Error Err() const override { return Error(); }

  Error Close() override {
    closed_ = true;
    result_.reset();
    return Error();
  }

 private:
  // Zero after Close, so the column lists come back empty instead of touching a freed result.
  int fields() const { return result_ ? PQnfields(result_.get()) : 0; }
  std::optional<std::string_view> cell(int col) const {
    // libpq gives an empty string for NULL too, so only this test tells them apart.
    if (PQgetisnull(result_.get(), row_, col)) return std::nullopt;
    return std::string_view(PQgetvalue(result_.get(), row_, col),
                            static_cast<std::size_t>(PQgetlength(result_.get(), row_, col)));
  }

  ResultPtr result_;
  int row_ = -1;
  bool closed_ = false;
};

// The first row of a query, read on Scan.
class FirstRow : public Row {
 public:
  FirstRow(std::unique_ptr<Rows> rows, Error err) : rows_(std::move(rows)), err_(std::move(err)) {}

  Error Scan(const std::vector<Dest>& dests) override {
    if (err_) return err_;
    // Closing below makes Next false, so a second Scan after a row was read gives ErrNoRows.
    if (!rows_ || !rows_->Next()) return ErrNoRows;
    Error err = rows_->Scan(dests);
    (void)rows_->Close();
    return err;
  }

  Error Err() const override { return err_; }

 private:
  std::unique_ptr<Rows> rows_;
  Error err_;
};

}  // namespace

std::unique_ptr<Rows> MakeRows(ResultPtr result) { return std::make_unique<ResultRows>(std::move(result)); }

std::unique_ptr<Row> MakeRow(std::unique_ptr<Rows> rows, Error err) {
  return std::make_unique<FirstRow>(std::move(rows), std::move(err));
}

}  // namespace platform::sql::detail
