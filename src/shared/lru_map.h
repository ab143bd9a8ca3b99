#pragma once

#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmesh::shared {

// A table by text keys that forgets its least recently used entries once it holds more than
// `capacity`. Not thread-safe. A pointer to a value is valid until the next put or erase.
template <typename V>
class LruMap {
 public:
  // An entry for which `pinned` holds is never forgotten; the table outgrows its capacity instead.
  explicit LruMap(std::size_t capacity, std::function<bool(const V&)> pinned = nullptr)
      : capacity_(capacity), pinned_(std::move(pinned)) {}
  LruMap(const LruMap&) = delete;
  LruMap& operator=(const LruMap&) = delete;

  // Null when there is none. Finding an entry counts as using it.
  V* find(std::string_view key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    entries_.splice(entries_.end(), entries_, found->second);
    return &found->second->value;
  }

  void put(std::string_view key, V value) {
    erase(key);
    makeRoom();
    const auto entry = entries_.insert(entries_.end(), {std::string(key), std::move(value)});
    index_.emplace(entry->key, entry);
  }

  // Calls `visit` for each value, least recently used first, without counting it as a use.
  template <typename F>
  void forEach(F&& visit) const {
    for (const Entry& entry : entries_) visit(entry.value);
  }

  // Forgets the least recently used entry that is not pinned, looking at a few only; false when it
  // found none.
  bool evictOne() {
    constexpr int kMaxLooks = 8;
    for (int looks = 0; looks < kMaxLooks && !entries_.empty(); ++looks) {
      if (!pinned_ || !pinned_(entries_.front().value)) return erase(entries_.front().key);
      entries_.splice(entries_.end(), entries_, entries_.begin());
    }
    return false;
  }

  std::size_t size() const { return entries_.size(); }

  void clear() {
    index_.clear();
    entries_.clear();
  }

  // Whether there was such an entry.
  bool erase(std::string_view key) {
    const auto node = index_.extract(key);
    if (node) entries_.erase(node.mapped());
    return !node.empty();
  }

 private:
  struct Entry {
    std::string key;
    V value;
  };

  // Looks at a few entries only, so that a table full of pinned ones stays fast.
  void makeRoom() {
    constexpr int kMaxEvictions = 8;
    for (int evicted = 0; evicted < kMaxEvictions && entries_.size() >= capacity_; ++evicted) {
      if (!evictOne()) return;
    }
  }

  const std::size_t capacity_;  // above zero
  const std::function<bool(const V&)> pinned_;
  std::list<Entry> entries_;  // least recently used first
  std::unordered_map<std::string_view, typename std::list<Entry>::iterator> index_;
};

}  // namespace quillmesh::shared
