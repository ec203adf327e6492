#include "repack_pool.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "net.h"

namespace quillon {

namespace {

constexpr uint64_t kPageBytes = 4096;

// Touches one byte per page so the pages are resident before the first packet.
void pretouch(void* area, uint64_t bytes) {
  auto* p = static_cast<volatile uint8_t*>(area);
  for (uint64_t i = 0; i < bytes; i += kPageBytes) p[i] = 0;
}

}  // namespace

int rtp_window_pool_init(RtpWindowPool* pool, uint32_t count) {
  if (pool == nullptr || count == 0 || count >= kPoolLent) {
    errno = EINVAL;
    return -1;
  }
  *pool = RtpWindowPool{};
  pool->buffer_size = kRxBufferBytes;
  pool->entry = static_cast<RtpWindowPoolEntry*>(std::calloc(count, sizeof(RtpWindowPoolEntry)));
  pool->buffers = static_cast<uint8_t*>(std::calloc(count, pool->buffer_size));
  if (pool->entry == nullptr || pool->buffers == nullptr) {
    std::free(pool->entry);
    std::free(pool->buffers);
    *pool = RtpWindowPool{};
    errno = ENOMEM;
    return -1;
  }
  pretouch(pool->buffers, static_cast<uint64_t>(count) * pool->buffer_size);
  pool->count = count;
  for (uint32_t i = 0; i < count; ++i) {
    pool->entry[i].pool = pool;
    pool->entry[i].next = i + 1 < count ? i + 1 : kPoolNone;
  }
  pool->free_head = 0;
  return 0;
}

void rtp_window_pool_free(RtpWindowPool* pool) {
  if (pool == nullptr) return;
  std::free(pool->entry);
  std::free(pool->buffers);
  *pool = RtpWindowPool{};
}

int rtp_window_pool_acquire(RtpWindowPool* pool, BufferLease* out) {
  if (pool == nullptr || out == nullptr || pool->free_head == kPoolNone) return 0;
  const uint32_t i = pool->free_head;
  RtpWindowPoolEntry& e = pool->entry[i];
  pool->free_head = e.next;
  e.next = kPoolLent;
  *out = BufferLease{};
  out->data = pool->buffers + static_cast<uint64_t>(i) * pool->buffer_size;
  out->length = pool->buffer_size;
  out->owner = &e;
  out->release = rtp_window_pool_release;
  return 1;
}

// The check stays on in every build (not an assert): a lease that points
// outside its pool, or comes back twice, would link a foreign or a free entry
// into the free list and hand one buffer to two owners later on.
void rtp_window_pool_release(void* owner, uint64_t) {
  auto* e = static_cast<RtpWindowPoolEntry*>(owner);
  RtpWindowPool* p = e != nullptr ? e->pool : nullptr;
  const auto at = reinterpret_cast<uintptr_t>(e);
  const auto first = p != nullptr ? reinterpret_cast<uintptr_t>(p->entry) : 0;
  const bool inside = p != nullptr && at >= first &&
                      at < first + static_cast<uintptr_t>(p->count) * sizeof(RtpWindowPoolEntry) &&
                      (at - first) % sizeof(RtpWindowPoolEntry) == 0;
  if (!inside) {
    std::fputs("repack pool: e >= p->entry && e < p->entry + p->count failed\n", stderr);
    std::abort();
  }
  if (e->next != kPoolLent) {
    std::fputs("repack pool: buffer returned twice\n", stderr);
    std::abort();
  }
  e->next = p->free_head;
  p->free_head = static_cast<uint32_t>((at - first) / sizeof(RtpWindowPoolEntry));
}

uint32_t rtp_window_pool_free_count(const RtpWindowPool* pool) {
  if (pool == nullptr) return 0;
  uint32_t n = 0;
  for (uint32_t i = pool->free_head; i != kPoolNone && n <= pool->count; i = pool->entry[i].next) ++n;
  return n;
}

}  // namespace quillon
