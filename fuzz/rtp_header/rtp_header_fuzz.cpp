// Any byte string through the RTP header parser: it must stay inside the
// datagram, and what it accepts must be self-consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quillon::RtpHeaderInfo info;
  if (quillon::parse_rtp_header(data, size, &info) != 0) return 0;

  // Accepted: a version 2 header of at least 12 bytes with at least one
  // payload byte, all of it inside the datagram.
  if (size < 13 || (data[0] >> 6) != 2) abort();
  if (info.payload < data + 12 + 4u * info.csrc_count) abort();
  if (info.payload_length == 0 || info.payload + info.payload_length > data + size) abort();
  if (info.payload_type != (data[1] & 0x7F) || info.marker != (data[1] >> 7)) abort();
  if (info.sequence != (data[2] << 8 | data[3])) abort();
  // Without padding the payload runs to the end of the datagram.
  if ((data[0] & 0x20) == 0 && info.payload + info.payload_length != data + size) abort();

  unsigned sum = 0;  // every payload byte is readable
  for (uint64_t i = 0; i < info.payload_length; ++i) sum += info.payload[i];
  return static_cast<int>(sum & 0);
}
