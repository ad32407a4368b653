// Micro-benchmarks of the client-side work of a migration: schema parsing, statement texts,
// trace rendering, identifier quoting and column naming. No server is needed.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/postgres/postgres.h"
#include "driver/postgres/quote.h"
#include "internal/models/activity.h"
#include "internal/models/company.h"
#include "internal/models/customer.h"
#include "internal/models/project.h"
#include "internal/models/timeentry.h"
#include "internal/models/user.h"
#include "internal/permissions/roles.h"
#include "kiln/kiln.h"
#include "kiln/logger/logger.h"
#include "kiln/migrator.h"
#include "kiln/schema/descriptor.h"
#include "kiln/schema/naming.h"
#include "kiln/schema/schema.h"

namespace {

using kiln::schema::ModelRef;

// The service's eight entities, in the order the migration hands them over.
kiln::Values entities() {
  namespace m = internal::models;
  return {
      ModelRef::New<m::Company>(),  ModelRef::New<m::User>(),     ModelRef::New<m::Customer>(),
      ModelRef::New<m::Project>(),  ModelRef::New<m::Activity>(), ModelRef::New<m::TimeEntry>(),
      ModelRef::New<internal::permissions::Role>(), ModelRef::New<internal::permissions::Policy>(),
  };
}

// Keeps the text written to it; cleared between iterations so its capacity is reused.
struct StringWriter final : kiln::clause::Writer {
  std::string text;
  void WriteByte(char c) override { text.push_back(c); }
  void WriteString(std::string_view s) override { text.append(s); }
};

// Every entity parsed into a fresh cache, as the first statement of a run does.
void BM_ParseEntitiesColdCache(benchmark::State& state) {
  const kiln::Values models = entities();
  auto namer = std::make_shared<const kiln::schema::NamingStrategy>();
  for (auto _ : state) {
    auto cache = std::make_shared<kiln::schema::CacheStore>();
    for (const kiln::Value& model : models) {
      auto [schema, err] = kiln::schema::Parse(model, cache, namer);
      if (err) {
        state.SkipWithError(std::string(err.Message()).c_str());
        return;
      }
      benchmark::DoNotOptimize(schema);
    }
  }
}
BENCHMARK(BM_ParseEntitiesColdCache)->Unit(benchmark::kMicrosecond);

// The CREATE TABLE statements of the eight entities (with the indexes created after each table)
// on a dry-run handle that never connects; the schemas are cached after the first iteration.
void BM_CreateTableTextsDryRun(benchmark::State& state) {
  auto config = std::make_shared<kiln::Config>();
  config->DryRun = true;
  config->DisableAutomaticPing = true;
  config->Logger = kiln::logger::Discard();
  auto [db, err] = kiln::Open(driver::postgres::Open("host=127.0.0.1 port=1 user=nobody dbname=none"), {config});
  if (err) {
    state.SkipWithError(std::string(err.Message()).c_str());
    return;
  }
  const kiln::Values models = entities();
  std::shared_ptr<kiln::Migrator> migrator = db->Migrator();
  for (auto _ : state) {
    if (platform::Error create_err = migrator->CreateTable(models)) {
      state.SkipWithError(std::string(create_err.Message()).c_str());
      return;
    }
  }
}
BENCHMARK(BM_CreateTableTextsDryRun)->Unit(benchmark::kMicrosecond);

// A statement with ten values of the usual kinds rendered for the trace.
void BM_ExplainSQLTenValues(benchmark::State& state) {
  const std::string sql =
      "INSERT INTO \"time_entries\" (\"id\",\"created_at\",\"updated_at\",\"deleted_at\",\"user_id\","
      "\"project_id\",\"started_at\",\"minutes\",\"billable\",\"note\") VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10)";
  const platform::Time at = platform::Time::FromUnix(1718000000, 123456000);
  const kiln::Values values = {
      kiln::Bytes{0x01, 0x8f, 0x3a, 0x00, 0xff, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0},
      at,
      at,
      nullptr,
      "01J0ABCDEFGHJKMNPQRSTVWXYZ",
      std::int64_t{42},
      at,
      std::int64_t{90},
      true,
      "client's call, 1.5 h",
  };
  for (auto _ : state) {
    std::string text = kiln::logger::ExplainSQL(sql, R"(\$(\d+))", "'", values);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ExplainSQLTenValues)->Unit(benchmark::kMicrosecond);

// Typical identifiers: plain, qualified, already quoted, and one with a quote inside.
const std::vector<std::string_view> kQuotedNames = {
    "users", "company_id", "public.time_entries", "\"users\".\"email\"", "idx_time_entries_project_id", "odd\"name",
};

void BM_QuoteTo(benchmark::State& state) {
  StringWriter writer;
  for (auto _ : state) {
    for (std::string_view name : kQuotedNames) {
      writer.text.clear();
      driver::postgres::QuoteTo(writer, name, false);
      benchmark::DoNotOptimize(writer.text.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kQuotedNames.size()));
}
BENCHMARK(BM_QuoteTo);

// Declared member names as the entities have them, turned into column names.
const std::vector<std::string_view> kMemberNames = {
    "ID", "CreatedAt", "UpdatedAt", "DeletedAt", "Email", "CompanyID", "HourlyRate", "ProjectID", "HTTPStatus",
};

void BM_NamingColumnName(benchmark::State& state) {
  const kiln::schema::NamingStrategy naming;
  for (auto _ : state) {
    for (std::string_view name : kMemberNames) {
      std::string column = naming.ColumnName("", name);
      benchmark::DoNotOptimize(column);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kMemberNames.size()));
}
BENCHMARK(BM_NamingColumnName);

}  // namespace

BENCHMARK_MAIN();
