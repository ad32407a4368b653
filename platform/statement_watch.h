#pragma once

// A watch over the statements a connection sends: the connection tells it when a statement starts
// and ends, and how its answer is coming in; the watch may end the client's wait for it.

#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/errors.h"
#include "platform/time.h"

namespace platform {

// Nanoseconds of a clock that never jumps (CLOCK_MONOTONIC).
inline std::int64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

// One statement on its way, shared by the connection that waits for its answer and the watch.
class StatementInProgress {
 public:
  // `backend_pid`: the server session the client was told it talks to; `host`: the host reached.
  StatementInProgress(std::int64_t backend_pid, std::string host, std::string text)
      : backend_pid_(backend_pid), host_(std::move(host)), text_(std::move(text)), started_(MonotonicNanos()),
        received_(started_) {}

  std::int64_t BackendPid() const { return backend_pid_; }
  const std::string& Host() const { return host_; }
  // The statement as the client sent it (the main one, without what went ahead of it).
  const std::string& Text() const { return text_; }
  // When it was sent, and when the last bytes of its answer arrived (its start until then), in
  // MonotonicNanos.
  std::int64_t StartedAt() const { return started_; }
  std::int64_t ReceivedAt() const { return received_.load(); }
  void Received() { received_.store(MonotonicNanos()); }

  // Ends the client's wait for the answer with `why`; the first reason given stays.
  void Abandon(Error why) {
    std::lock_guard lock(mu_);
    if (!abandoned_) abandoned_ = std::move(why);
    given_up_.store(true);
  }
  // The reason the wait was ended for, or an empty error.
  Error Abandoned() const {
    if (!given_up_.load()) return Error();
    std::lock_guard lock(mu_);
    return abandoned_;
  }

 private:
  const std::int64_t backend_pid_;
  const std::string host_;
  const std::string text_;
  const std::int64_t started_;
  std::atomic<std::int64_t> received_;
  std::atomic<bool> given_up_{false};
  mutable std::mutex mu_;
  Error abandoned_;
};

// What is told of every statement sent under a context that carries the watch (Context::WithWatch).
class StatementWatch {
 public:
  virtual ~StatementWatch() = default;
  // The statement was sent; it stays in progress until Ended.
  virtual void Started(const std::shared_ptr<StatementInProgress>& statement) = 0;
  // The client's wait for it is over (answered, failed or abandoned). Once this returns, the watch
  // writes nothing more about it, so that what the caller writes next comes after.
  virtual void Ended(const StatementInProgress& statement) = 0;
};

}  // namespace platform
