// The member table of a Json object: the members in one array, sorted by name.
//
// It stands in for std::map in nlohmann's basic_json and keeps the map's behaviour: members in
// ascending byte order of their names, one member per name, emplace and insert leave an
// existing member alone. One allocation holds all members, where the map took one per member:
// event data, a few short members each, takes about a third less memory this way.
//
// Unlike the map, adding or removing a member moves the members after it, so references to
// members do not survive a change to their object. Inserting members one by one in descending
// order costs a move of every member each time: readers of large objects collect the members
// first and hand them over with assign_members().
#pragma once

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace hl::models {

template <class Key, class T, class IgnoredLess = std::less<>, class IgnoredAllocator = void>
class JsonMembers : public std::vector<std::pair<Key, T>> {
 public:
  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<std::pair<Key, T>>;
  using value_type = typename Container::value_type;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using key_compare = std::less<>;

  JsonMembers() = default;
  template <class It>
  JsonMembers(It first, It last) {
    for (; first != last; ++first) emplace(first->first, T(first->second));
  }
  JsonMembers(std::initializer_list<value_type> init) : JsonMembers(init.begin(), init.end()) {}

  // Takes members in any order; of members with the same name the last one stays.
  void assign_members(Container members) {
    std::stable_sort(members.begin(), members.end(),
                     [](const value_type& a, const value_type& b) { return a.first < b.first; });
    Container& self = *this;
    self.clear();
    self.reserve(members.size());
    for (auto& m : members) {
      if (!self.empty() && self.back().first == m.first)
        self.back().second = std::move(m.second);
      else
        self.push_back(std::move(m));
    }
  }

  template <class K>
  iterator lower_bound(const K& key) {
    return std::lower_bound(this->begin(), this->end(), key, Less{});
  }
  template <class K>
  const_iterator lower_bound(const K& key) const {
    return std::lower_bound(this->begin(), this->end(), key, Less{});
  }
  template <class K>
  iterator find(const K& key) {
    auto it = lower_bound(key);
    return it != this->end() && !(std::string_view(key) < std::string_view(it->first)) ? it : this->end();
  }
  template <class K>
  const_iterator find(const K& key) const {
    auto it = lower_bound(key);
    return it != this->end() && !(std::string_view(key) < std::string_view(it->first)) ? it : this->end();
  }
  template <class K>
  size_type count(const K& key) const {
    return find(key) != this->end() ? 1 : 0;
  }
  template <class K>
  bool contains(const K& key) const {
    return find(key) != this->end();
  }

  template <class K, class V>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    auto it = position(key);
    if (it != this->end() && std::string_view(it->first) == std::string_view(key)) return {it, false};
    return {Container::emplace(it, Key(std::forward<K>(key)), T(std::forward<V>(value))), true};
  }
  template <class K, class V>
  iterator emplace_hint(const_iterator, K&& key, V&& value) {
    return emplace(std::forward<K>(key), std::forward<V>(value)).first;
  }
  template <class K, class V>
  std::pair<iterator, bool> insert_or_assign(K&& key, V&& value) {
    auto it = position(key);
    if (it != this->end() && std::string_view(it->first) == std::string_view(key)) {
      it->second = std::forward<V>(value);
      return {it, false};
    }
    return {Container::emplace(it, Key(std::forward<K>(key)), T(std::forward<V>(value))), true};
  }
  std::pair<iterator, bool> insert(const value_type& m) { return emplace(m.first, m.second); }
  std::pair<iterator, bool> insert(value_type&& m) { return emplace(std::move(m.first), std::move(m.second)); }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) emplace(first->first, first->second);
  }

  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T()).first->second;
  }
  template <class K>
  const T& operator[](const K& key) const {
    return at(key);
  }
  template <class K>
  T& at(const K& key) {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  const T& at(const K& key) const {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }

  iterator erase(const_iterator pos) { return Container::erase(pos); }
  iterator erase(iterator pos) { return Container::erase(pos); }
  iterator erase(const_iterator first, const_iterator last) { return Container::erase(first, last); }
  iterator erase(iterator first, iterator last) { return Container::erase(first, last); }
  template <class K, class = std::enable_if_t<!std::is_convertible_v<K, const_iterator>>>
  size_type erase(const K& key) {
    auto it = find(key);
    if (it == this->end()) return 0;
    Container::erase(it);
    return 1;
  }

 private:
  struct Less {
    template <class K>
    bool operator()(const value_type& m, const K& key) const {
      return std::string_view(m.first) < std::string_view(key);
    }
  };
  // Where `key` is or would go; the end when it sorts after every member (the common case of
  // members that come in order).
  template <class K>
  iterator position(const K& key) {
    if (this->empty() || std::string_view(this->back().first) < std::string_view(key)) return this->end();
    return lower_bound(key);
  }
};

}  // namespace hl::models
