#include "repack_table.h"

#include <cstdint>
#include <new>

namespace quillon {

namespace {

bool handle_valid(const RepackEngine* t, const RepackHandle& h) {
  return t != nullptr && !t->busy && h.serial != 0 && h.table_id == t->table_id &&
         h.index < t->capacity && t->entries[h.index].window != nullptr &&
         t->entries[h.index].serial == h.serial;
}

}  // namespace

RepackEngine* repack_engine_create(uint32_t capacity, uint64_t table_id) {
  if (capacity < 1 || capacity > kRepackMaxInputs || table_id == 0) return nullptr;
  auto* t = new (std::nothrow) RepackEngine();
  if (t == nullptr) return nullptr;
  t->capacity = capacity;
  t->table_id = table_id;
  return t;
}

void repack_engine_free(RepackEngine* t) {
  if (t == nullptr || t->busy) return;
  t->busy = true;
  for (uint32_t i = 0; i < t->capacity; ++i) repack_window_free(t->entries[i].window);
  delete t;
}

int repack_engine_attach(RepackEngine* t, RepackWindow** window, RepackEmitFn emit, void* user,
                         RepackHandle* out) {
  if (t == nullptr || t->busy || window == nullptr || *window == nullptr || emit == nullptr ||
      out == nullptr || t->last_serial == UINT64_MAX || t->capacity == 0)
    return 0;
  uint32_t free_index = t->capacity;
  for (uint32_t i = 0; i < t->capacity; ++i) {
    if (t->entries[i].window == *window) return 0;
    if (t->entries[i].window == nullptr && free_index == t->capacity) free_index = i;
  }
  if (free_index == t->capacity) return 0;
  RepackEngineEntry& e = t->entries[free_index];
  t->last_serial += 1;
  e.serial = t->last_serial;
  e.window = *window;
  e.emit = emit;
  e.user = user;
  e.failed = false;
  *window = nullptr;
  *out = RepackHandle{free_index, t->table_id, e.serial};
  return 1;
}

RepackWindow* repack_engine_detach(RepackEngine* t, RepackHandle h) {
  if (!handle_valid(t, h)) return nullptr;
  RepackWindow* w = t->entries[h.index].window;
  t->entries[h.index] = RepackEngineEntry{};
  return w;
}

int repack_engine_dispatch(RepackEngine* t, RepackHandle h, uint32_t input, uint32_t leg,
                           BufferLease* lease, int on_interface, uint64_t now) {
  if (!handle_valid(t, h) || t->entries[h.index].failed) {
    if (lease != nullptr) lease_release(*lease);
    return 0;
  }
  RepackWindow* w = t->entries[h.index].window;
  t->busy = true;
  // Idle by the datagram's own arrival: a pause of the stream is judged as
  // it reached the system, not by when the pass took it. A datagram whose
  // arrival is unknown judges nothing: the pass's time would make one that
  // waited through a hold-up look like the end of a pause. The release's
  // reach still judges the window idle.
  if (lease != nullptr && lease->arrival != 0) repack_window_evict_idle(w, lease->arrival);
  repack_window_dispatch(w, input, leg, lease, on_interface, now);
  t->busy = false;
  return 1;
}

int repack_engine_drain(RepackEngine* t, RepackHandle h, uint32_t input, uint64_t now) {
  if (!handle_valid(t, h) || t->entries[h.index].failed) return 0;
  t->busy = true;
  repack_window_drain(t->entries[h.index].window, input, now);
  t->busy = false;
  return 1;
}

namespace {

// Runs `step` on every live window, after its idle check at `heard_until`
// unless that is 0; a negative result marks the window failed. Ticks
// rotate: each begins one entry after the previous one, so no window is
// always served last. failures x 2^32 + results above 0.
template <typename Step>
uint64_t for_each_live_window(RepackEngine* t, uint64_t now, uint64_t heard_until, bool rotate,
                              Step step) {
  if (t == nullptr || now == 0 || t->busy) return 0;
  t->busy = true;
  const uint32_t start = rotate ? t->next_start % t->capacity : 0;
  if (rotate) t->next_start = (t->next_start + 1) % t->capacity;
  uint64_t done = 0;
  uint64_t failures = 0;
  for (uint32_t k = 0; k < t->capacity; ++k) {
    RepackEngineEntry& e = t->entries[(start + k) % t->capacity];
    if (e.window == nullptr || e.failed) continue;
    if (heard_until != 0) repack_window_evict_idle(e.window, heard_until);
    const int rc = step(e);
    if (rc > 0) {
      ++done;
    } else if (rc < 0) {
      e.failed = true;
      ++failures;
    }
  }
  t->busy = false;
  return (failures << 32) + done;
}

}  // namespace

uint64_t repack_engine_catch_up(RepackEngine* t, uint64_t now) {
  // No idle check: the pass has not handed its datagrams over yet, and one
  // of them may have arrived in time to keep the anchoring.
  return for_each_live_window(t, now, 0, false, [now](RepackEngineEntry& e) {
    return repack_window_catch_up(e.window, now);
  });
}

uint64_t repack_engine_tick(RepackEngine* t, uint64_t now, uint64_t heard_until) {
  return for_each_live_window(t, now, heard_until, true, [now](RepackEngineEntry& e) {
    return repack_window_tick(e.window, now, e.emit, e.user);
  });
}

uint64_t repack_release_time(const RepackReleaseHold& hold, uint64_t pass_ns) {
  if (hold.at == 0) return pass_ns;
  if (hold.until == 0) return hold.at;
  return pass_ns >= hold.from && pass_ns < hold.until ? hold.at : pass_ns;
}

namespace {

// The live window whose slot is due first, or none.
const RepackWindow* earliest_window(const RepackEngine* t) {
  const RepackWindow* best = nullptr;
  for (uint32_t i = 0; i < t->capacity; ++i) {
    const RepackEngineEntry& e = t->entries[i];
    if (e.window == nullptr || e.failed || e.window->deadline == 0) continue;
    if (best == nullptr || e.window->deadline < best->deadline) best = e.window;
  }
  return best;
}

}  // namespace

uint64_t repack_engine_release(RepackEngine* t, RepackReleaseHold& hold, uint64_t pass_ns,
                               uint64_t reach_ns) {
  const uint64_t at = repack_release_time(hold, pass_ns);
  const uint64_t due = repack_engine_next_deadline(t);
  if (due == 0 || at < due) {
    hold = RepackReleaseHold{};
    return 0;
  }
  if (reach_ns < due) {
    hold = RepackReleaseHold{at, 0, 0};
    return 0;
  }
  const bool held = hold.at != 0 && at == hold.at;
  hold = RepackReleaseHold{};
  const uint64_t result = repack_engine_tick(t, at, reach_ns);
  // IMPORTANT: the next slot may have come due while this pass, or the ones
  // before it, worked the backlog off; the hold moves on to it. Trailing the
  // pass by the room or more, packets arriving now would lie beyond the
  // span: then the catch-up's own rule drops what it must.
  const RepackWindow* w = held && (result >> 32) == 0 ? earliest_window(t) : nullptr;
  if (w != nullptr) {
    const uint64_t span = static_cast<uint64_t>(w->slot_count) * w->interval_ns;
    const uint64_t taken = w->latency_ns + w->interval_ns;
    const uint64_t room = span > taken ? span - taken : 0;
    hold = RepackReleaseHold{w->deadline, w->deadline + w->interval_ns, w->deadline + room};
  }
  return result;
}

uint64_t repack_engine_next_deadline(const RepackEngine* t) {
  if (t == nullptr || t->busy) return 0;
  const RepackWindow* w = earliest_window(t);
  return w != nullptr ? w->deadline : 0;
}

int repack_engine_input_stats(const RepackEngine* t, RepackHandle h, uint32_t input, uint64_t now,
                              RepackInputStats* out) {
  if (!handle_valid(t, h)) return 0;
  return repack_window_input_stats(t->entries[h.index].window, input, now, out);
}

int repack_engine_is_failed(const RepackEngine* t, RepackHandle h) {
  return handle_valid(t, h) && t->entries[h.index].failed ? 1 : 0;
}

}  // namespace quillon
