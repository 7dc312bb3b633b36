#pragma once
// Vectors made and dropped once per tree node, without an allocation each.

#include <cstddef>
#include <utility>
#include <vector>

namespace trov_arrow {

/// A vector whose storage goes back to its thread's spares when it is
/// dropped, and that can take a spare's storage instead of allocating: a
/// node's decision slice lives only while the node is split, so a few
/// spares per thread serve every node of every tree.
template <class T>
class SpareVector : public std::vector<T> {
 public:
  SpareVector() = default;
  SpareVector(std::vector<T> v) : std::vector<T>(std::move(v)) {}  // NOLINT: a vector is one
  SpareVector(const SpareVector&) = default;
  SpareVector& operator=(const SpareVector&) = default;
  SpareVector(SpareVector&&) noexcept = default;
  SpareVector& operator=(SpareVector&& other) noexcept {
    give_back();
    std::vector<T>::operator=(std::move(other));
    return *this;
  }
  ~SpareVector() { give_back(); }

  /// Empties this vector, taking a spare's storage when it has none.
  void take_spare() {
    this->clear();
    auto& spares = thread_spares();
    if (this->capacity() == 0 && !spares.empty()) {
      std::vector<T>::swap(spares.back());
      spares.pop_back();
    }
  }

 private:
  static constexpr std::size_t kMaxSpares = 8;

  void give_back() noexcept {
    if (this->capacity() == 0) return;
    auto& spares = thread_spares();
    if (spares.size() >= kMaxSpares) return;
    this->clear();
    try {
      spares.push_back(std::move(static_cast<std::vector<T>&>(*this)));
    } catch (...) {
      // No room to keep it: the storage is simply freed.
    }
  }
  static std::vector<std::vector<T>>& thread_spares() {
    thread_local std::vector<std::vector<T>> spares;
    return spares;
  }
};

}  // namespace trov_arrow
