// The repack window behind its handle table, fed random datagrams on random
// inputs and legs (some beyond the configured ones) from the real receive
// pool, some with arrival times before the pass that dispatches them, with
// release ticks (some after a catch-up), merge drains and clock steps in
// between. The first bytes choose the layout: 1 to 4 inputs, their channel
// counts and B legs, 6, 12 or 48 frames, L16 or L24. Datagrams are built
// around a running slot so that most land on the grid. Checked: every
// released slot shows only configured inputs, each with a payload of its
// exact size inside a pool buffer; counters never go down; and once the
// window is freed every pool buffer is back (the pool itself aborts on a
// buffer returned twice).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "net.h"
#include "repack_pool.h"
#include "repack_table.h"
#include "repack_window.h"

using namespace quillon;
using quillon::fuzz::check;
using quillon::fuzz::Input;

namespace {

struct EmitCheck {
  const RtpWindowPool* pool = nullptr;
  uint32_t input_count = 0;
  uint64_t payload_bytes[4] = {};
  uint64_t slots = 0;
  bool fail_next = false;  // the emit operation reports a failure once
};

int emit(void* user, const RepackSlotView& v) {
  auto& e = *static_cast<EmitCheck*>(user);
  check(v.present >> e.input_count == 0);
  const uint8_t* first = e.pool->buffers;
  const uint8_t* last = first + uint64_t{e.pool->count} * e.pool->buffer_size;
  for (uint32_t i = 0; i < e.input_count; ++i) {
    if ((v.present & (1u << i)) == 0) continue;
    const RepackPayload& p = v.payloads[i];
    check(p.length == e.payload_bytes[i]);
    check(p.data >= first && p.data + p.length <= last);
  }
  e.slots += 1;
  if (e.fail_next) {
    e.fail_next = false;
    return -1;
  }
  return 0;
}

uint64_t counters_sum(const RepackEngine* t, RepackHandle h, uint32_t inputs, uint64_t now) {
  uint64_t s = 0;
  for (uint32_t i = 0; i < inputs; ++i) {
    RepackInputStats st;
    check(repack_engine_input_stats(t, h, i, now, &st) == 1);
    s += st.received + st.accepted + st.missing + st.rejected;
    for (uint32_t l = 0; l < st.leg_count; ++l) s += st.legs[l].received + st.legs[l].duplicates + st.legs[l].rejected;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  Input in{data, size};
  static const uint32_t kFrames[] = {6, 12, 48};
  RepackWindowConfig config;
  const uint8_t layout = in.byte();
  config.input_count = 1 + layout % 4;
  config.frames = kFrames[(layout >> 2) % 3];
  config.bytes_per_sample = (layout & 0x40) ? 3 : 2;
  config.ssrc_base = 0x10203040;
  config.seq_base = 0xFFF0;  // the output sequence crosses the wrap soon
  const uint8_t legs = in.byte();
  const uint8_t channel_seed = in.byte();
  for (uint32_t i = 0; i < config.input_count; ++i) {
    config.inputs[i].channels = 1 + (channel_seed >> (2 * i)) % 4;
    config.inputs[i].payload_type = 96 + i;
    config.inputs[i].has_b = (legs >> i) & 1;
  }
  RepackWindow* w = repack_window_create(&config);
  check(w != nullptr);
  // One pool for every run, as large as the largest layout needs (4 inputs
  // of 6 frames, all with a B leg): setting up megabytes per run would cost
  // most of the fuzzing time. Every run must give every buffer back.
  static RtpWindowPool pool;
  if (pool.count == 0) check(rtp_window_pool_init(&pool, 256 * 4 + 256 * 4 + 1) == 0);
  check(repack_pool_size(w) <= pool.count);
  EmitCheck e;
  e.pool = &pool;
  e.input_count = config.input_count;
  for (uint32_t i = 0; i < config.input_count; ++i)
    e.payload_bytes[i] = uint64_t{config.inputs[i].channels} * config.frames * config.bytes_per_sample;

  RepackEngine* table = repack_engine_create(1, 7);
  check(table != nullptr);
  RepackHandle handle;
  check(repack_engine_attach(table, &w, emit, &e, &handle) == 1);
  check(w == nullptr);

  const uint32_t ts0 = 0xFFFFFF00u;  // the grid crosses the timestamp wrap
  uint32_t slot = 0;                 // the running slot datagrams are built around
  uint64_t now = 5'000'000'000;
  uint64_t before = 0;
  RepackReleaseHold hold;
  while (!in.empty()) {
    const uint8_t op = in.byte();
    switch (op % 6) {
      case 0:
      case 1:
      case 2: {  // one datagram on a random input and leg
        const uint32_t input = in.byte() % (config.input_count + 1);
        const uint32_t leg = (op >> 3) % 3;
        const int8_t step = static_cast<int8_t>(in.byte());
        const uint8_t shape = in.byte();
        const uint32_t s = slot + static_cast<uint32_t>(step >> 3);
        if (step > 0) slot = s;
        BufferLease lease;
        if (rtp_window_pool_acquire(&pool, &lease) != 1) break;  // all lent: a datagram waits
        const uint32_t i = input < config.input_count ? input : 0;
        const uint32_t channels = config.inputs[i].channels;
        size_t length = 12 + uint64_t{channels} * config.frames * config.bytes_per_sample;
        if (shape & 0x01) length = 12 + in.byte() % 200;  // wrong size
        if (shape & 0x02) length = kRxBufferBytes;        // oversized (cut by the receive)
        const uint32_t ts = ts0 + s * config.frames + ((shape & 0x04) ? 1 : 0);
        const uint8_t pt = (shape & 0x08) ? 100 : static_cast<uint8_t>(96 + i);
        write_rtp_header(lease.data, false, pt, static_cast<uint16_t>(0x8000 + s), ts,
                         (shape & 0x10) ? 0xBAD : 0x100 + i);
        std::memset(lease.data + 12, (shape & 0x20) ? in.byte() : static_cast<uint8_t>(s), length - 12);
        lease.length = length;
        // It may have waited in its socket: arrived up to 255 ms before now.
        if (shape & 0x80) lease.arrival = now - uint64_t{in.byte()} * 1'000'000;
        const int on_interface = (shape & 0x40) ? 0 : 1;
        // Either way the lease is consumed.
        repack_engine_dispatch(table, handle, input, leg, &lease, on_interface, now);
        check(lease_empty(lease));
        break;
      }
      case 3:
        repack_engine_drain(table, handle, in.byte() % (config.input_count + 1), now);
        break;
      case 4:  // time passes: up to ~8 ms, or a long pause that idles the window
        now += (op & 0x80) ? 150'000'000 : uint64_t{in.byte()} * 32'000;
        if ((op & 0x40) && in.byte() == 0xA5) e.fail_next = true;
        break;
      case 5: {
        // A pass held up first drops what is a whole interval overdue; a
        // leg at its burst leaves the pass's reach short of its time, and
        // its release is held back.
        if (op & 0x80) repack_engine_catch_up(table, repack_release_time(hold, now));
        const uint64_t short_by = (op & 0x40) ? uint64_t{in.byte()} * 8'000 : 0;
        repack_engine_release(table, hold, now, now - short_by);
        // A hold is the time of a pass that held a release back, or, moved
        // on after the held slot left, the deadline of the slot due next,
        // which may still lie ahead.
        check(hold.at == 0 || (hold.until == 0 ? hold.at <= now
                                               : hold.at == repack_engine_next_deadline(table)));
        break;
      }
    }
    const uint64_t after = counters_sum(table, handle, config.input_count, now);
    check(after >= before);
    before = after;
  }

  w = repack_engine_detach(table, handle);
  check(w != nullptr);
  repack_engine_free(table);
  repack_window_free(w);
  check(rtp_window_pool_free_count(&pool) == pool.count);
  return 0;
}
