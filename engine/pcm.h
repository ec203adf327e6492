// Linear PCM sample conversions between the wire's big-endian L16/L24
// samples and full-scale floats, shared by the bridge's plain path and the
// resampled output. Not here: AM824 (the encoder and decoder modules).
// Pure functions on caller memory; media thread; nothing allocates.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "net.h"

namespace quillon {

// Writes `count` floats as big-endian L24 or L16 samples: each value is
// clamped to -1 .. the largest sample below +1 (1 - 2^-23 or 1 - 2^-15),
// scaled by 2^23 or 2^15 and rounded to nearest with ties to even (lrint in
// the default rounding mode, so no level bias; the product is exact).
// Returns the bytes written, or 0 for another format or a NaN value (the
// output is then incomplete and must not be sent).
inline size_t pcm_from_floats(const float* in, size_t count, WireFormat format, uint8_t* out) {
  if (format != WireFormat::l24 && format != WireFormat::l16) return 0;
  const bool l24 = format == WireFormat::l24;
  const double scale = l24 ? 8388608.0 : 32768.0;
  const double largest = 1.0 - 1.0 / scale;
  for (size_t i = 0; i < count; ++i) {
    double v = in[i];
    if (std::isnan(v)) return 0;
    if (v < -1.0) v = -1.0;
    if (v > largest) v = largest;
    const uint32_t bits = static_cast<uint32_t>(std::lrint(v * scale));
    if (l24) {
      *out++ = static_cast<uint8_t>(bits >> 16);
      *out++ = static_cast<uint8_t>(bits >> 8);
      *out++ = static_cast<uint8_t>(bits);
    } else {
      *out++ = static_cast<uint8_t>(bits >> 8);
      *out++ = static_cast<uint8_t>(bits);
    }
  }
  return count * (l24 ? 3 : 2);
}

// Reads `count` big-endian 24-bit samples as floats: sign-extended, times
// 2^-23 (exact).
inline void floats_from_s24(const uint8_t* in, size_t count, float* out) {
  for (size_t i = 0; i < count; ++i) {
    int32_t v = (int32_t{in[3 * i]} << 16) | (int32_t{in[3 * i + 1]} << 8) | in[3 * i + 2];
    if (v & 0x800000) v -= 0x1000000;
    out[i] = static_cast<float>(v) * (1.0f / 8388608.0f);
  }
}

}  // namespace quillon
