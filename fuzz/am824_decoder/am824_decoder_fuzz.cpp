// Feeds arbitrary AM824 payloads and RTP fields through the decoder's push and
// next-block operations, and arbitrary packets of 1 to 64 frames (with or
// without a stream-info record) through the receive engine, checking the
// invariants callers rely on: bounded hold-back, whole 48-frame blocks,
// samples in [-1, 1), every lease given back exactly once.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_input.h"
#include "am824_decoder.h"

using namespace quillon;
using quillon::fuzz::check;
using quillon::fuzz::Input;

namespace {

// Gives random bytes the AES3 structure the checks look for, so the fuzzer
// reaches block sync and qualification: preamble codes from a running block
// position and, unless the mode says otherwise, even parity.
void shape(uint8_t* payload, uint32_t frames, uint32_t channels, uint32_t& position, uint8_t mode) {
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t ch = 0; ch < channels; ++ch) {
      uint8_t* q = payload + (size_t{f} * channels + ch) * 4;
      uint8_t label = q[0] & 0x07;
      if ((mode & 4) == 0) label &= 0x06;  // clear V mostly
      if (ch % 2 == 0) label |= position == 0 ? 0x30 : 0x10;
      int ones = __builtin_popcount(label & 0x07) + __builtin_popcount(q[1]) +
                 __builtin_popcount(q[2]) + __builtin_popcount(q[3]);
      if ((ones & 1) != 0) label |= 0x08;
      if ((mode & 8) != 0 && (q[1] & 0x0F) == 0) label ^= 0x08;  // occasional parity error
      q[0] = label;
    }
    position = (position + 1) % 192;
  }
}

int g_released = 0;
int g_leased = 0;
void count_release(void*, uint64_t) { ++g_released; }
void ignore_info_run(void*, const uint8_t* frames, uint32_t count, bool valid,
                     const Am824StreamInfo*) {
  check(count != 0);
  check(valid ? frames != nullptr : frames == nullptr);
}
void take_or_leave(void* user, BufferLease* lease, uint64_t) {
  // Take every other packet and give it back at once.
  int& n = *static_cast<int*>(user);
  if ((n++ & 1) != 0) {
    BufferLease mine;
    lease_handover(mine, *lease);
    lease_release(mine);
  }
}

void fuzz_decoder(Input& in) {
  static Am824Decoder dec;
  static uint8_t payload[kAm824SlotBytes];
  static float out[kAm824MaxChannels * kAm824FramesPerPacket];
  const uint32_t channels = 2u * (1u + in.byte() % 32u);
  if (am824_decoder_init(&dec, channels) != 0) __builtin_trap();
  const size_t length = size_t{channels} * 192;
  uint16_t seq = in.u16();
  uint32_t ts = in.u16();
  uint32_t position = in.byte() % 192;
  while (!in.empty()) {
    const uint8_t mode = in.byte();
    const uint8_t step = in.byte();
    if ((step & 0x80) != 0) seq = static_cast<uint16_t>(seq + (step & 0x7) - 3);
    if ((step & 0x40) != 0) ts += (step & 0x38);
    const uint32_t ssrc = (step & 0x20) != 0 ? 2u : 1u;
    std::memset(payload, 0, length);
    in.fill(payload, (mode & 0x10) != 0 ? length : (mode & 0x60));
    if ((mode & 0x80) == 0) shape(payload, 48, channels, position, mode);
    const size_t len = (mode & 3) == 3 ? length - 4 : length;
    uint32_t frames = 7;
    int r = am824_decoder_push(&dec, payload, len, seq, ts, ssrc, out, 48, &frames);
    check(r >= -2 && r <= 1);
    check(r == 0 ? frames == 48 : frames == 0);
    while (r == 0) {
      for (size_t i = 0; i < size_t{channels} * 48; ++i) check(out[i] >= -1.0f && out[i] < 1.0f);
      r = am824_decoder_next_block(&dec, out, 48, &frames);
      check(r == 0 || r == 1);
    }
    check(dec.engine.pending_count <= kAm824MaxCarried);
    check(dec.queued <= kAm824QueueDepth);
    if (r != -2) {
      seq = static_cast<uint16_t>(seq + 1);
      ts += 48;
    }
  }
  am824_decoder_reset(&dec);
  for (const auto& slot : dec.slots) check(!slot.in_use);
}

void fuzz_engine(Input& in) {
  static Am824RxEngine engine;
  static uint8_t packets[kAm824LeaseSlots + 1][kAm824MaxFrames * kAm824MaxChannels * 4];
  const uint32_t channels = 2u * (1u + in.byte() % 8u);
  am824_rx_init(&engine, channels);
  int taken = 0;
  if ((in.byte() & 1) != 0) {
    engine.on_packet = take_or_leave;
    engine.on_packet_user = &taken;
  }
  uint32_t position = in.byte() % 192;
  unsigned next = 0;
  g_released = g_leased = 0;
  while (!in.empty()) {
    const uint8_t mode = in.byte();
    const uint32_t frames = 1u + in.byte() % 64u;
    // Buffers go round-robin: a buffer comes back to use only after more
    // packets than the engine can hold, so held frames stay intact.
    uint8_t* buf = packets[next++ % (kAm824LeaseSlots + 1)];
    const size_t bytes = size_t{frames} * channels * 4;
    std::memset(buf, 0, bytes);
    in.fill(buf, (mode & 0x10) != 0 ? bytes : (mode & 0x60));
    if ((mode & 0x80) == 0) shape(buf, frames, channels, position, mode);
    BufferLease lease;
    lease.data = buf;
    lease.length = bytes;
    lease.release = count_release;
    ++g_leased;
    Am824StreamInfo info;
    info.sample_rate = 48000;
    info.frames = frames;
    const uint8_t* data = (mode & 3) == 3 ? nullptr : buf;
    am824_rx_process_with_info(&engine, &lease, data, frames, (mode & 4) != 0 ? &info : nullptr,
                               ignore_info_run, nullptr);
    check(lease_empty(lease));
    check(engine.pending_count <= kAm824MaxCarried);
  }
  am824_rx_reset(&engine);
  check(g_released == g_leased);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Input in{data + 1, size - 1};
  if ((data[0] & 1) != 0) {
    fuzz_engine(in);
  } else {
    fuzz_decoder(in);
  }
  return 0;
}
