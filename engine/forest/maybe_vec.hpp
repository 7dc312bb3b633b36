/*
 * Holds a list either in full or as a bare count, in one variant whose form is fixed by kept() or
 * counted(); push and merge keep that form, so len() means the same in both.
 */
#pragma once
// A list of items that is either kept or only counted.

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "engine/error.hpp"

namespace qel {

template <class T>
class MaybeVec {
 public:
  struct Counted {
    std::uint64_t count = 0;
  };

  static MaybeVec kept(std::vector<T> items = {}) { return MaybeVec(std::move(items)); }
  static MaybeVec counted(std::uint64_t n = 0) { return MaybeVec(Counted{n}); }

  bool is_kept() const { return std::holds_alternative<std::vector<T>>(v_); }
  // Both forms report the same length: kept() with three items and counted(3) each give 3.
  std::uint64_t len() const {
    return is_kept() ? std::get<std::vector<T>>(v_).size() : std::get<Counted>(v_).count;
  }
  // Only valid on the kept form; std::get throws std::bad_variant_access on a counted one.
  const std::vector<T>& items() const { return std::get<std::vector<T>>(v_); }
  std::vector<T>& items() { return std::get<std::vector<T>>(v_); }

  void push(T item) {
    if (is_kept()) {
      std::get<std::vector<T>>(v_).push_back(std::move(item));
    } else {
      std::get<Counted>(v_).count += 1;
    }
  }

  // Appends the other's items after this list's, in their order, or adds its count; mixing the two
  // forms panics.
  void merge(MaybeVec&& other) {
    if (is_kept() && other.is_kept()) {
      auto& mine = items();
      for (T& t : other.items()) mine.push_back(std::move(t));
    } else if (!is_kept() && !other.is_kept()) {
      std::get<Counted>(v_).count += std::get<Counted>(other.v_).count;
    } else {
      panic("Merging forests with and without trees");
    }
  }

 private:
  explicit MaybeVec(std::vector<T> items) : v_(std::move(items)) {}
  explicit MaybeVec(Counted c) : v_(c) {}
  std::variant<std::vector<T>, Counted> v_;
};

}  // namespace qel
