// ConstMapView: a read-only view of a map of shared objects (the array's drives by guid, its
// groups by id). Lookup and iteration hand out the objects as `std::shared_ptr<const T>`, so a
// reader can neither change the map nor an object in it: a change is an operation of the
// array. The view holds a reference to the map and is valid while the map's owner's lock is
// held (the view is taken under it and used under it); an object a reader keeps beyond that is
// kept alive by its shared pointer but may change meanwhile.
//
// An entry is handed out by value (`first`: the key, `second`: the object), so a loop binds it
// as `const auto& [key, obj]` or `auto [key, obj]`.
#pragma once

#include <cstddef>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

namespace zolva {

template <typename K, typename T>
class ConstMapView {
 public:
  using Map = std::map<K, std::shared_ptr<T>>;
  using key_type = K;
  using mapped_type = std::shared_ptr<const T>;
  using value_type = std::pair<const K&, std::shared_ptr<const T>>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ConstMapView::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    // it->second reads through a value held by the proxy the arrow returns.
    struct pointer {
      value_type entry;
      const value_type* operator->() const { return &entry; }
    };

    const_iterator() = default;
    explicit const_iterator(typename Map::const_iterator it) : it_(it) {}

    value_type operator*() const { return value_type(it_->first, it_->second); }
    pointer operator->() const { return pointer{**this}; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++it_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return it_ == other.it_; }
    bool operator!=(const const_iterator& other) const { return it_ != other.it_; }

   private:
    typename Map::const_iterator it_{};
  };
  using iterator = const_iterator;

  explicit ConstMapView(const Map& map) : map_(&map) {}

  const_iterator begin() const { return const_iterator(map_->begin()); }
  const_iterator end() const { return const_iterator(map_->end()); }
  const_iterator find(const K& key) const { return const_iterator(map_->find(key)); }
  std::size_t size() const { return map_->size(); }
  bool empty() const { return map_->empty(); }
  std::size_t count(const K& key) const { return map_->count(key); }
  bool contains(const K& key) const { return map_->count(key) != 0; }
  // The object under `key`; a key that is not there throws std::out_of_range, as map::at does.
  std::shared_ptr<const T> at(const K& key) const { return map_->at(key); }
  // The object under `key`, or null when the key is not there (or holds no object).
  std::shared_ptr<const T> get(const K& key) const {
    auto it = map_->find(key);
    return it == map_->end() ? nullptr : std::shared_ptr<const T>(it->second);
  }

 private:
  const Map* map_;
};

}  // namespace zolva
