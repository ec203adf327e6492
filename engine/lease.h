// A received buffer that carries its own means of being given back.
// Leases move between the receive pool, the redundancy merge, the AM824
// decoder and the repack window; exactly one place owns a lease at a time and
// whoever holds it last releases it, exactly once. Media thread only; these
// operations never allocate.
#pragma once

#include <cstdint>

namespace quillon {

using LeaseReleaseFn = void (*)(void* owner, uint64_t length);

struct BufferLease {
  uint8_t* data = nullptr;          // the datagram
  uint64_t length = 0;              // bytes
  void* owner = nullptr;            // handed back to `release`
  LeaseReleaseFn release = nullptr; // none for a lease that needs no return
  uint64_t arrival = 0;             // monotonic ns of reception; 0 = not set
  uint64_t reserved = 0;            // zero
};

inline bool lease_empty(const BufferLease& l) {
  return l.data == nullptr && l.length == 0 && l.owner == nullptr && l.release == nullptr &&
         l.arrival == 0 && l.reserved == 0;
}

// When the lease's datagram arrived, or `fallback` for one that carries no
// arrival.
inline uint64_t lease_arrival_or(const BufferLease& l, uint64_t fallback) {
  return l.arrival != 0 ? l.arrival : fallback;
}

// Moves every field to `dst` and zeroes the source, so the source owns
// nothing afterwards. `dst` must be empty: the caller releases it first.
inline void lease_handover(BufferLease& dst, BufferLease& src) {
  dst = src;
  src = BufferLease{};
}

// Zeroes the lease first, then calls its release operation with the former
// owner and length. Zeroing first makes a re-entrant release from inside the
// callback see an empty lease, so nothing is returned twice.
inline void lease_release(BufferLease& l) {
  BufferLease old = l;
  l = BufferLease{};
  if (old.release != nullptr) old.release(old.owner, old.length);
}

}  // namespace quillon
