// Buffers for plaintext secrets: every block they give back to the heap is overwritten with zero bytes
// first, including the old block left behind when the buffer grows. Only these blocks are wiped: copies of
// a secret in ordinary strings, JSON values, or the buffers of libcurl, libsecret and the kernel are not.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <new>
#include <string_view>
#include <vector>

namespace tessera::platform {

template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() noexcept = default;
  template <class U>
  // Implicit: rebinding converts, as allocators do.
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    sodium_memzero(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

// Bytes that are zeroed before release. No small-buffer optimisation, so nothing stays outside the heap.
using SecureBytes = std::vector<unsigned char, ZeroingAllocator<unsigned char>>;

inline std::string_view as_text(const SecureBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline void append(SecureBytes& out, std::string_view text) {
  out.insert(out.end(), reinterpret_cast<const unsigned char*>(text.data()),
             reinterpret_cast<const unsigned char*>(text.data()) + text.size());
}

}  // namespace tessera::platform
