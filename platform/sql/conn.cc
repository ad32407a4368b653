#include "platform/sql/conn.h"

#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/fmt.h"
#include "platform/sql/values.h"

namespace platform::sql::detail {
namespace {

constexpr int kPollSliceMillis = 50;

std::string trimNewlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The client library's message, which may quote the server's: its line breaks and controls escaped.
Error libpqError(const PGconn* conn) {
  std::string text = EscapeControls(trimNewlines(PQerrorMessage(conn)));
  return Error::New(text.empty() ? "connection failed" : text);
}

std::string field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v == nullptr ? std::string() : std::string(v);
}

// The server's error that `r` carries; a null error when it carries none (a client-side failure).
Error serverError(const PGresult* r) {
  if (PQresultErrorField(r, PG_DIAG_SQLSTATE) == nullptr) return Error();
  pgclient::PgError e;
  e.Severity = field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (e.Severity.empty()) e.Severity = field(r, PG_DIAG_SEVERITY);
  e.Code = field(r, PG_DIAG_SQLSTATE);
  e.Message = field(r, PG_DIAG_MESSAGE_PRIMARY);
  e.Detail = field(r, PG_DIAG_MESSAGE_DETAIL);
  e.Hint = field(r, PG_DIAG_MESSAGE_HINT);
  const bool pooler = e.Severity == "FATAL" && e.Code == "08P01";
  Error err = pgclient::MakePgError(std::move(e));
  // A connection pooler ends a client with a protocol violation and its reason as the message
  // ("query_wait_timeout", "client_idle_timeout"); a server says so only of a client that breaks
  // the protocol, which this one does not.
  return pooler ? Errorf("the connection pooler ended the session: %w", err) : err;
}

// A word of the server's start-up options: blanks and backslashes are escaped with a backslash.
std::string optionWord(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Whether the silence limits apply to a connection of the settings `s`: not where a service file
// may set its TCP settings.
bool silenceLimitsApply(const std::map<std::string, std::string>& s) {
  return !s.contains("service") && std::getenv("PGSERVICE") == nullptr;
}

// The libpq settings of `config`: its Settings, the mirrored fields where they were changed, the
// silence limits (kSilenceLimits), and the run-time parameters as "-c name=value" start-up options.
std::map<std::string, std::string> connectSettings(const pgclient::Config& config) {
  std::map<std::string, std::string> s = config.Settings;
  auto overlay = [&](const char* key, const std::string& value) {
    if (!value.empty()) s[key] = value;
  };
  overlay("host", config.Host);
  overlay("user", config.User);
  overlay("password", config.Password);
  overlay("dbname", config.Database);
  overlay("sslmode", config.SSLMode);
  auto port = s.find("port");
  std::string first_port = port == s.end() ? "" : port->second.substr(0, port->second.find(','));
  if (first_port != std::to_string(config.Port) && (port != s.end() || config.Port != 5432)) {
    s["port"] = std::to_string(config.Port);
  }
  if (silenceLimitsApply(s)) {
    for (const SilenceLimit& limit : kSilenceLimits) s.try_emplace(limit.client, limit.value);
  }
  std::string options = s.count("options") ? s["options"] : "";
  for (const auto& [name, value] : config.RuntimeParams) {
    if (!options.empty()) options += ' ';
    options += "-c " + optionWord(name) + "=" + optionWord(value);
  }
  if (!options.empty()) s["options"] = options;
  return s;
}

// The server refuses a start-up packet longer than this, and only says so in its own log: the
// client sees the connection closed.
constexpr std::size_t kMaxStartupPacket = 10000;

// The value libpq sends for `key`: the setting, else the environment variable `env_name`.
std::string settingOrEnv(const std::map<std::string, std::string>& s, const char* key, const char* env_name) {
  auto it = s.find(key);
  if (it != s.end() && !it->second.empty()) return it->second;
  const char* v = env_name == nullptr ? nullptr : std::getenv(env_name);
  return v == nullptr ? std::string() : std::string(v);
}

// An error when the start-up packet libpq would build from `s` is too long for the server.
Error startupPacketError(const std::map<std::string, std::string>& s) {
  std::size_t size = 4 + 1;  // protocol version, terminator; the server leaves out the length word
  auto add = [&](std::string_view name, const std::string& value) {
    if (!value.empty()) size += name.size() + value.size() + 2;
  };
  const std::string user = settingOrEnv(s, "user", "PGUSER");
  const std::string options = settingOrEnv(s, "options", "PGOPTIONS");
  std::string app = settingOrEnv(s, "application_name", "PGAPPNAME");
  add("user", user);
  add("database", settingOrEnv(s, "dbname", "PGDATABASE"));
  add("options", options);
  add("application_name", app.empty() ? settingOrEnv(s, "fallback_application_name", nullptr) : app);
  add("client_encoding", settingOrEnv(s, "client_encoding", "PGCLIENTENCODING"));
  for (auto [env_name, name] : {std::pair{"PGDATESTYLE", "datestyle"}, {"PGTZ", "timezone"}, {"PGGEQO", "geqo"}}) {
    const char* v = std::getenv(env_name);
    if (v != nullptr && strcasecmp(v, "default") != 0) add(name, v);
  }
  if (size <= kMaxStartupPacket) return Error();
  return Errorf("the connection's start-up packet would be %d bytes, and the server accepts at most %d: the "
                "options (PGOPTIONS and run-time parameters) take %d bytes, the user name %d",
                size, kMaxStartupPacket, options.size(), user.size());
}

// How long a statement or connection attempt still waits once a cancel was requested (a signal):
// past that its server counts as lost, so that a silent network cannot hold up the exit.
constexpr std::int64_t kCancelGraceNanos = 5 * kSecond;
std::atomic<std::int64_t> cancel_asked_at{0};  // monotonic nanoseconds; 0: never

std::int64_t monotonicNanos() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);  // async-signal-safe
  return static_cast<std::int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

bool pastCancelGrace() {
  const std::int64_t asked = cancel_asked_at.load();
  return asked != 0 && monotonicNanos() - asked >= kCancelGraceNanos;
}

// Set once a statement or a connection attempt gave up after a cancel request.
std::atomic<bool> gave_up{false};

Error gaveUpError() {
  gave_up.store(true);
  return Errorf("no answer from the server within %d s of the cancel request; the connection is given up",
                kCancelGraceNanos / kSecond);
}

// The end of a connection attempt, which libpq leaves to the caller in non-blocking mode; like
// libpq, a limit under two seconds counts as two.
std::pair<std::optional<Time>, Error> connectDeadline(const pgclient::Config& config) {
  auto [secs, err] = pgclient::ConnectTimeoutSeconds(config);
  if (err || secs <= 0) return {std::nullopt, err};
  return {Time::FromUnixNano(Time::Now().UnixNano() + std::max<std::int64_t>(secs, 2) * kSecond), Error()};
}

// The end of an attempt that ran out of time, naming the server it was trying: of a list of hosts,
// the one being tried when the time ran out.
Error timeoutError(const PGconn* conn) {
  const char* host = PQhost(conn);
  const char* port = PQport(conn);
  std::string where = EscapeControls(host == nullptr ? "" : host);
  if (where.find(':') != std::string::npos) where = "[" + where + "]";  // an IPv6 address
  return Errorf("connecting to %s:%s: timeout expired", where, EscapeControls(port == nullptr ? "" : port));
}

// Drives a connection attempt to its end, watching the context.
Error waitConnected(const Context& ctx, PGconn* conn, std::optional<Time> deadline) {
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (true) {
    if (PQstatus(conn) == CONNECTION_BAD || st == PGRES_POLLING_FAILED) return libpqError(conn);
    if (st == PGRES_POLLING_OK) return Error();
    if (Error e = ContextError(ctx)) return e;
    if (pastCancelGrace()) return gaveUpError();
    if (deadline && Time::Now().UnixNano() >= deadline->UnixNano()) return timeoutError(conn);
    pollfd pfd{PQsocket(conn), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    int ready = ::poll(&pfd, 1, kPollSliceMillis);
    if (ready > 0) st = PQconnectPoll(conn);
  }
}

// The cancel requests of the statements in progress, one slot per connection that runs one. A slot
// is claimed by its statement until the statement ends. The slot holds the request, or nothing
// while the canceller has borrowed it, or the orphan mark when the statement ended meanwhile and
// left the request (and the slot) for the canceller to free.
constexpr int kRunningSlots = 256;
std::atomic<bool> slot_claimed[kRunningSlots];
std::atomic<PGcancel*> slot_cancel[kRunningSlots];
alignas(8) char orphan_mark;
PGcancel* orphan() noexcept { return reinterpret_cast<PGcancel*>(&orphan_mark); }

// Sends the request of every slot; PQcancel waits for the server, which a silent network never
// answers, so only the canceller thread (or a process without one) calls this.
void sendCancels() noexcept {
  char message[256];
  for (int i = 0; i < kRunningSlots; ++i) {
    PGcancel* cancel = slot_cancel[i].load();
    if (cancel == nullptr || cancel == orphan() || !slot_cancel[i].compare_exchange_strong(cancel, nullptr)) continue;
    (void)PQcancel(cancel, message, sizeof message);
    PGcancel* borrowed = nullptr;
    if (slot_cancel[i].compare_exchange_strong(borrowed, cancel)) continue;
    PQfreeCancel(cancel);  // orphaned by its statement
    slot_cancel[i].store(nullptr);
    slot_claimed[i].store(false);
  }
}

// The thread that sends the cancel requests: a signal handler only wakes it, so no request that
// hangs can hold up the handler, and the statements give up after kCancelGraceNanos.
sem_t canceller_wake;
std::atomic<bool> canceller_ready{false};

[[noreturn]] void cancellerLoop() {
  while (true) {
    if (sem_wait(&canceller_wake) == 0) sendCancels();
  }
}

// Starts the canceller once, with every signal blocked in it, so that the handler runs elsewhere.
void startCanceller() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sem_init(&canceller_wake, 0, 0) != 0) return;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread(cancellerLoop).detach();
      canceller_ready.store(true);
    } catch (const std::system_error&) {
      // Without the thread, the handler sends the requests itself.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  });
}

// Registers the cancel request of `conn` for the length of one statement; with every slot taken the
// statement runs without one.
class Running {
 public:
  explicit Running(PGconn* conn) {
    startCanceller();
    for (int i = 0; i < kRunningSlots; ++i) {
      bool expected = false;
      if (!slot_claimed[i].compare_exchange_strong(expected, true)) continue;
      slot_ = i;
      PGcancel* cancel = PQgetCancel(conn);  // null only for a connection that is not open
      lent_ = cancel != nullptr;
      slot_cancel[i].store(cancel);
      return;
    }
  }
  ~Running() {
    if (slot_ < 0) return;
    PGcancel* cancel = slot_cancel[slot_].load();
    while (lent_) {
      if (cancel != nullptr) {
        if (!slot_cancel[slot_].compare_exchange_weak(cancel, nullptr)) continue;
        PQfreeCancel(cancel);
        break;
      }
      if (slot_cancel[slot_].compare_exchange_weak(cancel, orphan())) return;  // the canceller has it
    }
    slot_claimed[slot_].store(false);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  int slot_ = -1;
  bool lent_ = false;  // a request was put in the slot
};

}  // namespace

class Conn::InFlight {
 public:
  InFlight(Conn& conn, const Context& ctx, std::string_view text)
      : conn_(conn), running_(conn.conn_), watch_(ctx.Watch()), outer_watched_(std::move(conn.watched_)),
        outer_deadline_(conn.deadline_) {
    conn.deadline_ = ctx.Deadline();
    if (!watch_) return;
    conn.watched_ = std::make_shared<StatementInProgress>(PQbackendPID(conn.conn_), conn.Host(), std::string(text));
    watch_->Started(conn.watched_);
  }
  ~InFlight() {
    if (watch_) watch_->Ended(*conn_.watched_);
    conn_.watched_ = std::move(outer_watched_);
    conn_.deadline_ = outer_deadline_;
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  Conn& conn_;
  Running running_;
  std::shared_ptr<StatementWatch> watch_;
  std::shared_ptr<StatementInProgress> outer_watched_;
  std::optional<Time> outer_deadline_;
};

int CancelRunning() noexcept {
  cancel_asked_at.store(monotonicNanos());
  int running = 0;
  for (std::atomic<PGcancel*>& slot : slot_cancel) {
    PGcancel* cancel = slot.load();
    if (cancel != nullptr && cancel != orphan()) ++running;
  }
  if (running == 0) return 0;
  if (canceller_ready.load()) {
    sem_post(&canceller_wake);
  } else {
    sendCancels();
  }
  return running;
}

Error ContextError(const Context& ctx) {
  if (!ctx.Done()) return Error();
  if (ctx.Deadline() && Time::Now().UnixNano() >= ctx.Deadline()->UnixNano()) {
    return Error::New("context deadline exceeded");
  }
  return Error::New("context canceled");
}

std::pair<std::unique_ptr<Conn>, Error> Conn::Connect(const Context& ctx, const pgclient::Config& config) {
  if (Error e = ContextError(ctx)) return {nullptr, e};
  auto [deadline, timeout_err] = connectDeadline(config);
  if (timeout_err) return {nullptr, timeout_err};
  const std::map<std::string, std::string> settings = connectSettings(config);
  if (Error e = startupPacketError(settings)) return {nullptr, e};
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : settings) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
  if (raw == nullptr) return {nullptr, Error::New("out of memory allocating a connection")};
  std::unique_ptr<Conn> conn(new Conn(raw));
  PQsetNoticeReceiver(raw, &Conn::onNotice, conn.get());
  if (Error e = waitConnected(ctx, raw, deadline)) return {nullptr, e};
  return {std::move(conn), Error()};
}

Conn::~Conn() { PQfinish(conn_); }

bool Conn::Reusable() const {
  return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

std::string Conn::Host() const {
  const char* host = PQhost(conn_);
  return host == nullptr ? std::string() : std::string(host);
}

void Conn::onNotice(void* self, const PGresult* notice) {
  const std::string severity = field(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == "FATAL" || severity == "PANIC") static_cast<Conn*>(self)->server_reason_ = serverError(notice);
}

Error Conn::clientError() const {
  Error client = libpqError(conn_);
  if (!server_reason_) return client;
  return Errorf("%w; %s", server_reason_, client);
}

Error Conn::withStandbyHint(const Error& server) const {
  const auto* e = server.As<pgclient::PgError>();
  if (e == nullptr || e->Code != "25006") return server;
  // The server reports whether it is a standby at the start of the session and whenever that
  // changes; a read-only transaction on a primary gets the same code, and no hint.
  const char* standby = PQparameterStatus(conn_, "in_hot_standby");
  if (standby == nullptr || std::string_view(standby) != "on") return server;
  return Errorf("%w; the server is a standby: list the primary first or set PGTARGETSESSIONATTRS=read-write", server);
}

std::pair<ResultPtr, Error> Conn::check(PGresult* result) const {
  if (result == nullptr) return {nullptr, clientError()};
  ResultPtr owned(result);
  switch (PQresultStatus(result)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY: return {std::move(owned), Error()};
    default: break;
  }
  if (Error server = serverError(result)) return {nullptr, withStandbyHint(server)};
  std::string text = EscapeControls(trimNewlines(PQresultErrorMessage(result)));
  if (text.empty() || server_reason_) return {nullptr, clientError()};
  return {nullptr, Error::New(text)};
}

// A server that ends the session sends its reason as a FATAL error result before libpq reports the
// lost connection as a second one; both are kept, the server's first. Otherwise the first error
// stands, or the last result when there is none (the statements of a script run in turn).
std::pair<ResultPtr, Error> Conn::collect(int sent) const {
  if (sent == 0) return {nullptr, clientError()};
  ResultPtr last;
  Error err;
  while (true) {
    if (Error e = awaitResult()) return {nullptr, e};
    PGresult* raw = PQgetResult(conn_);
    if (raw == nullptr) break;
    auto [res, e] = check(raw);
    if (!e) {
      last = std::move(res);
    } else if (!err) {
      err = e;
    } else if (PQstatus(conn_) == CONNECTION_BAD) {
      err = Errorf("%w; %s", err, e);
    }
  }
  if (err) return {nullptr, err};
  return {std::move(last), Error()};
}

Error Conn::awaitResult() const {
  while (PQisBusy(conn_)) {
    if (pastCancelGrace()) return gaveUpError();
    if (watched_) {
      if (Error why = watched_->Abandoned()) return why;
    }
    if (deadline_ && Time::Now().UnixNano() >= deadline_->UnixNano()) return ErrNoAnswer;
    pollfd pfd{PQsocket(conn_), POLLIN, 0};
    if (pfd.fd < 0) return Error();
    if (::poll(&pfd, 1, kPollSliceMillis) <= 0) continue;
    if (watched_ && (pfd.revents & POLLIN) != 0) watched_->Received();
    if (PQconsumeInput(conn_) == 0) return Error();  // PQgetResult reports it
  }
  return Error();
}

std::pair<std::string, Error> Conn::quoteLiteral(std::string_view text) const {
  char* quoted = PQescapeLiteral(conn_, text.data(), text.size());
  if (quoted == nullptr) return {"", libpqError(conn_)};
  std::string out(quoted);
  PQfreemem(quoted);
  return {out, Error()};
}

// The parameter arrays of PQexecParams; `params` keeps the texts alive.
struct Conn::Params {
  std::vector<Param> params;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  explicit Params(const std::vector<Value>& args) {
    params.reserve(args.size());
    for (const Value& v : args) params.push_back(ToParam(v));
    for (const Param& p : params) {
      values.push_back(p.data ? p.data->data() : nullptr);
      lengths.push_back(p.data ? static_cast<int>(p.data->size()) : 0);
      formats.push_back(p.format);
    }
  }
  int size() const { return static_cast<int>(params.size()); }
};

std::pair<ResultPtr, Error> Conn::Exec(const Context& ctx, std::string_view query, const std::vector<Value>& args,
                                       bool simple, std::string_view shown) {
  if (Error e = ContextError(ctx)) return {nullptr, e};
  if (simple) {
    std::string text(query);
    if (!args.empty()) {
      auto [interpolated, err] =
          Interpolate(query, args, [this](std::string_view s) { return quoteLiteral(s); });
      if (err) return {nullptr, err};
      text = std::move(interpolated);
    }
    InFlight in_flight(*this, ctx, shown.empty() ? query : shown);
    return collect(PQsendQuery(conn_, text.c_str()));
  }
  Params p(args);
  const std::string text(query);
  InFlight in_flight(*this, ctx, shown.empty() ? query : shown);
  return collect(PQsendQueryParams(conn_, text.c_str(), p.size(), nullptr, p.values.data(), p.lengths.data(),
                                   p.formats.data(), 0));
}

std::pair<ResultPtr, Error> Conn::Parse(const Context& ctx, std::string_view query) {
  if (Error e = ContextError(ctx)) return {nullptr, e};
  const std::string text(query);
  InFlight in_flight(*this, ctx, query);
  return collect(PQsendPrepare(conn_, "", text.c_str(), 0, nullptr));
}

bool Conn::InBlock() const {
  const PGTransactionStatusType st = PQtransactionStatus(conn_);
  return st == PQTRANS_INTRANS || st == PQTRANS_INERROR || st == PQTRANS_ACTIVE;
}

namespace {

// Results read at most at the end of a pipeline before it is left: its sync and what follows.
constexpr int kPipelineEndTries = 4;

bool unknownStatement(const Error& err) {
  const auto* server = err.As<pgclient::PgError>();
  return server != nullptr && server->Code == "26000";
}

}  // namespace

std::pair<ResultPtr, Error> Conn::ExecCached(const Context& ctx, std::string_view query,
                                             const std::vector<Value>& args, const std::vector<std::string>& before) {
  if (Error e = ContextError(ctx)) return {nullptr, e};
  const Params params(args);
  InFlight in_flight(*this, ctx, query);
  std::string name;
  bool prepare = false;
  if (const std::string* known = cache_.Find(query)) {
    name = *known;
  } else {
    std::string evicted;
    name = cache_.Add(query, evicted);
    if (!evicted.empty()) stale_.push_back(std::move(evicted));
    prepare = true;
  }
  // Statements out of the cache are deallocated in the same round trip, ahead of this one.
  std::vector<std::string> steps = before;
  if (PQtransactionStatus(conn_) != PQTRANS_INERROR) {
    for (const std::string& n : stale_) steps.push_back("DEALLOCATE \"" + n + "\"");
    stale_.clear();
  }
  std::pair<ResultPtr, Error> out;
  bool prepared = false;
  if (!prepare && steps.empty()) {
    out = collect(PQsendQueryPrepared(conn_, name.c_str(), params.size(), params.values.data(),
                                      params.lengths.data(), params.formats.data(), 0));
  } else {
    out = pipeline(steps, prepare, name, query, params, prepared);
  }
  if (out.second && (prepare || StatementLost(out.second))) {
    cache_.Remove(query);
    // A statement that was prepared stays on the server until it is deallocated; one whose Parse
    // failed, or never ran, is not there to deallocate.
    const bool held = prepare ? prepared && PQstatus(conn_) == CONNECTION_OK : !unknownStatement(out.second);
    if (held) stale_.push_back(name);
  }
  return out;
}

std::pair<ResultPtr, Error> Conn::pipeline(const std::vector<std::string>& before, bool prepare,
                                           const std::string& name, std::string_view query, const Params& params,
                                           bool& prepared) {
  if (PQenterPipelineMode(conn_) == 0) return {nullptr, clientError()};
  const std::string text(query);
  int steps = 0;
  bool sent = true;
  for (const std::string& b : before) {
    sent = sent && PQsendQueryParams(conn_, b.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 0;
    ++steps;
  }
  if (prepare) {
    sent = sent && PQsendPrepare(conn_, name.c_str(), text.c_str(), 0, nullptr) != 0;
    ++steps;
  }
  sent = sent &&
         PQsendQueryPrepared(conn_, name.c_str(), params.size(), params.values.data(), params.lengths.data(),
                             params.formats.data(), 0) != 0;
  ++steps;
  sent = sent && PQpipelineSync(conn_) != 0;
  std::vector<ResultPtr> results(steps);
  Error err = readPipeline(sent, results);
  prepared = prepare && results[before.size()] != nullptr;
  if (err) return {nullptr, err};
  return {std::move(results.back()), Error()};
}

Error Conn::readPipeline(bool sent, std::vector<ResultPtr>& results) {
  Error err = sent ? Error() : clientError();
  bool lost = false;  // the lost connection is in `err`
  for (std::size_t i = 0; sent && i < results.size() && PQstatus(conn_) == CONNECTION_OK; ++i) {
    while (true) {
      if (Error e = awaitResult()) return e;
      PGresult* raw = PQgetResult(conn_);
      if (raw == nullptr) break;
      if (PQresultStatus(raw) == PGRES_PIPELINE_ABORTED) {
        PQclear(raw);
        continue;
      }
      auto [res, e] = check(raw);
      if (!e) {
        results[i] = std::move(res);
      } else if (!err) {
        err = e;
      } else if (PQstatus(conn_) == CONNECTION_BAD) {
        err = Errorf("%w; %s", err, e);
        lost = true;
      }
    }
  }
  // A server that ended the session gave its reason; the lost connection follows it, as in collect.
  if (err) {
    if (Error e = awaitResult()) return e;
  }
  if (err && !lost && PQstatus(conn_) == CONNECTION_BAD) err = Errorf("%w; %s", err, libpqError(conn_));
  // The end of the pipeline: its sync, then the connection leaves pipeline mode.
  for (int tries = 0; tries < kPipelineEndTries && PQexitPipelineMode(conn_) == 0; ++tries) {
    if (Error e = awaitResult()) return e;
    PQclear(PQgetResult(conn_));
  }
  return err;
}

std::pair<ResultPtr, Error> Conn::EndBlock(const Context& ctx, const char* command) {
  std::string text = command;
  std::vector<std::string> names = cache_.TakeAll();
  names.insert(names.end(), stale_.begin(), stale_.end());
  stale_.clear();
  for (const std::string& n : names) text += "; DEALLOCATE \"" + n + "\"";
  InFlight in_flight(*this, ctx, command);
  if (PQsendQuery(conn_, text.c_str()) == 0) return {nullptr, clientError()};
  std::pair<ResultPtr, Error> first;
  bool have_first = false;
  Error cleanup;
  while (true) {
    if (Error e = awaitResult()) return {nullptr, e};
    PGresult* raw = PQgetResult(conn_);
    if (raw == nullptr) break;
    auto res = check(raw);
    if (!have_first) {
      first = std::move(res);
      have_first = true;
    } else if (res.second && !cleanup) {
      cleanup = res.second;
    }
  }
  // A failed command skips the rest of the text; a name the server lost fails the rest. Either
  // way nothing of ours may stay behind.
  if (!names.empty() && (first.second || cleanup) && PQstatus(conn_) == CONNECTION_OK && !InBlock()) {
    (void)collect(PQsendQuery(conn_, "DEALLOCATE ALL"));
  }
  if (!have_first) first.second = clientError();
  const bool rolled_back = std::string_view(command) == "COMMIT" && !first.second &&
                           std::string_view(PQcmdStatus(first.first.get())) != "COMMIT";
  if (rolled_back) first.second = ErrCommitRolledBack;
  return first;
}

std::pair<ResultPtr, Error> Conn::ExecCommitting(const Context& ctx, const std::vector<std::string>& before,
                                                 const std::string& query, bool simple) {
  if (Error e = ContextError(ctx)) return {nullptr, e};
  if (simple || cache_.size() > 0 || !stale_.empty() || query.find(';') != std::string::npos) {
    auto [res, err] = Exec(ctx, Joined(before, query), {}, true, query);
    if (err) return {nullptr, err};
    if (Error end_err = EndBlock(ctx, "COMMIT").second) return {nullptr, end_err};
    return {std::move(res), Error()};
  }
  InFlight in_flight(*this, ctx, query);
  if (PQenterPipelineMode(conn_) == 0) return {nullptr, clientError()};
  bool sent = true;
  auto send = [&](const std::string& text) {
    sent = sent && PQsendQueryParams(conn_, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 0;
  };
  for (const std::string& b : before) send(b);
  send(query);
  send("COMMIT");
  sent = sent && PQpipelineSync(conn_) != 0;
  std::vector<ResultPtr> results(before.size() + 2);
  if (Error err = readPipeline(sent, results)) return {nullptr, err};
  if (!results.back() || std::string_view(PQcmdStatus(results.back().get())) != "COMMIT") {
    return {nullptr, ErrCommitRolledBack};
  }
  return {std::move(results[before.size()]), Error()};
}

std::string Joined(const std::vector<std::string>& before, std::string_view query) {
  std::string text;
  for (const std::string& b : before) text += b + "; ";
  text += query;
  return text;
}

Result MakeResult(const PGresult* result) {
  Result r;
  const char* tuples = result == nullptr ? "" : PQcmdTuples(const_cast<PGresult*>(result));
  std::string_view t(tuples);
  std::from_chars(t.data(), t.data() + t.size(), r.rows_affected);
  return r;
}

}  // namespace platform::sql::detail

namespace platform::sql {

int CancelStatements() noexcept { return detail::CancelRunning(); }

bool CancelWentUnanswered() noexcept { return detail::gave_up.load(); }

std::string ServerSilenceStatement(const pgclient::Config& config) {
  const std::map<std::string, std::string> s = detail::connectSettings(config);
  if (!detail::silenceLimitsApply(s)) return "";
  const std::vector<std::string> set =
      pgclient::OptionParameterNames(detail::settingOrEnv(s, "options", "PGOPTIONS"));
  std::string out;
  for (const SilenceLimit& limit : kSilenceLimits) {
    if (std::find(set.begin(), set.end(), limit.server) != set.end()) continue;
    out += Sprintf("%sset_config('%s', '%s', true)", out.empty() ? "SELECT " : ", ", limit.server, limit.value);
  }
  return out;
}

bool StatementLost(const Error& err) {
  const auto* server = err.As<pgclient::PgError>();
  return server != nullptr && (server->Code == "26000" || server->Code == "0A000");
}

}  // namespace platform::sql
