// What the byte-driven fuzz targets share: a reader that hands out the
// fuzzer's bytes in order (zeros once they run out, so every input is a
// complete run), and a check that aborts, which libFuzzer reports as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quillon::fuzz {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool empty() const { return at >= size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  // Copies up to n bytes into out; the rest stays as it was.
  void fill(uint8_t* out, size_t n) {
    const size_t take = size - at < n ? size - at : n;
    if (take != 0) std::memcpy(out, data + at, take);
    at += take;
  }
};

inline void check(bool ok) {
  if (!ok) abort();
}

}  // namespace quillon::fuzz
