// Routes the control tests share: a vocabulary for building streams and the
// route kinds the console saves (conversion, classic repack, matrix repack).
#pragma once

#include <ostream>
#include <string>

#include "route.h"

namespace kestova {

// gtest prints a failing Route as its compact JSON instead of raw bytes.
inline void PrintTo(const Route& r, std::ostream* os) {
  std::string text;
  r.serialize(text, JsonLayout::compact);
  *os << text;
}

namespace fixtures {

inline Ipv4Address ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return Ipv4Address{{a, b, c, d}};
}

inline Stream stream(Ipv4Address address, std::uint16_t port, Format format, std::uint32_t rate,
                     std::uint8_t channels, std::uint8_t pt, std::string interface = "") {
  Stream s;
  s.address = address;
  s.port = port;
  s.interface = std::move(interface);
  s.format = format;
  s.rate = rate;
  s.channels = channels;
  s.pt = pt;
  return s;
}

inline Endpoint endpoint(Ipv4Address address, std::uint16_t port, std::string interface = "") {
  return Endpoint{address, port, std::move(interface)};
}

// L24 48 kHz stereo from a multicast group to L16 48 kHz stereo, with both
// redundant B paths on their own interfaces.
inline Route conversion_with_b_paths() {
  Route r;
  r.input = stream(ip(239, 1, 1, 1), 5004, Format::l24, 48000, 2, 96, "10.0.0.5");
  r.output = stream(ip(239, 1, 9, 1), 5006, Format::l16, 48000, 2, 97, "10.0.0.5");
  r.input_b = endpoint(ip(239, 2, 1, 1), 5004, "10.0.1.5");
  r.output_b = endpoint(ip(239, 2, 9, 1), 5006, "10.0.1.5");
  r.frames = 48;
  r.map = {2, 1};
  r.restore = true;
  return r;
}

// Four stereo L24 inputs into one eight-channel output at 1 ms.
inline Route classic_repack() {
  Route r;
  r.mode = Mode::repack_pcm;
  r.input = stream(ip(239, 1, 1, 1), 5004, Format::l24, 48000, 2, 96);
  for (std::uint8_t i = 2; i <= 4; ++i) {
    r.repack_inputs.push_back(stream(ip(239, 1, 1, i), 5004, Format::l24, 48000, 2, 96));
  }
  r.output = stream(ip(239, 1, 9, 1), 5008, Format::l24, 48000, 8, 97);
  r.frames = 48;
  r.map = {1, 2, 3, 4, 5, 6, 7, 8};
  return r;
}

// Matrix repack, L16 at 12 frames: a stereo input and a mono input with a
// path B, mapped into a stereo and a mono output.
inline Route matrix_two_outputs() {
  Route r;
  r.mode = Mode::repack_pcm_matrix;
  r.input = stream(ip(239, 1, 1, 1), 5004, Format::l16, 48000, 2, 98);
  Stream second = stream(ip(239, 1, 1, 2), 5004, Format::l16, 48000, 1, 98, "10.0.0.5");
  second.path_b = endpoint(ip(239, 2, 1, 2), 5004, "10.0.1.5");
  r.repack_inputs.push_back(second);
  r.output = stream(ip(239, 1, 9, 1), 5008, Format::l16, 48000, 2, 99);
  r.additional_outputs.push_back(stream(ip(239, 1, 9, 2), 5008, Format::l16, 48000, 1, 99));
  r.frames = 12;
  r.map = {3, 1, 2};
  return r;
}

// Matrix repack mixing three input channels into one stereo output.
inline Route matrix_mix() {
  Route r;
  r.mode = Mode::repack_pcm_matrix;
  r.input = stream(ip(239, 1, 1, 1), 5004, Format::l24, 48000, 2, 96);
  r.repack_inputs.push_back(stream(ip(239, 1, 1, 2), 5004, Format::l24, 48000, 1, 96));
  r.output = stream(ip(239, 1, 9, 1), 5008, Format::l24, 48000, 2, 97);
  r.frames = 48;
  r.map = {1, 2};
  r.mix = std::vector<std::string>{"1@65536,3@32768", "-"};
  return r;
}

}  // namespace fixtures
}  // namespace kestova
