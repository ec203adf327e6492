// The A/B merge driven by arbitrary sequences of push, pop, take, release,
// forget and clock steps, in copy mode or lease mode (the first byte
// chooses). Datagrams are built from the input around a running sequence
// number, so most are plausible and reach ordering, duplicate and mismatch
// handling; some are malformed on purpose. Checked: every lease the test
// lends comes back exactly once (by the merge or by the test, never both),
// handed-out packets are whole datagrams of the stream's format, counters
// never go down.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "merge.h"
#include "net.h"

using namespace quillon;
using quillon::fuzz::check;
using quillon::fuzz::Input;

namespace {

constexpr uint32_t kBuffers = 600;  // more than the merge holds plus what the test keeps
constexpr size_t kBufferBytes = 1500;

// The test's own lender: every buffer is either free or lent, and a release
// of a buffer that is not lent is a double release.
struct Lender {
  uint8_t storage[kBuffers][kBufferBytes];
  bool lent[kBuffers] = {};
  uint32_t out = 0;
};
Lender* g_lender = nullptr;

void lender_release(void* owner, uint64_t) {
  const auto i = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(owner)) - 1;
  check(g_lender != nullptr && i < kBuffers && g_lender->lent[i]);
  g_lender->lent[i] = false;
  g_lender->out -= 1;
}

bool lend(const uint8_t* bytes, size_t length, uint64_t arrival, BufferLease& out) {
  for (uint32_t i = 0; i < kBuffers; ++i) {
    if (g_lender->lent[i]) continue;
    g_lender->lent[i] = true;
    g_lender->out += 1;
    std::memcpy(g_lender->storage[i], bytes, length);
    out = BufferLease{};
    out.data = g_lender->storage[i];
    out.length = length;
    out.owner = reinterpret_cast<void*>(static_cast<uintptr_t>(i) + 1);
    out.release = lender_release;
    out.arrival = arrival;
    return true;
  }
  return false;
}

uint64_t counters_sum(const MergeState& m) {
  uint64_t s = 0;
  for (const MergeLegCounters& c : m.legs) s += c.packets + c.accepted + c.duplicates + c.invalid + c.late;
  return s + m.mismatches + m.sequence_rejects;
}

// A whole handed-out datagram: RTP version 2, the stream's payload type and
// payload length.
void check_packet(const MergeState& m, const uint8_t* data, size_t length) {
  RtpHeaderInfo h;
  check(data != nullptr && parse_rtp_header(data, length, &h) == 0);
  check(h.payload_type == m.payload_type);
  check(m.payload_bytes == 0 || h.payload_length == m.payload_bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto lender = std::make_unique<Lender>();
  // Every lease came back at the end of the last run; only the bookkeeping
  // is reset (the buffers are rewritten before each loan).
  for (bool& l : lender->lent) l = false;
  lender->out = 0;
  g_lender = lender.get();
  Input in{data, size};
  const bool lease_mode = (in.byte() & 1) != 0;
  const uint32_t frames = (in.byte() & 1) ? 6 : 48;
  const uint32_t payload_bytes = frames * 2 * 3;  // stereo L24

  auto m = std::make_unique<MergeState>();
  uint64_t now = 1'000'000'000;
  if (lease_mode) {
    merge_clear(m.get());
    m->payload_type = 97;
    m->frames = frames;
    m->payload_bytes = payload_bytes;
  } else {
    check(merge_init(m.get(), 97, frames, payload_bytes, 0, now) == 0);
  }

  std::vector<BufferLease> taken;  // leases the merge handed out, held by the test
  const uint8_t seq_high = in.byte();
  const auto seq = static_cast<uint16_t>(seq_high << 8 | in.byte());
  const uint32_t ts = 0xFFFFF000u;  // the stream crosses the timestamp wrap
  uint32_t position = 0;            // packets since the first, mod 2^32
  uint64_t before = counters_sum(*m);
  uint8_t packet[kBufferBytes];

  while (!in.empty()) {
    const uint8_t op = in.byte();
    switch (op % 8) {
      case 0:
      case 1:
      case 2: {  // push one datagram on leg A or B
        const uint32_t leg = op & 0x10 ? 1 : 0;
        const int8_t step = static_cast<int8_t>(in.byte());
        const uint8_t shape = in.byte();
        const uint32_t e = position + static_cast<uint32_t>(step >> 2);
        if (step > 0) position = e;  // forward steps move the stream on
        const auto s = static_cast<uint16_t>(seq + e);
        uint32_t t = ts + e * frames;
        if (shape & 0x01) t += 1;  // a timestamp off the sequence
        size_t length = 12 + payload_bytes;
        if (shape & 0x02) length = 12 + (in.byte() % 64);  // wrong payload length
        write_rtp_header(packet, false, (shape & 0x04) ? 96 : 97, s, t, (shape & 0x08) ? 0x1234 : 0x5678);
        const uint8_t fill = (shape & 0x20) ? in.byte() : static_cast<uint8_t>(s);
        std::memset(packet + 12, fill, length - 12);
        if (shape & 0x40) packet[0] = 0x40;  // not version 2
        if (lease_mode) {
          BufferLease l;
          if (!lend(packet, length, now, l)) break;
          merge_push_lease(m.get(), leg, &l, now);
          check(lease_empty(l));  // always consumed
        } else {
          merge_push(m.get(), leg, packet, length, now);
        }
        break;
      }
      case 3: {  // hand out what may go
        if (lease_mode) {
          BufferLease l;
          if (merge_take_next(m.get(), now, &l) == 1) {
            check(l.release == lender_release);
            check_packet(*m, l.data, l.length);
            taken.push_back(l);
          }
        } else {
          const uint8_t* d = nullptr;
          size_t n = 0;
          if (merge_pop(m.get(), now, &d, &n) == 1) check_packet(*m, d, n);
        }
        break;
      }
      case 4:  // the test gives a handed-out lease back
        if (!taken.empty()) {
          const size_t i = in.byte() % taken.size();
          lease_release(taken[i]);
          taken.erase(taken.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
      case 5:  // time passes: up to ~33 ms
        now += uint64_t{in.byte()} * 130'000;
        break;
      case 6:
        if (op & 0x80) {
          merge_forget_stream(m.get());
        } else {
          merge_count_invalid(m.get(), op & 0x10 ? 1 : 0);
        }
        break;
      case 7: {
        MergeStats st;
        merge_snapshot_stats(m.get(), now, &st);
        SkewReading r;
        merge_read_skew(m.get(), &r);
        check(merge_has_releasable(m.get()) == 0 || merge_has_releasable(m.get()) == 1);
        break;
      }
    }
    const uint64_t after = counters_sum(*m);
    check(after >= before);
    before = after;
  }

  merge_release_all(m.get());
  for (BufferLease& l : taken) lease_release(l);
  check(lender->out == 0);  // every lease came back, and none twice (lender_release)
  return 0;
}
