/*
 * Builds errors as immutable nodes linked from outer text to inner cause. The factories create a
 * node, or hand back an existing handle when there is nothing to join, and Is follows the cause
 * links to find a match.
 */
#include "platform/errors.h"

namespace platform {

// The text is copied but the address is kept, so the sentinel must outlive the errors made from
// it. Each conversion makes a new node, which is why Is also compares sentinel addresses.
Error::Error(const Sentinel& sentinel)
    : node_(std::make_shared<const Node>(Node{std::string(sentinel.text), &sentinel, nullptr, nullptr})) {}

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr, nullptr}));
}

Error Error::WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr, std::move(detail)}));
}

Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, cause.node_, nullptr}));
}

Error Error::Wrap(std::string_view format, const Error& cause) {
  std::string text;
  const std::size_t at = format.find("%w");
  // Without a "%w" the format becomes the text unchanged, yet the cause is still linked. Only the
  // first "%w" is replaced.
  if (at == std::string_view::npos) {
    text = std::string(format);
  } else {
    text.append(format.substr(0, at));
    text.append(cause.Message());
    text.append(format.substr(at + 2));
  }
  return WithCause(std::move(text), cause);
}

Error Error::Join(const Error& first, const Error& next) {
  if (!first) return next;
  if (!next) return first;
  std::string text(first.Message());
  text.append("; ");
  text.append(next.Message());
  return WithCause(std::move(text), next);
}

std::string_view Error::Message() const { return node_ ? std::string_view(node_->text) : std::string_view(); }

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target.node_) return !node_;
  const Sentinel* want = target.node_->sentinel;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
    if (want != nullptr && n->sentinel == want) return true;
  }
  return false;
}

Error Error::Unwrap() const { return node_ ? Error(node_->cause) : Error(); }

}  // namespace platform
