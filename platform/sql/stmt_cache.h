#pragma once

// The statements one connection has prepared, keyed by their text; private to the pool.

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::sql::detail {

// A bounded cache of prepared statement names, the least recently used evicted first. Names are
// unique across processes (the process id and a counter of the process), so that statements of
// two clients that share one server session through a pooler never meet.
class StmtCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;
  explicit StmtCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The name `text` is prepared under, or null; a hit becomes the most recently used.
  const std::string* Find(std::string_view text);
  // Adds `text` under a fresh name, which it returns; the name it replaces (`text` was there
  // already) or, when the cache is full, the name of the entry it evicts goes to `evicted` (the
  // server still holds that statement).
  const std::string& Add(std::string_view text, std::string& evicted);
  // Forgets `text`; its name goes to `dropped` when there is one.
  void Remove(std::string_view text, std::string* dropped = nullptr);
  // Every name, and the cache emptied.
  std::vector<std::string> TakeAll();
  std::size_t size() const { return order_.size(); }

  // A name no other statement of any process uses: "kiln_<pid>_<n>".
  static std::string NewName();

 private:
  struct Entry {
    std::string text, name;
  };
  std::size_t capacity_;
  std::list<Entry> order_;  // the most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys point into order_
};

}  // namespace platform::sql::detail
