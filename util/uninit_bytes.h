// A byte vector whose new elements are left uninitialised instead of zeroed:
// for buffers that their producer fills whole right after sizing them (a
// read's reply data), where zeroing first would only cost a pass over memory.
// Reading an element before it was written is undefined, as with any
// uninitialised memory. Copies, inserts and assignments from values work as
// for std::vector.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvolan {

template <typename T>
class DefaultInitAllocator : public std::allocator<T> {
 public:
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;

  // Value-initialisation (what resize and the size constructor ask for)
  // becomes default-initialisation: nothing is written for trivial types.
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    std::allocator_traits<std::allocator<T>>::construct(static_cast<std::allocator<T>&>(*this), p,
                                                         std::forward<Args>(args)...);
  }
};

using UninitBytes = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

// Equal to a plain byte vector holding the same bytes (found by argument-
// dependent lookup through the allocator; either operand order works).
inline bool operator==(const UninitBytes& a, const std::vector<uint8_t>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace orvolan
