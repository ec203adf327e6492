// Repack handle table: owns up to 32 repack windows and drives them. Every
// call names its window by a handle that is checked by index, table identity
// and serial, so a stale or foreign handle reaches nothing; the table is
// marked busy for the length of each operation, which refuses re-entry from
// an emit operation. A window whose tick failed gets no more work. A
// pass's release goes through here too, held back while the receive's
// reach falls short of the due slot.
// Not here: the window's own rules (repack_window.h), sockets, how far a
// pass's receive reaches (repack_rx.h).
// Threads: create, attach, detach and free are setup-only; everything else
// runs on the media thread and never allocates.
#pragma once

#include <cstdint>

#include "lease.h"
#include "repack_window.h"

namespace quillon {


struct RepackEngineEntry {
  RepackWindow* window = nullptr;
  RepackEmitFn emit = nullptr;
  void* user = nullptr;
  uint64_t serial = 0;
  bool failed = false;  // a tick failed; the window gets no more work
};

struct RepackEngine {
  uint32_t capacity = 0;    // 1..32
  uint32_t next_start = 0;  // entry the next tick begins with
  uint64_t table_id = 0;    // not 0
  uint64_t last_serial = 0;
  bool busy = false;        // set for the length of every table operation
  RepackEngineEntry entries[kRepackMaxInputs];
};

struct RepackHandle {
  uint32_t index = 0;
  uint64_t table_id = 0;
  uint64_t serial = 0;  // 0 is never valid
};

RepackEngine* repack_engine_create(uint32_t capacity, uint64_t table_id);
void repack_engine_free(RepackEngine* table);
// Takes the window over (*window becomes none). 1 attached, 0 refused.
int repack_engine_attach(RepackEngine* table, RepackWindow** window, RepackEmitFn emit, void* user,
                         RepackHandle* out);
RepackWindow* repack_engine_detach(RepackEngine* table, RepackHandle handle);
// 1, or 0 (the lease is then released). Idleness is judged by the lease's
// arrival, which also says when its leg was heard; a lease without one
// (its arrival unknown) judges no idleness and stands at `now`, the pass's
// time, for the rest.
int repack_engine_dispatch(RepackEngine* table, RepackHandle handle, uint32_t input, uint32_t leg,
                           BufferLease* lease, int on_interface, uint64_t now);
int repack_engine_drain(RepackEngine* table, RepackHandle handle, uint32_t input, uint64_t now);
// Releases every window's due slot at `now`. Idleness is judged first, at
// `heard_until`: every datagram that arrived up to then has been
// dispatched. failures x 2^32 + slots emitted.
uint64_t repack_engine_tick(RepackEngine* table, uint64_t now, uint64_t heard_until);
// Drops every window's slots that are a whole interval overdue at `now`
// (repack_window_catch_up); judges no idleness, since the pass's datagrams
// are still to come. failures x 2^32.
uint64_t repack_engine_catch_up(RepackEngine* table, uint64_t now);

// A release that waits for a leg's backlog (a pass whose reach falls short
// of the due slot's deadline) keeps the time of the pass that held it back:
// the passes that work the backlog off at once then release that slot as of
// that time instead of dropping it as overdue. Work on a backlog takes time
// of its own, in which the next slots come due: once the held slot is out,
// the hold moves on to the next slot's deadline, and each pass that follows
// releases one more such slot as of its own deadline, for as long as the
// slot is a whole interval or more overdue (a catch-up would drop it) and
// trails the pass by less than the window's room beyond its latency (so
// packets arriving meanwhile still fit its span). The first pass that finds
// the next slot less than an interval overdue, or trailing by the room or
// more, goes by its own time again: a pass the machine held drops what it
// must, as any other.
struct RepackReleaseHold {
  uint64_t at = 0;     // monotonic ns the held passes go by; 0 = none
  // A hold moved on to a slot's deadline serves the passes from `from` and
  // before `until` (monotonic ns). With `until` 0 the hold is the time of a
  // pass that held the release back, and serves until the backlog is off.
  uint64_t from = 0;
  uint64_t until = 0;
};
// The time a pass's catch-up and release go by: its own, or the held one.
uint64_t repack_release_time(const RepackReleaseHold& hold, uint64_t pass_ns);
// A pass's release, after its hand-over: when the next deadline has come at
// the release time and the pass's reach (everything that arrived up to it
// has been dispatched) covers it, ticks at the release time with idleness
// judged at the reach; when the reach falls short, holds the release back.
// failures x 2^32 + slots emitted.
uint64_t repack_engine_release(RepackEngine* table, RepackReleaseHold& hold, uint64_t pass_ns,
                               uint64_t reach_ns);
uint64_t repack_engine_next_deadline(const RepackEngine* table);
int repack_engine_input_stats(const RepackEngine* table, RepackHandle handle, uint32_t input,
                              uint64_t now, RepackInputStats* out);
int repack_engine_is_failed(const RepackEngine* table, RepackHandle handle);

}  // namespace quillon
