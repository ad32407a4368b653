/*
 * Pairs a list of entries in order of use with a hash map from each text to its list node, so a
 * hit can be promoted and the oldest entry evicted without a search. Adding drops an equal text
 * first, then evicts from the back only if that freed nothing, so at most one name is reported per
 * call.
 */
#include "platform/sql/stmt_cache.h"

#include <unistd.h>

#include <atomic>

namespace platform::sql::detail {

std::string StmtCache::NewName() {
  static std::atomic<unsigned long long> counter = 0;
  return "kiln_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

const std::string* StmtCache::Find(std::string_view text) {
  auto found = index_.find(text);
  if (found == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, found->second);
  return &found->second->name;
}

const std::string& StmtCache::Add(std::string_view text, std::string& evicted) {
  evicted.clear();
  Remove(text, &evicted);  // a text added again frees its place: then nothing else is evicted
  if (evicted.empty() && order_.size() >= capacity_) {
    evicted = std::move(order_.back().name);
    // The map key views the text inside this node, so it must go before the node does.
    index_.erase(order_.back().text);
    order_.pop_back();
  }
  order_.push_front(Entry{std::string(text), NewName()});
  index_.emplace(order_.front().text, order_.begin());
  return order_.front().name;
}

void StmtCache::Remove(std::string_view text, std::string* dropped) {
  auto found = index_.find(text);
  if (found == index_.end()) return;
  if (dropped != nullptr) *dropped = found->second->name;
  auto entry = found->second;
  index_.erase(found);
  order_.erase(entry);
}

std::vector<std::string> StmtCache::TakeAll() {
  std::vector<std::string> names;
  names.reserve(order_.size());
  for (Entry& e : order_) names.push_back(std::move(e.name));
  index_.clear();
  order_.clear();
  return names;
}

}  // namespace platform::sql::detail
