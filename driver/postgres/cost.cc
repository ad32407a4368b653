/*
 * Prices a change to an existing table and words that price for a plan. CostOf looks the change up
 * in a fixed table of lock mode and row work, BlockedBy turns the lock into what it stops, and
 * DescribeSize renders the estimated rows and bytes. CostNote joins the three into one sentence,
 * while PlainCost maps the plan's text for a change to the enum value CostOf takes. Nothing here
 * asks the server: the caller supplies the size.
 */
#include "driver/postgres/cost.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace driver::postgres {

namespace {

constexpr std::string_view kAccessExclusive = "ACCESS EXCLUSIVE";
constexpr std::string_view kShare = "SHARE";
constexpr std::string_view kShareRowExclusive = "SHARE ROW EXCLUSIVE";
constexpr std::string_view kShareUpdateExclusive = "SHARE UPDATE EXCLUSIVE";

// One decimal place: "2.0".
std::string oneDecimal(double value) {
  // snprintf cuts a text longer than 31 characters but still terminates it, so the returned string
  // is well formed. 12.345 gives "12.3".
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Rounds before choosing the unit: 999.4 stays "about 999 rows", while 999.5 becomes 1000 and
// reads "about 1.0 k rows". The units are decimal, unlike the binary ones of bytesText.
std::string rowsText(double rows) {
  if (rows < 0) return "rows not yet estimated";
  const double n = std::round(rows);
  if (n < 1000) return "about " + std::to_string(static_cast<std::int64_t>(n)) + (n == 1 ? " row" : " rows");
  if (n < 1e6) return "about " + oneDecimal(n / 1e3) + " k rows";
  if (n < 1e9) return "about " + oneDecimal(n / 1e6) + " M rows";
  return "about " + oneDecimal(n / 1e9) + " G rows";
}

// Sizes under 1 MiB round up, so a single byte shows as 1 kB and not as 0 kB. Whole MB follow up
// to 10 GiB: 2.5 GiB reads "2560 MB", 12 GiB reads "12.0 GB".
std::string bytesText(std::int64_t bytes) {
  constexpr double kKiB = 1024;
  constexpr double kMiB = kKiB * 1024;
  constexpr double kGiB = kMiB * 1024;
  const auto b = static_cast<double>(bytes);
  if (b < kMiB) return std::to_string(static_cast<std::int64_t>(std::ceil(b / kKiB))) + " kB";
  if (b < 10 * kGiB) return std::to_string(static_cast<std::int64_t>(std::round(b / kMiB))) + " MB";
  return oneDecimal(b / kGiB) + " GB";
}

}  // namespace

const Cost& CostOf(CostKind change) {
  // The enum value is the index, so the rows must stand in the order of CostKind.
  static const Cost kCosts[] = {
      /* kAddColumn */ {kAccessExclusive, Work::kNone},
      /* kAlterType */ {kAccessExclusive, Work::kRewrite},
      /* kAlterTypeInPlace */ {kAccessExclusive, Work::kNone},
      /* kAlterTypeChecked */ {kAccessExclusive, Work::kScan},
      /* kSetNotNull */ {kAccessExclusive, Work::kScan},
      /* kSetNotNullProved */ {kAccessExclusive, Work::kNone},
      /* kDropNotNull */ {kAccessExclusive, Work::kNone},
      /* kDefault */ {kAccessExclusive, Work::kNone},
      /* kComment */ {kShareUpdateExclusive, Work::kNone},
      /* kCreateIndex */ {kShare, Work::kScan},
      /* kCreateIndexConcurrently */ {kShareUpdateExclusive, Work::kScan},
      /* kDropIndex */ {kAccessExclusive, Work::kNone},
      /* kDropIndexConcurrently */ {kShareUpdateExclusive, Work::kNone},
      /* kAddForeignKey */ {kShareRowExclusive, Work::kScan},
      /* kAddCheck */ {kAccessExclusive, Work::kScan},
      /* kAddUnique */ {kAccessExclusive, Work::kScan},
      /* kAddForeignKeyNotValid */ {kShareRowExclusive, Work::kNone},
      /* kAddCheckNotValid */ {kAccessExclusive, Work::kNone},
      /* kAddUniqueUsingIndex */ {kAccessExclusive, Work::kNone},
      /* kValidateConstraint */ {kShareUpdateExclusive, Work::kScan},
      /* kDropConstraint */ {kAccessExclusive, Work::kNone},
  };
  // Relies on kDropConstraint being the last kind. It catches a missing row, but not two rows that
  // are swapped.
  static_assert(sizeof kCosts / sizeof kCosts[0] == static_cast<std::size_t>(CostKind::kDropConstraint) + 1);
  return kCosts[static_cast<std::size_t>(change)];
}

// An exact, case-sensitive match. "add constraint" has no row because its cost depends on the
// constraint: a foreign key takes a weaker lock than a check.
std::optional<CostKind> PlainCost(std::string_view kind) {
  static const std::pair<std::string_view, CostKind> kKinds[] = {
      {"add column", CostKind::kAddColumn},         {"alter type", CostKind::kAlterType},
      {"set not null", CostKind::kSetNotNull},      {"drop not null", CostKind::kDropNotNull},
      {"set default", CostKind::kDefault},          {"drop default", CostKind::kDefault},
      {"comment", CostKind::kComment},              {"create index", CostKind::kCreateIndex},
      {"drop index", CostKind::kDropIndex},         {"validate constraint", CostKind::kValidateConstraint},
      {"drop constraint", CostKind::kDropConstraint},
  };
  for (const auto& [name, cost] : kKinds) {
    if (name == kind) return cost;
  }
  return std::nullopt;
}

std::string_view BlockedBy(std::string_view lock) {
  if (lock == kShareUpdateExclusive) return "blocks neither reads nor writes";
  if (lock == kShare || lock == kShareRowExclusive) return "blocks writes";
  // A mode not named above is reported as the strictest one.
  return "blocks reads and writes";
}

std::string DescribeSize(const TableSize& size) { return rowsText(size.rows) + ", " + bytesText(size.bytes); }

std::string CostNote(CostKind change, std::string_view table, const TableSize& size) {
  const Cost& cost = CostOf(change);
  const std::string lock = std::string(cost.lock) + " (" + std::string(BlockedBy(cost.lock)) + ")";
  std::string text;
  // There is no default, so a value added to Work needs its own case; without one the note would
  // lack its first half.
  switch (cost.work) {
    case Work::kRewrite: text = "rewrites " + std::string(table) + " under " + lock; break;
    case Work::kScan: text = "scans " + std::string(table) + " under " + lock; break;
    case Work::kNone: text = "locks " + std::string(table) + " under " + lock + " without reading its rows"; break;
  }
  return text + ": " + DescribeSize(size);
}

}  // namespace driver::postgres
