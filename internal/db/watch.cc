#include "internal/db/watch.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/db/blockers.h"
#include "internal/db/db.h"
#include "platform/fmt.h"
#include "platform/pgclient/pgclient.h"
#include "platform/sql/sql.h"

namespace internal::db {

namespace {

using platform::Duration;
using platform::kSecond;

// How often a session that looks done (or gone) is looked at again, to see a stall soon after its
// bound; a busy one is looked at with each progress line.
constexpr Duration kPollEvery = platform::kSecond;
// A session idle for less than this may have sent an answer that is still on its way.
constexpr Duration kLongestIdleGrace = 5 * kSecond;
// A session that turned idle this long before the statement was sent never got it.
constexpr Duration kSendSlack = kSecond;

// One look at the session $1: its activity and, while it builds an index, the build's progress.
constexpr std::string_view kSample =
    "SELECT a.pid IS NOT NULL AND a.usename = current_user AND a.datname = current_database(), "
    "COALESCE(a.state, ''), COALESCE(a.wait_event_type, ''), "
    "COALESCE(floor(extract(epoch FROM now() - a.state_change)), 0)::bigint, COALESCE(p.phase, ''), "
    "COALESCE(NULLIF(p.index_relid, 0)::regclass::text, ''), COALESCE(p.relid::regclass::text, ''), "
    "COALESCE(p.blocks_done, 0), COALESCE(p.blocks_total, 0), COALESCE(p.tuples_done, 0), "
    "COALESCE(p.tuples_total, 0), COALESCE(p.lockers_done, 0), COALESCE(p.lockers_total, 0) "
    "FROM (SELECT $1::int AS pid) s LEFT JOIN pg_stat_activity a ON a.pid = s.pid "
    "LEFT JOIN pg_stat_progress_create_index p ON p.pid = s.pid";
constexpr std::string_view kTerminate = "SELECT pg_terminate_backend($1::int)";

std::string seconds(Duration d) { return std::to_string(d / kSecond); }

// "building index idx_a on t: building index: scanning table, 120 of 3400 blocks".
std::string indexBuild(const SessionSample& s) {
  std::string out = "building index ";
  out += s.index.empty() ? "on " + platform::EscapeControls(s.table)
                         : platform::EscapeControls(s.index) + " on " + platform::EscapeControls(s.table);
  if (s.phase.empty()) return out;
  out += ": " + platform::EscapeControls(s.phase);
  auto count = [&](std::int64_t done, std::int64_t total, const char* unit) {
    out += platform::Sprintf(", %d of %d %s", done, total, unit);
  };
  if (s.phase.starts_with("waiting") && s.lockers_total > 0) {
    count(s.lockers_done, s.lockers_total, "transactions");
  } else if (s.blocks_total > 0) {
    count(s.blocks_done, s.blocks_total, "blocks");
  } else if (s.tuples_total > 0) {
    count(s.tuples_done, s.tuples_total, "tuples");
  }
  return out;
}

// The text cut to fewer than `width` characters, "…" marking the cut: a line that fills the last
// column may wrap on some terminals.
std::string cutToWidth(std::string_view text, int width) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (chars + 2 >= static_cast<std::size_t>(std::max(width, 3))) {
      return std::string(text.substr(0, i)) + "…";
    }
    ++chars;
  }
  return std::string(text);
}

// The date and time as the standard logger writes them: "2006/01/02 15:04:05 ".
std::string header() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return text;
}

// The terminal's width; COLUMNS where the terminal does not tell (a pseudo-terminal of no size).
int terminalWidth() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  const char* columns = std::getenv("COLUMNS");
  int width = 0;
  if (columns != nullptr) std::from_chars(columns, columns + std::strlen(columns), width);
  return width > 0 ? width : 80;
}

constexpr std::string_view kEraseLine = "\r\033[2K";

// Why a statement counts as stalled, or nothing.
struct Verdict {
  bool stalled = false;
  std::string why;
  bool terminate = false;  // its session is ours and idle: ending it releases what it holds
};

class Watch final : public platform::StatementWatch {
 public:
  Watch(const config::DatabaseConfig& config, Duration stall_timeout)
      : config_(config), stall_timeout_(stall_timeout), terminal_(isatty(STDERR_FILENO) == 1) {}
  ~Watch() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (pool_) (void)pool_->Close();
  }

  std::shared_ptr<platform::sql::DB> Connection() { return pool(); }

  void Started(const std::shared_ptr<platform::StatementInProgress>& statement) override {
    std::lock_guard lock(mu_);
    current_ = statement;
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    // A thread that waits for a statement to look at is woken; one that waits for a time looks at
    // whatever statement is current then, so that a quick statement costs it no wake-up.
    if (idle_) cv_.notify_all();
  }

  void Ended(const platform::StatementInProgress& statement) override {
    std::lock_guard lock(mu_);
    if (current_.get() != &statement) return;
    current_.reset();
    if (shown_) write(kEraseLine);
    shown_ = false;
  }

 private:
  void loop();
  // A look at the session of `s`, or nothing when the second connection failed (`unreachable`
  // when it got no answer in time).
  std::optional<SessionSample> sample(const platform::StatementInProgress& s, bool with_blockers, bool& unreachable);
  Verdict judge(const platform::StatementInProgress& s, const std::optional<SessionSample>& sample, bool unreachable);
  // Gives the statement up: ends its idle session when it is ours, then ends the client's wait.
  void giveUp(platform::StatementInProgress& s, Verdict verdict);
  void show(const std::string& line);
  static void write(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
  }
  // The second connection, opened on first use; shared with the change sender's reads.
  std::shared_ptr<platform::sql::DB> pool();
  static platform::Context bounded() {
    return platform::Context().WithDeadline(
        platform::Time::FromUnixNano(platform::Time::Now().UnixNano() + kWatchConnectTimeout));
  }

  const config::DatabaseConfig config_;
  const Duration stall_timeout_;
  const bool terminal_;
  std::mutex pool_mu_;
  std::shared_ptr<platform::sql::DB> pool_;  // the second connection, opened when first needed
  std::set<std::int64_t> seen_pids_;         // sessions the second connection has seen as the run's

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<platform::StatementInProgress> current_;
  bool shown_ = false;  // a line stands in place on the terminal
  bool idle_ = true;    // the thread waits for a statement
  bool stop_ = false;
  std::thread thread_;
};

std::shared_ptr<platform::sql::DB> Watch::pool() {
  std::lock_guard lock(pool_mu_);
  if (!pool_) {
    auto [parsed, err] = platform::pgclient::ParseConfig(ConnectionString(config_, config_.DBName));
    (void)err;  // the run's own connections were made from the same text
    pool_ = platform::sql::OpenDB(parsed);
    // A connection for each look, so that through a pooler the run holds a server session for the
    // second connection only while it reads.
    pool_->SetMaxOpenConns(1);
    pool_->SetMaxIdleConns(0);
  }
  return pool_;
}

std::optional<SessionSample> Watch::sample(const platform::StatementInProgress& s, bool with_blockers,
                                           bool& unreachable) {
  const std::int64_t from = platform::MonotonicNanos();
  const platform::Context ctx = bounded();
  const std::shared_ptr<platform::sql::DB> db = pool();
  SessionSample out;
  std::unique_ptr<platform::sql::Row> row = db->QueryRowContext(ctx, kSample, {s.BackendPid()});
  platform::Error err = row->Scan({&out.found, &out.state, &out.wait_event_type, &out.state_secs, &out.phase,
                                   &out.index, &out.table, &out.blocks_done, &out.blocks_total, &out.tuples_done,
                                   &out.tuples_total, &out.lockers_done, &out.lockers_total});
  if (!err && with_blockers && out.wait_event_type == "Lock") {
    std::tie(out.blockers, err) = DescribeBlockers(ctx, *db, s.BackendPid());
  }
  // Only a connection that cannot be made in time counts: through a pooler with no server session
  // free, the connection is made and its statement waits, which says nothing of the run's path.
  const bool in_time = platform::MonotonicNanos() - from < kWatchConnectTimeout;
  unreachable = err && !err.Is(platform::sql::ErrNoAnswer) && !in_time;
  if (err) return std::nullopt;
  return out;
}

Verdict Watch::judge(const platform::StatementInProgress& s, const std::optional<SessionSample>& sample,
                     bool unreachable) {
  const std::string host = platform::EscapeControls(s.Host());
  const Duration silent = platform::MonotonicNanos() - s.ReceivedAt();
  if (sample && sample->found) seen_pids_.insert(s.BackendPid());
  if (silent < stall_timeout_ || s.BackendPid() == 0) return {};
  const std::string lead = "the connection to " + host + " stalled: ";
  if (!sample) {
    if (!unreachable) return {};
    return {true, lead + "nothing arrived for " + seconds(silent) + " s, and a second connection got no answer from "
                      "the server within " + seconds(kWatchConnectTimeout) + " s", false};
  }
  if (!sample->found) {
    if (!seen_pids_.contains(s.BackendPid())) return {};  // perhaps no session of this server (a pooler's)
    return {true, lead + "the server ended its session, and nothing arrived for " + seconds(silent) + " s", false};
  }
  if (!sample->state.starts_with("idle")) return {};
  const Duration idle = sample->state_secs * kSecond;
  const Duration elapsed = platform::MonotonicNanos() - s.StartedAt();
  if (idle > elapsed + kSendSlack) {
    return {true, lead + "the statement sent " + seconds(elapsed) + " s ago never reached the server", true};
  }
  if (idle < std::min(stall_timeout_, kLongestIdleGrace)) return {};
  return {true,
          lead + "the server finished the statement " + std::to_string(sample->state_secs) +
              " s ago, but its answer never arrived",
          true};
}

void Watch::giveUp(platform::StatementInProgress& s, Verdict verdict) {
  if (verdict.terminate) {
    bool ended = false;
    std::unique_ptr<platform::sql::Row> row = pool()->QueryRowContext(bounded(), kTerminate, {s.BackendPid()});
    if (!row->Scan({&ended}) && ended) verdict.why += "; its server session was ended, releasing what it held";
  }
  s.Abandon(platform::Error::New(verdict.why));
  // Nothing after a stall waits long for the server: the release of the lock, or the exit.
  (void)platform::sql::CancelStatements();
}

void Watch::show(const std::string& line) {
  write(ProgressOutput(header(), line, terminal_, terminal_ ? terminalWidth() : 0));
  shown_ = terminal_;
}

void Watch::loop() {
  std::unique_lock lock(mu_);
  std::shared_ptr<platform::StatementInProgress> last;
  std::int64_t next_line = 0, next_poll = 0;
  while (!stop_) {
    if (!current_) {
      idle_ = true;
      cv_.wait(lock);
      idle_ = false;
      continue;
    }
    std::shared_ptr<platform::StatementInProgress> s = current_;
    if (s != last) {
      last = s;
      next_line = next_poll = s->StartedAt() + kProgressAfter;
    }
    const std::int64_t now = platform::MonotonicNanos();
    const std::int64_t wake = std::min(next_line, next_poll);
    if (now < wake) {
      cv_.wait_for(lock, std::chrono::nanoseconds(wake - now));
      continue;
    }
    const bool line_due = now >= next_line;
    lock.unlock();
    bool unreachable = false;
    const std::optional<SessionSample> seen = sample(*s, line_due, unreachable);
    Verdict verdict = judge(*s, seen, unreachable);
    if (verdict.stalled) giveUp(*s, std::move(verdict));
    lock.lock();
    // A session that looks done, or gone, or a server out of reach, is looked at every second until
    // the stall is certain; a busy one at the next line.
    const bool suspect = unreachable || (seen && (!seen->found || seen->state.starts_with("idle")));
    if (line_due) next_line += kProgressEvery;
    next_poll = suspect ? platform::MonotonicNanos() + kPollEvery : next_line;
    if (current_ != s || s->Abandoned()) continue;  // over meanwhile: nothing more to tell
    if (line_due) show(ProgressText(platform::MonotonicNanos() - s->StartedAt(), s->Text(), seen));
  }
}

}  // namespace

std::pair<Duration, platform::Error> ParseStallTimeout(std::string_view text) {
  if (text.empty()) return {kDefaultStallTimeout, platform::Error()};
  std::int64_t secs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  constexpr std::int64_t kMaxSeconds = INT64_MAX / kSecond;
  if (ec != std::errc() || end != text.data() + text.size() || secs < 1 || secs > kMaxSeconds) {
    return {0, platform::Errorf("DB_MIGRATE_STALL_TIMEOUT must be a whole number of seconds, at least 1, not %q",
                                std::string(text))};
  }
  return {secs * kSecond, platform::Error()};
}

std::shared_ptr<platform::StatementWatch> NewStatementWatch(const config::DatabaseConfig& config,
                                                            Duration stall_timeout) {
  return std::make_shared<Watch>(config, stall_timeout);
}

std::shared_ptr<platform::sql::DB> WatchConnection(const platform::Context& ctx) {
  auto* watch = dynamic_cast<Watch*>(ctx.Watch().get());
  return watch == nullptr ? nullptr : watch->Connection();
}

std::string ProgressText(Duration elapsed, std::string_view statement, const std::optional<SessionSample>& sample) {
  std::vector<std::string> parts;
  if (sample && !sample->phase.empty()) parts.push_back(indexBuild(*sample));
  if (sample && !sample->blockers.empty()) parts.push_back("waiting for " + sample->blockers);
  if (parts.empty()) parts.push_back(ShortQuery(statement));
  if (sample && sample->found && sample->state.starts_with("idle")) {
    parts.push_back("the server finished it " + std::to_string(sample->state_secs) +
                    " s ago, and its answer has not arrived");
  }
  std::string out = "running for " + seconds(elapsed) + " s: " + parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) out += "; " + parts[i];
  return out;
}

std::string ProgressOutput(std::string_view header, std::string_view line, bool terminal, int width) {
  std::string text = std::string(header) + std::string(line);
  if (!terminal) return text + "\n";
  return std::string(kEraseLine) + cutToWidth(text, width);
}

}  // namespace internal::db
