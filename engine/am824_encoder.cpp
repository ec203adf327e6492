#include "am824_encoder.h"

#include <array>
#include <cmath>

#include "seqmath.h"

namespace quillon {
namespace {

constexpr size_t kStatusBytes = kAm824EncoderBlockFrames / 8;  // 24

// AES3 CRCC (channel status byte 23): CRC-8 with generator
// x^8 + x^4 + x^3 + x^2 + 1, preset to all ones, bits taken least
// significant first, so the shift runs right with the reflected generator.
constexpr uint8_t aes3_crcc(const uint8_t* bytes, size_t count) {
  uint8_t crc = 0xFF;
  for (size_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) ? static_cast<uint8_t>((crc >> 1) ^ 0xB8u) : static_cast<uint8_t>(crc >> 1);
    }
  }
  return crc;
}

// The professional channel-status block sent in every subframe. Block bit i
// is bit i mod 8 (least significant first) of byte i / 8.
constexpr std::array<uint8_t, kStatusBytes> make_status_block() {
  std::array<uint8_t, kStatusBytes> b{};
  // Byte 0: professional, linear PCM, no emphasis, source frequency
  // unlocked, 48 kHz.
  b[0] = 0xA5;
  // Byte 1: two-channel mode, user bits not indicated.
  b[1] = 0x08;
  // Byte 2: maximum word length 24 bits (auxiliary bits carry audio),
  // encoded word length 24 bits, alignment level not indicated.
  b[2] = 0x2C;
  // Bytes 3-21: not indicated. Byte 22: bytes 6-21 unreliable, 0-5 reliable.
  b[22] = 0xE0;
  b[23] = aes3_crcc(b.data(), kStatusBytes - 1);
  return b;
}

constexpr std::array<uint8_t, kStatusBytes> kStatusBlock = make_status_block();
static_assert(kStatusBlock[23] == 0xFE, "CRCC of the fixed channel-status block");

constexpr uint8_t kLabelBlockStart = 0x30;  // subframe 1, block position 0
constexpr uint8_t kLabelSubframe1 = 0x10;   // subframe 1 elsewhere
constexpr uint8_t kLabelSubframe2 = 0x00;
constexpr uint8_t kLabelC = 0x04;           // channel-status bit
constexpr uint8_t kLabelP = 0x08;           // parity bit (U = V = 0)

constexpr size_t kMaxStagedBytes =
    size_t{kAm824EncoderMaxChannels} * kAm824EncoderFrames * kAm824EncoderSampleBytes;

bool valid_channels(uint32_t channels) { return channels == 2 || channels == 4 || channels == 6; }

bool encoder_shape_ok(const Am824Encoder& enc) {
  return enc.rate == kAm824EncoderRate && enc.frames == kAm824EncoderFrames &&
         valid_channels(enc.channels);
}

// A range that runs past the end of the address space cannot be a buffer.
bool range_wraps(const void* p, size_t length) {
  auto start = reinterpret_cast<uintptr_t>(p);
  return start + length < start;
}

bool ranges_overlap(const void* a, size_t a_length, const void* b, size_t b_length) {
  auto a0 = reinterpret_cast<uintptr_t>(a);
  auto b0 = reinterpret_cast<uintptr_t>(b);
  return a0 < b0 + b_length && b0 < a0 + a_length;
}

// Full scale +-1.0 to a 24-bit value. Halves round away from zero, computed
// in double so every float maps exactly (a float times 2^23 is exact in
// double). This rounding is this encoder's own; other stages of the bridge
// round ties to even, so the two must not share a helper.
int32_t float_to_24bit(float sample) {
  double v = static_cast<double>(sample) * 8388608.0;
  if (v >= 8388607.0) return 8388607;
  if (v <= -8388608.0) return -8388608;
  return static_cast<int32_t>(v >= 0.0 ? v + 0.5 : v - 0.5);  // truncation toward zero
}

}  // namespace

int am824_encoder_init(Am824Encoder* enc, uint32_t channels) {
  if (enc == nullptr || !valid_channels(channels)) return -1;
  enc->profile = kAm824EncoderProfile;
  enc->origin = 0;
  enc->rate = kAm824EncoderRate;
  enc->frames = kAm824EncoderFrames;
  enc->channels = channels;
  enc->started = false;
  enc->last_timestamp = 0;
  enc->position = 0;
  return 0;
}

int am824_pack_frames(const Am824Encoder* enc, uint64_t expected_profile, uint64_t position,
                      bool channel_status, const uint8_t* samples, size_t sample_bytes,
                      uint8_t* out, size_t capacity) {
  if (enc == nullptr || enc->profile == 0 || !encoder_shape_ok(*enc)) return -1;
  // The last frame's number, position + 47, must not wrap.
  if (position < enc->origin || position > UINT64_MAX - (kAm824EncoderFrames - 1)) return -1;
  const size_t channels = enc->channels;
  const size_t want_samples = channels * kAm824EncoderFrames * kAm824EncoderSampleBytes;
  const size_t want_out = channels * kAm824EncoderFrames * kAm824EncoderQuadletBytes;
  if (sample_bytes != want_samples || capacity < want_out) return -1;
  if (samples == nullptr || out == nullptr || range_wraps(samples, sample_bytes) ||
      range_wraps(out, capacity) || ranges_overlap(samples, sample_bytes, out, capacity)) {
    return -1;
  }
  if (expected_profile != enc->profile) return -2;
  if (!channel_status) return -1;

  uint32_t b = static_cast<uint32_t>((position - enc->origin) % kAm824EncoderBlockFrames);
  const uint8_t* s = samples;
  uint8_t* q = out;
  for (uint32_t frame = 0; frame < kAm824EncoderFrames; ++frame) {
    const uint32_t c = (kStatusBlock[b / 8] >> (b % 8)) & 1u;
    for (size_t j = 0; j < channels; ++j, s += kAm824EncoderSampleBytes, q += kAm824EncoderQuadletBytes) {
      const uint32_t bits = (uint32_t{s[0]} << 16) | (uint32_t{s[1]} << 8) | s[2];
      // IEC 60958: the sample bits, C and P together have even parity
      // (U and V are always 0).
      const uint32_t p = static_cast<uint32_t>(__builtin_parity(bits)) ^ c;
      uint8_t label = (j % 2 != 0) ? kLabelSubframe2 : (b == 0 ? kLabelBlockStart : kLabelSubframe1);
      label = static_cast<uint8_t>(label + kLabelC * c + kLabelP * p);
      q[0] = label;
      q[1] = s[0];
      q[2] = s[1];
      q[3] = s[2];
    }
    b = (b + 1 == kAm824EncoderBlockFrames) ? 0 : b + 1;
  }
  return 0;
}

int am824_encode_block(Am824Encoder* enc, const float* samples, uint32_t frame_count,
                       uint32_t timestamp, uint8_t* out, size_t capacity, size_t* out_length) {
  if (out_length == nullptr) return -1;
  *out_length = 0;
  if (frame_count != kAm824EncoderFrames || enc == nullptr || samples == nullptr ||
      out == nullptr || enc->profile == 0 || !encoder_shape_ok(*enc)) {
    return -1;
  }
  const size_t channels = enc->channels;
  const size_t payload = channels * kAm824EncoderFrames * kAm824EncoderQuadletBytes;
  if (capacity < payload) return -1;

  // The block position moves by the RTP timestamp step, so a lost packet
  // keeps the channel-status blocks in step with the frames actually sent.
  uint64_t position = 0;
  if (enc->started) {
    const uint32_t d = ts_forward(enc->last_timestamp, timestamp);
    if (d == 0 || ts_diff(enc->last_timestamp, timestamp) < 0 || d % enc->frames != 0 ||
        enc->position > UINT64_MAX - d) {
      return -2;
    }
    position = enc->position + d;
  }

  // Convert everything before writing anything, so a NaN or an infinity
  // leaves the output untouched.
  uint8_t staged[kMaxStagedBytes];
  const size_t count = channels * kAm824EncoderFrames;
  for (size_t i = 0; i < count; ++i) {
    const float f = samples[i];
    if (!std::isfinite(f)) return -1;
    const uint32_t v = static_cast<uint32_t>(float_to_24bit(f));
    staged[3 * i] = static_cast<uint8_t>(v >> 16);
    staged[3 * i + 1] = static_cast<uint8_t>(v >> 8);
    staged[3 * i + 2] = static_cast<uint8_t>(v);
  }

  const int rc = am824_pack_frames(enc, enc->profile, position, true, staged,
                                   count * kAm824EncoderSampleBytes, out, capacity);
  if (rc != 0) return rc;

  enc->last_timestamp = timestamp;
  enc->position = position;
  enc->started = true;
  *out_length = payload;
  return 0;
}

}  // namespace quillon
