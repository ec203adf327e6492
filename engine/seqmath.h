// Wrap-around arithmetic for RTP sequence numbers and timestamps.
// Every module that compares sequence numbers or timestamps (the merge, the
// bridge's continuity rules, the repack window) goes through these helpers so
// the modulo reasoning lives in one place. Pure functions; any thread.
#pragma once

#include <cstdint>

namespace quillon {

// Signed distance from `from` to `to` on the 16-bit sequence circle
// (RFC 3550 A.1). Unsigned subtraction is taken mod 2^16 and the cast to
// int16_t picks the representative in [-32768, 32767]: two's complement makes
// "a little ahead" positive and "a little behind" negative across the wrap
// (65535 -> 0 is +1).
constexpr int32_t seq_diff(uint16_t from, uint16_t to) {
  return static_cast<int16_t>(static_cast<uint16_t>(to - from));
}

// Sequence number `steps` after `seq`, modulo 2^16. A step back is a step
// forward by its complement: seq_advance(s, 0 - n) is n before s.
constexpr uint16_t seq_advance(uint16_t seq, uint64_t steps = 1) {
  return static_cast<uint16_t>(seq + steps);
}

// Signed distance from `from` to `to` on the 32-bit timestamp circle, by the
// same argument mod 2^32.
constexpr int64_t ts_diff(uint32_t from, uint32_t to) {
  return static_cast<int32_t>(static_cast<uint32_t>(to - from));
}

// Forward distance from `from` to `to` on the 16-bit sequence circle,
// 0..65535 (what `to` is ahead of `from` when it is not behind).
constexpr uint16_t seq_forward(uint16_t from, uint16_t to) {
  return static_cast<uint16_t>(to - from);
}

// Forward distance from `from` to `to` on the 32-bit timestamp circle,
// 0..2^32 - 1.
constexpr uint32_t ts_forward(uint32_t from, uint32_t to) { return to - from; }

// Timestamp `steps` packets of `frames` after `ts`, modulo 2^32.
constexpr uint32_t ts_advance(uint32_t ts, uint32_t frames, uint32_t steps = 1) {
  return ts + static_cast<uint32_t>(static_cast<uint64_t>(frames) * steps);
}

}  // namespace quillon
