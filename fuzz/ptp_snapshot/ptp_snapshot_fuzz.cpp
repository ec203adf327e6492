// Any bytes through the snapshot exchange form's reader. Input: 8 bytes of
// "now" (big-endian), one selector byte, then the record (any length). With
// selector bit 0 the port configuration is taken from the record's own
// fields, so the reader's later checks are reached; otherwise a fixed one.
// What is accepted must be a valid snapshot that writes back to the same
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ptp_observer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon;
  if (size < 9) return 0;
  uint64_t now = 0;
  for (int i = 0; i < 8; ++i) now = now << 8 | data[i];
  const uint8_t selector = data[8];
  const uint8_t* record = data + 9;
  const size_t length = size - 9;

  PtpPortConfig port;
  if ((selector & 1) != 0 && length >= kPtpSnapshotRecordBytes) {
    std::memcpy(port.interface_name, record + 8, 16);
    std::memcpy(port.grandmaster, record + 24, 8);
    port.domain = record[40];
    port.transport_specific = record[76];
    port.interface_index = static_cast<uint32_t>(record[44]) << 24 | record[45] << 16 |
                           record[46] << 8 | record[47];
  } else {
    std::memcpy(port.interface_name, "eth0", 4);
    const uint8_t gm[8] = {0, 0x1B, 0x21, 0xFF, 0xFE, 0x12, 0x34, 0x56};
    std::memcpy(port.grandmaster, gm, 8);
    port.interface_index = 2;
  }

  PtpClockSnapshot s;
  if (ptp_snapshot_decode(record, length, port, now, &s) != 1) return 0;
  if (length != kPtpSnapshotRecordBytes || ptp_port_config_valid(port) != 1) abort();
  if (ptp_snapshot_valid(s) != 1) abort();
  if (now < s.mono_after_ns || now - s.mono_after_ns > 350'000'000) abort();
  uint8_t again[kPtpSnapshotRecordBytes];
  if (ptp_snapshot_encode(again, port, &s) != 1) abort();
  if (std::memcmp(again, record, sizeof again) != 0) abort();
  return 0;
}
