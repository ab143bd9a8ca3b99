// The members of a JSON object, for Json's object type.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// In a namespace of its own: as a template argument of Json it joins the namespaces that lookup by
// argument searches for every call with a Json, which should find nothing more than it did.
namespace quillmesh::shared::json_object {

// One array of members kept sorted by key in byte order: an object is one allocation whatever its
// size, a lookup is a short scan or a binary search and iteration is in the order a std::map of the
// same keys has, so every text written from it is the same. Unlike std::map, an insertion or an
// erasure moves the members after it and may move them all: no reference, pointer or iterator into
// the map survives one. Take them again after the map has changed.
//
// The template parameters are those that nlohmann::basic_json gives its object type; the comparator
// and the allocator are not used (keys compare as bytes, members live in a std::vector).
template <class Key, class T, class IgnoredCompare = std::less<>,
          class IgnoredAllocator = std::allocator<std::pair<const Key, T>>>
class FlatMap {
 public:
  using key_type = Key;
  using mapped_type = T;
  // The key is not const, so that members can move when others come or go; never assign to it.
  using value_type = std::pair<Key, T>;
  using key_compare = std::less<>;
  using storage_type = std::vector<value_type>;
  using size_type = typename storage_type::size_type;
  using difference_type = typename storage_type::difference_type;
  using reference = value_type&;
  using const_reference = const value_type&;
  using iterator = typename storage_type::iterator;
  using const_iterator = typename storage_type::const_iterator;
  using reverse_iterator = typename storage_type::reverse_iterator;
  using const_reverse_iterator = typename storage_type::const_reverse_iterator;

  // The room of a first allocation: most objects on the wire have a few members.
  static constexpr size_type kFirstRoom = 4;

  FlatMap() noexcept = default;

  // Of members with equal keys, the first stays, as in a std::map built from the same range.
  template <std::input_iterator It>
  FlatMap(It first, It last) {
    insert(first, last);
  }
  FlatMap(std::initializer_list<value_type> members) { insert(members.begin(), members.end()); }

  // Members in any order; of members with equal keys, the one that comes last stays.
  static FlatMap fromUnsorted(storage_type members) {
    FlatMap map;
    map.members_ = std::move(members);
    map.restoreOrder();
    return map;
  }

  iterator begin() noexcept { return members_.begin(); }
  const_iterator begin() const noexcept { return members_.begin(); }
  const_iterator cbegin() const noexcept { return members_.cbegin(); }
  iterator end() noexcept { return members_.end(); }
  const_iterator end() const noexcept { return members_.end(); }
  const_iterator cend() const noexcept { return members_.cend(); }
  reverse_iterator rbegin() noexcept { return members_.rbegin(); }
  const_reverse_iterator rbegin() const noexcept { return members_.rbegin(); }
  reverse_iterator rend() noexcept { return members_.rend(); }
  const_reverse_iterator rend() const noexcept { return members_.rend(); }

  bool empty() const noexcept { return members_.empty(); }
  size_type size() const noexcept { return members_.size(); }
  size_type max_size() const noexcept { return members_.max_size(); }
  void clear() noexcept { members_.clear(); }
  void reserve(size_type count) { members_.reserve(count); }
  void swap(FlatMap& other) noexcept { members_.swap(other.members_); }
  friend void swap(FlatMap& a, FlatMap& b) noexcept { a.swap(b); }

  template <class K>
  iterator lower_bound(const K& key) {
    return begin() + placeOf(std::string_view(key));
  }
  template <class K>
  const_iterator lower_bound(const K& key) const {
    return begin() + placeOf(std::string_view(key));
  }

  template <class K>
  iterator find(const K& key) {
    return begin() + indexOf(std::string_view(key));
  }
  template <class K>
  const_iterator find(const K& key) const {
    return begin() + indexOf(std::string_view(key));
  }
  template <class K>
  size_type count(const K& key) const {
    return indexOf(std::string_view(key)) == size() ? 0 : 1;
  }
  template <class K>
  bool contains(const K& key) const {
    return count(key) != 0;
  }

  // Throws std::out_of_range when there is no such key.
  template <class K>
  T& at(const K& key) {
    return members_[checkedIndexOf(std::string_view(key))].second;
  }
  template <class K>
  const T& at(const K& key) const {
    return members_[checkedIndexOf(std::string_view(key))].second;
  }

  T& operator[](const Key& key) { return try_emplace(key).first->second; }
  T& operator[](Key&& key) { return try_emplace(std::move(key)).first->second; }
  template <class K>
  requires(!std::is_same_v<std::remove_cvref_t<K>, Key>) T& operator[](K&& key) {
    return try_emplace(std::forward<K>(key)).first->second;
  }

  // The key's member made of `args` if the key is new; the member there if not.
  template <class K, class... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    const std::string_view wanted(key);
    const size_type at = placeOf(wanted);
    if (at < size() && same(members_[at].first, wanted)) return {begin() + at, false};
    return {insertAt(at, std::forward<K>(key), std::forward<Args>(args)...), true};
  }
  template <class K, class... Args>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
    return try_emplace(std::forward<K>(key), std::forward<Args>(args)...);
  }

  // As try_emplace, starting from `hint` when it is the key's place.
  template <class K, class... Args>
  iterator emplace_hint(const_iterator hint, K&& key, Args&&... args) {
    const auto at = static_cast<size_type>(hint - cbegin());
    if (isPlaceOf(at, std::string_view(key))) {
      return insertAt(at, std::forward<K>(key), std::forward<Args>(args)...);
    }
    return try_emplace(std::forward<K>(key), std::forward<Args>(args)...).first;
  }

  // Moves in the members of [first, last), whose keys are new and in byte order, as try_emplace
  // of each would, but all at `hint` by one move of the members after it when that is where all
  // of them go: a run of keys that sort together costs one shift instead of one a member.
  template <std::random_access_iterator It>
  void insertRun(const_iterator hint, It first, It last) {
    const auto at = static_cast<size_type>(hint - cbegin());
    const bool sorted = std::ranges::adjacent_find(first, last, [](const auto& a, const auto& b) {
                          return !below(keyOf(a), keyOf(b));
                        }) == last;
    if (first == last || !sorted || !isPlaceOf(at, keyOf(*first)) ||
        !isPlaceOf(at, keyOf(*(last - 1)))) {
      for (; first != last; ++first) try_emplace(std::move(first->first), std::move(first->second));
      return;
    }
    if constexpr (kMovesOnEveryChange) moveToNewRoom();
    members_.insert(begin() + static_cast<difference_type>(at), std::make_move_iterator(first),
                    std::make_move_iterator(last));
  }

  template <class K, class M>
  std::pair<iterator, bool> insert_or_assign(K&& key, M&& value) {
    auto placed = try_emplace(std::forward<K>(key), std::forward<M>(value));
    if (!placed.second) placed.first->second = std::forward<M>(value);
    return placed;
  }

  std::pair<iterator, bool> insert(const value_type& member) {
    return try_emplace(member.first, member.second);
  }
  std::pair<iterator, bool> insert(value_type&& member) {
    return try_emplace(std::move(member.first), std::move(member.second));
  }
  template <class P>
  requires(!std::is_same_v<std::remove_cvref_t<P>, value_type> &&
           std::is_constructible_v<value_type, P&&>) std::pair<iterator, bool> insert(P&& member) {
    return insert(value_type(std::forward<P>(member)));
  }
  // Of members with equal keys, the first stays.
  template <std::input_iterator It>
  void insert(It first, It last) {
    for (; first != last; ++first) try_emplace(first->first, first->second);
  }

  iterator erase(const_iterator at) { return afterErasure(members_.erase(at)); }
  iterator erase(iterator at) { return afterErasure(members_.erase(at)); }
  iterator erase(const_iterator first, const_iterator last) {
    return afterErasure(members_.erase(first, last));
  }
  template <class K>
  requires(!std::is_convertible_v<const K&, const_iterator> &&
           !std::is_convertible_v<const K&, iterator>) size_type erase(const K& key) {
    const size_type at = indexOf(std::string_view(key));
    if (at == size()) return 0;
    erase(cbegin() + static_cast<difference_type>(at));
    return 1;
  }

  friend bool operator==(const FlatMap& a, const FlatMap& b) { return a.members_ == b.members_; }
  friend auto operator<=>(const FlatMap& a, const FlatMap& b) { return a.members_ <=> b.members_; }

 private:
  // Up to this many members, an exact lookup compares every key: most differ in length, which
  // costs less than the byte comparisons of a binary search.
  static constexpr size_type kScanned = 16;
#if defined(__SANITIZE_ADDRESS__)
  static constexpr bool kMovesOnEveryChange = true;
#elif defined(__has_feature)
  static constexpr bool kMovesOnEveryChange = __has_feature(address_sanitizer);
#else
  static constexpr bool kMovesOnEveryChange = false;
#endif

  static std::string_view keyOf(const value_type& member) { return member.first; }

  // Keys in byte order, as std::string_view orders them; most keys differ in their first byte, where
  // this spares the call to memcmp.
  static bool below(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0]) {
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    }
    return a < b;
  }

  // The same for equality: keys of one length mostly differ in their last byte. The rest is
  // compared in words that may overlap, without a call to memcmp, so that a scan of a few
  // members needs no frame.
  static bool same(std::string_view a, std::string_view b) {
    const std::size_t size = a.size();
    if (size != b.size()) return false;
    if (size == 0) return true;
    if (a.back() != b.back()) return false;
    const char* left = a.data();
    const char* right = b.data();
    if (size < 4) return left[0] == right[0] && left[size / 2] == right[size / 2];
    if (size < 8) {
      return sameWord<std::uint32_t>(left, right) &&
             sameWord<std::uint32_t>(left + size - 4, right + size - 4);
    }
    for (std::size_t at = 0; at + 8 < size; at += 8) {
      if (!sameWord<std::uint64_t>(left + at, right + at)) return false;
    }
    return sameWord<std::uint64_t>(left + size - 8, right + size - 8);
  }

  template <class Word>
  static bool sameWord(const char* a, const char* b) {
    Word left;
    Word right;
    std::memcpy(&left, a, sizeof(Word));
    std::memcpy(&right, b, sizeof(Word));
    return left == right;
  }

  // Where `key` is or would go. Members are most often added in order, so the end is tried first.
  size_type placeOf(std::string_view key) const {
    const size_type size = members_.size();
    if (size == 0 || below(keyOf(members_[size - 1]), key)) return size;
    size_type low = 0;
    size_type count = size - 1;  // the last member is not below `key`
    while (count > 0) {
      const size_type half = count / 2;
      if (below(keyOf(members_[low + half]), key)) {
        low += half + 1;
        count -= half + 1;
      } else {
        count = half;
      }
    }
    return low;
  }

  bool isPlaceOf(size_type at, std::string_view key) const {
    return (at == 0 || below(keyOf(members_[at - 1]), key)) &&
           (at == members_.size() || below(key, keyOf(members_[at])));
  }

  // The index of `key`'s member, or size() when there is none.
  size_type indexOf(std::string_view key) const {
    const size_type size = members_.size();
    if (size <= kScanned) {
      for (size_type at = 0; at < size; ++at) {
        if (same(keyOf(members_[at]), key)) return at;
      }
      return size;
    }
    return searchedIndexOf(key);
  }

  // Out of line, as its comparisons call memcmp: the scan of a small object then needs no frame.
  [[gnu::noinline]] size_type searchedIndexOf(std::string_view key) const {
    const size_type size = members_.size();
    const size_type at = placeOf(key);
    return at < size && same(keyOf(members_[at]), key) ? at : size;
  }

  size_type checkedIndexOf(std::string_view key) const {
    const size_type at = indexOf(key);
    if (at == members_.size()) throw std::out_of_range("key not found");
    return at;
  }

  // The member is made before any other moves, so `key` and `args` may refer into this map.
  template <class K, class... Args>
  iterator insertAt(size_type at, K&& key, Args&&... args) {
    value_type member(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                      std::forward_as_tuple(std::forward<Args>(args)...));
    if (members_.size() == members_.capacity()) {
      // Moved once into the larger room, around the new member, rather than moved and then shifted.
      storage_type larger;
      larger.reserve(std::max(kFirstRoom, 2 * members_.capacity()));
      const auto place = begin() + static_cast<difference_type>(at);
      std::move(begin(), place, std::back_inserter(larger));
      larger.push_back(std::move(member));
      std::move(place, end(), std::back_inserter(larger));
      members_.swap(larger);
      return begin() + static_cast<difference_type>(at);
    }
    if constexpr (kMovesOnEveryChange) moveToNewRoom();
    return members_.insert(begin() + static_cast<difference_type>(at), std::move(member));
  }

  iterator afterErasure(iterator next) {
    if constexpr (kMovesOnEveryChange) {
      const auto at = next - begin();
      moveToNewRoom();
      return begin() + at;
    }
    return next;
  }

  // Under AddressSanitizer every change moves the members, so that a reference into the map that
  // is used after a change is reported, whether or not the change had to move it.
  void moveToNewRoom() {
    storage_type moved;
    moved.reserve(members_.capacity());
    std::ranges::move(members_, std::back_inserter(moved));
    members_.swap(moved);
  }

  // Sorts members stably by key and keeps the last of each run of equal keys.
  void restoreOrder() {
    auto& all = members_;
    const auto strictlyBelow = [](const value_type& a, const value_type& b) {
      return below(keyOf(a), keyOf(b));
    };
    const auto notBelow = [](const value_type& a, const value_type& b) {
      return !below(keyOf(a), keyOf(b));
    };
    if (std::ranges::adjacent_find(all, notBelow) == all.end()) return;
    if (all.size() <= kScanned) {
      // Insertion sort: stable, and without the buffer that stable_sort allocates.
      for (auto at = all.begin() + 1; at < all.end(); ++at) {
        if (!strictlyBelow(*at, *(at - 1))) continue;
        value_type moving = std::move(*at);
        auto to = at;
        for (; to != all.begin() && strictlyBelow(moving, *(to - 1)); --to)
          *to = std::move(*(to - 1));
        *to = std::move(moving);
      }
    } else {
      std::ranges::stable_sort(all, strictlyBelow);
    }
    auto out = all.begin();
    for (auto at = all.begin(); at != all.end(); ++at) {
      if (std::next(at) != all.end() && same(keyOf(*at), keyOf(*std::next(at)))) continue;
      if (out != at) *out = std::move(*at);
      ++out;
    }
    all.erase(out, all.end());
  }

  storage_type members_;
};

}  // namespace quillmesh::shared::json_object

namespace quillmesh::shared {
using json_object::FlatMap;
}  // namespace quillmesh::shared
