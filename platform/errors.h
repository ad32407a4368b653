#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

// A fixed error text whose address is its identity; constexpr, so start-up tables elsewhere may hold it.
struct Sentinel {
  std::string_view text;
};

// Extra data an error may carry (for instance a server error's SQLSTATE); found again with As<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

// An error value. Empty means "no error"; copies share one immutable node.
class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor)
  static Error New(std::string text);
  // An error with the given text that carries `detail`.
  static Error WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail);
  // `format` holds one "%w": the cause's text goes there, and the cause stays reachable.
  static Error Wrap(std::string_view format, const Error& cause);
  // An error with the given (already formatted) text whose cause is `cause`.
  static Error WithCause(std::string text, const Error& cause);
  // "%v; %w": the texts of both, but only `next` stays reachable.
  static Error Join(const Error& first, const Error& next);

  explicit operator bool() const { return node_ != nullptr; }
  // The full text; empty for "no error".
  std::string_view Message() const;
  // The same text as a string.
  std::string String() const { return std::string(Message()); }
  // True when this error, or a cause it wraps, is `target`: the same node or sentinel.
  bool Is(const Error& target) const;
  // The directly wrapped cause, or an empty error.
  Error Unwrap() const;
  // The first detail of type T along the chain of causes, or nullptr.
  template <class T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (const auto* d = dynamic_cast<const T*>(n->detail.get())) return d;
    }
    return nullptr;
  }
  // True when both handles share one node (or are both empty).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    const Sentinel* sentinel = nullptr;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Free-function form of Error::Is, for readability at call sites.
inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

}  // namespace platform
