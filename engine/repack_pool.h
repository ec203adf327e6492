// Receive-buffer pool of the repack modes: a fixed set of datagram buffers,
// allocated and made resident at setup, lent one at a time as BufferLeases
// whose release operation pushes the buffer back. Whoever holds a lease last
// releases it, exactly once (lease.h).
// Not here: receiving into the buffers, or what their datagrams mean.
// Threads: init and free are setup-only (they allocate); acquire and release
// run on the media thread and never allocate.
#pragma once

#include <cstdint>

#include "lease.h"

namespace quillon {


constexpr uint32_t kPoolNone = 0xFFFFFFFFu;
constexpr uint32_t kPoolLent = 0xFFFFFFFEu;  // `next` of an entry that is out on loan

struct RtpWindowPool;

struct RtpWindowPoolEntry {
  RtpWindowPool* pool = nullptr;
  uint32_t next = kPoolNone;  // next free entry, kPoolNone = none, kPoolLent while lent
};

struct RtpWindowPool {
  RtpWindowPoolEntry* entry = nullptr;  // count entries
  uint8_t* buffers = nullptr;           // count x buffer_size bytes; entry i owns buffer i
  uint64_t buffer_size = 0;             // 1473: one above the largest accepted datagram
  uint32_t count = 0;
  uint32_t free_head = kPoolNone;       // first free entry
};

// Setup: allocates and pre-touches `count` buffers. 0, or -1 with errno.
int rtp_window_pool_init(RtpWindowPool* pool, uint32_t count);
// Frees the storage. Every lease must have come back first.
void rtp_window_pool_free(RtpWindowPool* pool);
// Media thread: lends the first free buffer as a lease of buffer_size bytes.
// 1, or 0 when the pool is empty (`out` untouched).
int rtp_window_pool_acquire(RtpWindowPool* pool, BufferLease* out);
// The lease's release operation. Aborts the process when `entry` is not an
// entry of its pool or is returned twice: either means a lease was forged or
// released twice, and continuing would corrupt the free list.
void rtp_window_pool_release(void* entry, uint64_t length);
// Entries currently free (walks the list; for checks, not the media path).
uint32_t rtp_window_pool_free_count(const RtpWindowPool* pool);

}  // namespace quillon
