#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "platform/statement_watch.h"
#include "platform/time.h"

namespace platform {

// Cancellation and deadline carried along a call; the default is the background context, which
// never ends. Copies share one cancellation flag.
class Context {
 public:
  Context() = default;
  static Context Background() { return Context(); }
  // A context that ends when Cancel() is called on it or on any of its copies.
  static Context WithCancel() {
    Context c;
    c.cancelled_ = std::make_shared<std::atomic<bool>>(false);
    return c;
  }
  // A copy that also ends at `deadline`.
  Context WithDeadline(Time deadline) const {
    Context c = *this;
    c.deadline_ = deadline;
    return c;
  }
  void Cancel() const {
    if (cancelled_) cancelled_->store(true);
  }
  bool Done() const {
    if (cancelled_ && cancelled_->load()) return true;
    return deadline_ && Time::Now().UnixNano() >= deadline_->UnixNano();
  }
  const std::optional<Time>& Deadline() const { return deadline_; }
  bool IsBackground() const { return !cancelled_ && !deadline_; }
  // A copy under which every statement sent is told to `watch` while it runs.
  Context WithWatch(std::shared_ptr<StatementWatch> watch) const {
    Context c = *this;
    c.watch_ = std::move(watch);
    return c;
  }
  // The watch of the statements sent under this context; null when there is none.
  const std::shared_ptr<StatementWatch>& Watch() const { return watch_; }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::optional<Time> deadline_;
  std::shared_ptr<StatementWatch> watch_;
};

}  // namespace platform
