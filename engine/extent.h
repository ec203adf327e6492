// Byte ranges as integers, for the buffer checks of the processing plans.
// Relational comparison of pointers into different objects is undefined, and
// a caller may hand a plan anything, so addresses are compared as uintptr_t.
// Pure functions; any thread.
#pragma once

#include <cstdint>

namespace quillon {

struct Extent {
  uintptr_t first = 0;
  uintptr_t last = 0;  // inclusive, clamped to the top of the address space
  bool wraps = false;  // the range's end is not representable
};

// A range ending exactly at the top of the address space counts as wrapping:
// its one-past-the-end address is not representable either.
inline Extent extent_of(const void* p, uint64_t size) {
  Extent e;
  e.first = reinterpret_cast<uintptr_t>(p);
  const uint64_t room = static_cast<uint64_t>(UINTPTR_MAX - e.first);  // bytes after `first`
  e.wraps = size > room;
  if (size == 0)
    e.last = e.first;
  else
    e.last = size - 1 > room ? UINTPTR_MAX : e.first + static_cast<uintptr_t>(size - 1);
  return e;
}

inline bool overlaps(const Extent& a, const Extent& b) {
  return a.first <= b.last && b.first <= a.last;
}

}  // namespace quillon
