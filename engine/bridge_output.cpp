// The bridge's output side: level metering, sending to the destinations with
// the counters, and the output stream's header and restart rules.
#include "bridge_output.h"

namespace quillon {

void measure_peaks(PeakRecord& peaks, WireFormat format, uint32_t channels,
                   const uint8_t* samples, size_t length) {
  // Width of one sample and where its 24 bits start: an AM824 quadlet holds
  // the label byte first, then the sample.
  size_t width = 0;
  size_t skip = 0;
  switch (format) {
    case WireFormat::am824: width = 4; skip = 1; break;
    case WireFormat::l24: width = 3; break;
    case WireFormat::l16: width = 2; break;
  }
  if (width == 0 || channels < 1 || channels > 8 || samples == nullptr) return;
  const size_t frame = width * channels;
  // A partial trailing frame leaves peaks untouched and not marked valid. For example, L24 with 2
  // channels has 6-byte frames, so 1152 bytes (192 frames) are measured but 1153 are not.
  if (length % frame != 0) return;

  peaks.count = channels;
  peaks.valid = true;
  for (size_t at = 0; at < length; at += frame) {
    for (uint32_t ch = 0; ch < channels; ++ch) {
      const uint32_t magnitude =
          sample_magnitude(samples + at + ch * width + skip, width == 2 ? 2 : 3);
      // Peaks only rise here, so each value is the loudest sample seen since the record was last
      // reset.
      if (magnitude > peaks.values[ch]) peaks.values[ch] = magnitude;
    }
  }
}

void update_input_peaks(PeakRecord& peaks, int layout, uint32_t channels, const uint8_t* samples,
                        size_t length) {
  static constexpr WireFormat kLayouts[] = {WireFormat::am824, WireFormat::l16, WireFormat::l24};
  if (layout < 0 || layout > 2) return;
  measure_peaks(peaks, kLayouts[layout], channels, samples, length);
}

int send_to_outputs(const SendTargets& targets, const uint8_t* packet, size_t length,
                    BridgeStats& stats) {
  // There are only two destination slots, so a larger count is clamped to 2.
  const uint32_t count = targets.count > 2 ? 2 : targets.count;
  if (count == 0) return 0;
  bool any = false;
  for (uint32_t i = 0; i < count; ++i) {
    const int ok = send_datagram(targets.fds[i], targets.endpoints[i], targets.addresses[i],
                                 packet, length, nullptr, 0);
    // Destination 0 counts into tx_a and destination 1 into tx_b; a failure raises both the run
    // total and that destination's error count.
    TxCounters& tx = i == 0 ? stats.tx_a : stats.tx_b;
    if (ok == 1) {
      ++tx.sent;
      any = true;
    } else {
      ++stats.send_errors;
      ++tx.send_errors;
    }
  }
  // stats.sent counts packets, so one packet taken by both A and B adds 1 here but 1 to each of
  // tx_a.sent and tx_b.sent.
  if (!any) return 0;
  ++stats.sent;

  // Only the payload after the RTP header is metered; a header-only packet is skipped.
  if (stats.status_lines && length > kRtpHeaderBytes) {
    measure_peaks(stats.output_peaks, stats.tx_format, stats.tx_channels,
                  packet + kRtpHeaderBytes, length - kRtpHeaderBytes);
  }
  return 1;
}

void output_write_header(const OutputStream& out, uint8_t* packet, uint8_t payload_type,
                         uint16_t sequence, uint32_t timestamp) {
  write_rtp_header(packet, !out.sent_since_restart, payload_type, sequence, timestamp, out.ssrc);
}

int output_send(OutputStream& out, const uint8_t* packet, size_t length) {
  // The marker clears only after some destination took the packet, so while every send fails the
  // next packet still carries it.
  if (send_to_outputs(out.targets, packet, length, out.stats) != 1) return 0;
  out.sent_since_restart = true;
  return 1;
}

void output_new_stream(OutputStream& out) {
  out.ssrc = new_ssrc(out.ssrc);
  out.sent_since_restart = false;
}

int egress_send_trampoline(void* stream, const uint8_t* packet, size_t length) {
  auto* out = static_cast<OutputStream*>(stream);
  if (out == nullptr) return 0;
  // Unlike output_send, this leaves sent_since_restart unchanged.
  return send_to_outputs(out->targets, packet, length, out->stats);
}

}  // namespace quillon
