// Sequence numbers and timestamps as tests compare them: on their circles,
// modulo 2^16 and 2^32, never as plain integers. A test that subtracts two
// header fields as ints (or compares one byte of them) fails whenever its
// run happens to cross the wrap; these go through the engine's own
// arithmetic (seqmath.h). Header-only; needs the engine's include path
// (quillon_ext, which every engine module a test links brings).
#pragma once

#include <cstdint>
#include <vector>

#include "seqmath.h"

namespace quillon::test {

// How far sequence number `a` is ahead of `b`, modulo 2^16 (0 - 65535 = 1).
constexpr uint16_t seq_delta(uint16_t a, uint16_t b) { return seq_forward(b, a); }

// How far timestamp `a` is ahead of `b`, modulo 2^32 (0 - 0xFFFFFFFF = 1).
constexpr uint32_t ts_delta(uint32_t a, uint32_t b) { return ts_forward(b, a); }

// The sequence number of an RTP datagram (bytes 2 and 3 of its fixed
// header, network order); the datagram holds at least 4 bytes.
inline uint16_t rtp_sequence_of(const std::vector<uint8_t>& datagram) {
  return static_cast<uint16_t>(datagram.at(2) << 8 | datagram.at(3));
}

}  // namespace quillon::test
