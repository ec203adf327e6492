// Test-side AM824 stream builder: writes IEC 60958 labels (preamble code, C,
// P, V), 24-bit samples and 192-frame channel-status blocks with their own
// code, independent of the decoder, so the decoder's verdicts are checked
// against streams built from first principles.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace am824test {

using CsBlock = std::array<uint8_t, 24>;

inline uint8_t reverse_bits(uint8_t v) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r << 1 | ((v >> i) & 1));
  return r;
}

// AES3 channel-status CRCC modelled as the transmitter's shift register:
// generator x^8 + x^4 + x^3 + x^2 + 1 (0x1D below x^8), register preset to
// ones, message bits in transmission order (each byte least significant bit
// first). The register's first-out bit is the CRCC's bit 0, so the byte is
// the register read backwards.
inline uint8_t reference_crcc(const uint8_t* bytes, size_t length) {
  uint8_t reg = 0xFF;
  for (size_t i = 0; i < length; ++i) {
    for (int b = 0; b < 8; ++b) {
      const int in = (bytes[i] >> b) & 1;
      const int feedback = ((reg >> 7) & 1) ^ in;
      reg = static_cast<uint8_t>(reg << 1);
      if (feedback != 0) reg ^= 0x1D;
    }
  }
  return reverse_bits(reg);
}

inline void seal(CsBlock& b) { b[23] = reference_crcc(b.data(), 23); }

// Professional, linear PCM, no emphasis, 48 kHz; two-channel; 24-bit words
// with audio in the auxiliary bits; reliability flags for bytes 6-21.
inline CsBlock professional_block() {
  CsBlock b{};
  b[0] = 0xA5;
  b[1] = 0x08;
  b[2] = 0x2C;
  b[22] = 0xE0;
  seal(b);
  return b;
}

// Consumer format: bit 0 of byte 0 clear; no CRCC.
inline CsBlock consumer_block(uint8_t byte0) {
  CsBlock b{};
  b[0] = static_cast<uint8_t>(byte0 & 0xFE);
  return b;
}

inline bool cs_bit(const CsBlock& b, uint32_t i) { return ((b[i / 8] >> (i % 8)) & 1) != 0; }

// Label with P chosen so that the 24 sample bits, V, U, C and P hold an even
// number of ones.
inline uint8_t make_label(uint8_t preamble, bool c, bool v, uint32_t sample) {
  int ones = v ? 1 : 0;
  ones += c ? 1 : 0;
  for (int i = 0; i < 24; ++i) ones += (sample >> i) & 1;
  uint8_t label = static_cast<uint8_t>(preamble | (c ? 0x04 : 0) | (v ? 0x01 : 0));
  if (ones % 2 != 0) label |= 0x08;
  return label;
}

inline int32_t signed24(uint32_t s) { return (s & 0x800000u) != 0 ? int32_t(s) - 0x1000000 : int32_t(s); }

struct Packet {
  std::vector<uint8_t> bytes;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint32_t frames = 0;
  uint32_t channels = 0;

  uint8_t* quadlet(uint32_t frame, uint32_t channel) {
    return bytes.data() + (size_t{frame} * channels + channel) * 4;
  }
  uint32_t sample(uint32_t frame, uint32_t channel) const {
    const uint8_t* q = bytes.data() + (size_t{frame} * channels + channel) * 4;
    return uint32_t{q[1]} << 16 | uint32_t{q[2]} << 8 | q[3];
  }
  // Recomputes P of one quadlet after its other bits were changed.
  void reseal(uint32_t frame, uint32_t channel) {
    uint8_t* q = quadlet(frame, channel);
    q[0] = static_cast<uint8_t>(q[0] & ~0x08);
    int ones = 0;
    for (int i = 0; i < 3; ++i) ones += (q[0] >> i) & 1;  // V, U, C
    for (int i = 0; i < 24; ++i) ones += (sample(frame, channel) >> i) & 1;
    if (ones % 2 != 0) q[0] |= 0x08;
  }
  void set_label_preamble(uint32_t frame, uint32_t channel, uint8_t preamble) {
    uint8_t* q = quadlet(frame, channel);
    q[0] = static_cast<uint8_t>((q[0] & 0x0F) | preamble);
    reseal(frame, channel);
  }
  void set_validity(uint32_t frame, uint32_t channel) {
    quadlet(frame, channel)[0] |= 0x01;
    reseal(frame, channel);
  }
  void set_sample(uint32_t frame, uint32_t channel, uint32_t sample) {
    uint8_t* q = quadlet(frame, channel);
    q[1] = static_cast<uint8_t>(sample >> 16);
    q[2] = static_cast<uint8_t>(sample >> 8);
    q[3] = static_cast<uint8_t>(sample);
    reseal(frame, channel);
  }
  // Flips one sample bit and leaves P as it was: a parity error.
  void break_parity(uint32_t frame, uint32_t channel) { quadlet(frame, channel)[3] ^= 0x01; }
};

// A continuous AM824 stream: consecutive RTP packets whose channel-status
// blocks run on across packet boundaries.
struct StreamBuilder {
  uint32_t channels = 2;
  std::vector<CsBlock> status;  // per channel
  uint32_t position = 0;        // block position of the next frame
  uint64_t frame = 0;           // frames written so far
  uint16_t sequence = 1000;
  uint32_t timestamp = 90000;
  uint32_t ssrc = 0x5EED0001;

  explicit StreamBuilder(uint32_t ch, CsBlock block = professional_block(), uint32_t start = 0)
      : channels(ch), status(ch, block), position(start) {}

  // A deterministic, busy 24-bit sample for every frame and channel.
  static uint32_t sample_at(uint64_t frame, uint32_t channel) {
    return static_cast<uint32_t>((frame * 2654435761u + channel * 40503u + 12345u) & 0xFFFFFFu);
  }

  Packet next(uint32_t frames = 48) {
    Packet p;
    p.sequence = sequence++;
    p.timestamp = timestamp;
    timestamp += frames;
    p.ssrc = ssrc;
    p.frames = frames;
    p.channels = channels;
    p.bytes.resize(size_t{frames} * channels * 4);
    for (uint32_t f = 0; f < frames; ++f) {
      for (uint32_t ch = 0; ch < channels; ++ch) {
        const uint32_t s = sample_at(frame, ch);
        const bool subframe1 = ch % 2 == 0;
        const uint8_t preamble = subframe1 ? (position == 0 ? 0x30 : 0x10) : 0x00;
        uint8_t* q = p.quadlet(f, ch);
        q[0] = make_label(preamble, cs_bit(status[ch], position), false, s);
        q[1] = static_cast<uint8_t>(s >> 16);
        q[2] = static_cast<uint8_t>(s >> 8);
        q[3] = static_cast<uint8_t>(s);
      }
      ++frame;
      position = (position + 1) % 192;
    }
    return p;
  }
};

}  // namespace am824test
