// Temporary stand-in for the RTP header parser while the RTP I/O module is
// not in the tree yet; the build uses qm_net instead as soon as it exists.
#include "net.h"

namespace quillon {

int parse_rtp_header(const uint8_t* data, size_t length, RtpHeaderInfo* out) {
  if (data == nullptr || out == nullptr || length < 12 || length > 65535) return -1;
  if ((data[0] & 0xC0) != 0x80) return -1;
  size_t h = 12 + 4 * static_cast<size_t>(data[0] & 0x0F);
  if (h > length) return -1;
  if (data[0] & 0x10) {
    if (length - h < 4) return -1;
    const size_t words = (static_cast<size_t>(data[h + 2]) << 8) | data[h + 3];
    h += 4;
    if (4 * words > length - h) return -1;
    h += 4 * words;
  }
  if (data[0] & 0x20) {
    const uint8_t pad = data[length - 1];
    if (pad == 0 || pad > length - h) return -1;
    length -= pad;
  }
  if (length <= h) return -1;
  out->payload_type = data[1] & 0x7F;
  out->marker = data[1] >> 7;
  out->csrc_count = data[0] & 0x0F;
  out->sequence = static_cast<uint16_t>((data[2] << 8) | data[3]);
  out->timestamp = (uint32_t{data[4]} << 24) | (uint32_t{data[5]} << 16) | (uint32_t{data[6]} << 8) | data[7];
  out->ssrc = (uint32_t{data[8]} << 24) | (uint32_t{data[9]} << 16) | (uint32_t{data[10]} << 8) | data[11];
  out->payload = data + h;
  out->payload_length = length - h;
  return 0;
}

}  // namespace quillon
