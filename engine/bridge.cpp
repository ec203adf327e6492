#include "bridge.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <poll.h>
#include <unistd.h>

#include "pcm.h"
#include "seqmath.h"
#include "status.h"

namespace quillon {

namespace {

constexpr uint64_t kStatsIntervalNs = 999'999'999;  // a line once more than this has passed
constexpr uint64_t kBridgePacketIntervalNs = 1'000'000;  // packets are 1 ms on both sides
constexpr long kIdleWaitNs = 100'000'000;
constexpr long kMergeWaitNs = 1'000'000;  // the merge holds packets it may soon release
// The preview's egress stream: 48 kHz packets of 48 frames, one slot per
// millisecond, served up to 250 us late; the first packet waits 3 ms after
// the next slot so that a little input jitter never finds its slot gone.
constexpr uint64_t kBridgeEgressPeriodNs = 1'000'000;
constexpr uint64_t kBridgeEgressLatenessNs = 250'000;
constexpr uint64_t kBridgeEgressLeadNs = 3'000'000;
constexpr uint64_t kBridgeEgressHorizonNs = 16'000'000;  // the schedule's 16 slots
constexpr uint64_t kBridgePtpUncertaintyNs = 1'000'000;

void write_stderr(const char* text) { (void)!write(2, text, std::strlen(text)); }

// The decoder's last block (`rx_channels` x 48 floats in r.floats) as 24-bit
// samples in r.decoded; their length, or 0 for a value that is not a number
// (the decoder hands out none, but nothing unchecked goes on the wire).
size_t decoded_block_s24(BridgeRun& r) {
  return pcm_from_floats(r.floats, static_cast<size_t>(r.config.rx_channels) * kAm824FramesPerPacket,
                         WireFormat::l24, r.decoded);
}

bool is_am824_out(const BridgeRun& r) { return r.config.tx_format == WireFormat::am824; }

void fatal(BridgeRun& r) {
  r.run_result = 1;
  r.leave = true;
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Releases everything setup may have made; safe on a partly made run.
void teardown(BridgeRun& r) {
  ptp_observer_stop(&r.ptp);  // safe when it never started
  status_output_restore(r.stdout_flags);
  r.stdout_flags = -1;
  close_fd(r.input_fds[0]);
  close_fd(r.out.targets.fds[0]);
  close_fd(r.input_fds[1]);
  close_fd(r.out.targets.fds[1]);
  if (r.has_merge) merge_release_all(&r.merge);
  r.has_merge = false;
  if (r.resampler != nullptr) resampler_destroy(r.resampler);
  r.resampler = nullptr;
}

int setup_failure(BridgeRun& r, const char* what, int status) {
  if (what != nullptr) perror(what);
  teardown(r);
  return status;
}

// Restarts the resampled output stream; on success the decoder starts over
// and the restart counts as a source reset.
bool restart_resampled(BridgeRun& r) {
  if (resampler_restart(r.resampler, r.pacer, r.has_encoder ? &r.encoder : nullptr,
                        r.config.tx_format, r.config.map_count, r.out) != 1) {
    r.out.stats.src_faults += 1;
    fatal(r);
    return false;
  }
  if (r.has_decoder) am824_decoder_reset(&r.decoder);
  r.out.stats.source_resets += 1;
  return true;
}

// The PTP egress stream starts over: the next output packet starts a new
// schedule (new SSRC, marker) and the decoder forgets the old stream.
void reset_egress(BridgeRun& r) {
  ptp_egress_reset(&r.ptp.schedule);
  if (r.has_decoder) am824_decoder_reset(&r.decoder);
  r.egress_next_ns = 0;
  r.out.stats.source_resets += 1;
}

// The stream changed for good: start a new output stream on this packet.
bool reanchor(BridgeRun& r) {
  if (r.resampler != nullptr) return restart_resampled(r);
  if (r.config.ptp_preview) {
    reset_egress(r);
    return true;
  }
  output_new_stream(r.out);
  if (r.has_decoder) am824_decoder_reset(&r.decoder);
  if (r.has_encoder) am824_encoder_init(&r.encoder, r.config.map_count);
  r.out.stats.source_resets += 1;
  return true;
}

// An AM824 output encodes the mapped block from the staging area into the
// packet; a PCM output is already in place. False (counted as rejected)
// when the encoder refuses the block.
bool encode_staged_am824(BridgeRun& r, uint32_t timestamp, size_t& payload) {
  if (!is_am824_out(r)) return true;
  const size_t count = static_cast<size_t>(r.config.map_count) * kAm824EncoderFrames;
  floats_from_s24(r.staging, count, r.floats);
  if (am824_encode_block(&r.encoder, r.floats, kAm824EncoderFrames, timestamp,
                         r.tx + kRtpHeaderBytes, kMaxPayloadBytes, &payload) != 0) {
    r.out.stats.rejected += 1;
    return false;
  }
  return true;
}

// The preview's output step for one mapped block of `mapped_length` bytes (in
// the staging buffer for AM824 output, else already in the payload area of
// r.tx): queue it for its slot on the egress schedule, which sends it when
// the slot is due.
void egress_output(BridgeRun& r, size_t mapped_length, uint16_t sequence) {
  PtpEgressSchedule& s = r.ptp.schedule;
  if (!s.started) {
    PtpEgressStream stream;
    stream.rate = 48000;
    stream.frames = 48;
    stream.payload_type = r.config.tx_pt;
    stream.payload_bytes = output_payload_bytes(r.config);
    stream.ssrc = new_ssrc(r.out.ssrc);
    stream.sequence = sequence;
    stream.lateness_ns = kBridgeEgressLatenessNs;
    stream.not_before_ns = 0;
    if (ptp_egress_start(&r.ptp, r.clock_generation, stream) != 1 ||
        __builtin_add_overflow(s.next_slot_ns, kBridgeEgressLeadNs, &r.egress_next_ns)) {
      ptp_egress_reset(&s);
      r.out.stats.unqualified += 1;
      return;
    }
    r.out.ssrc = stream.ssrc;
    if (r.has_encoder) am824_encoder_init(&r.encoder, r.config.map_count);
  }
  if (r.egress_next_ns < s.next_slot_ns) r.egress_next_ns = s.next_slot_ns;
  // The schedule holds 16 slots: a packet that would sit further ahead than
  // that (input arriving faster than the clock) is refused here.
  if (r.egress_next_ns - s.next_slot_ns >= kBridgeEgressHorizonNs) {
    r.out.stats.rejected += 1;
    return;
  }
  const uint32_t timestamp = ptp_time_to_rtp(r.egress_next_ns, 48000);
  size_t payload = mapped_length;
  if (!encode_staged_am824(r, timestamp, payload)) return;
  if (ptp_egress_queue(&r.ptp, r.clock_generation, r.egress_next_ns, r.tx + kRtpHeaderBytes,
                       payload) < 0) {
    ptp_egress_reset(&s);
    r.out.stats.unqualified += 1;
    return;
  }
  r.egress_next_ns += kBridgeEgressPeriodNs;  // below next_slot + 16 ms: cannot wrap
}

// Steps 11 and 12 of the packet path for one block of input samples
// (`samples` in the plan's input layout).
void map_and_output(BridgeRun& r, const uint8_t* samples, size_t length, uint32_t timestamp,
                    uint16_t sequence, uint64_t now) {
  const bool staged = r.resampler != nullptr || is_am824_out(r);
  ChannelMapTarget target;
  target.data = staged ? r.staging : r.tx + kRtpHeaderBytes;
  target.capacity = staged ? sizeof r.staging : kMaxPayloadBytes;
  target.status = 0;
  target.length = 0;
  if (chmap_apply(&r.plan, samples, length, &target, 1) != 0 || target.status != 0) {
    r.out.stats.rejected += 1;
    return;
  }

  if (r.resampler != nullptr) {
    if (pacer_feed(r.pacer, r.pacer_ctx, r.staging, timestamp, sequence, now) == kPacerFatal) {
      r.run_result = 1;
      stop_flag = 1;
    }
    return;
  }

  if (r.config.ptp_preview) {
    egress_output(r, target.length, sequence);
    return;
  }

  size_t payload = target.length;
  if (!encode_staged_am824(r, timestamp, payload)) return;
  output_write_header(r.out, r.tx, r.config.tx_pt, sequence, timestamp);
  (void)output_send(r.out, r.tx, kRtpHeaderBytes + payload);
}

// Continuity of a single input. Returns false when the packet is refused;
// sets `gap` and `reanchored`.
bool check_continuity(BridgeRun& r, const RtpHeaderInfo& h, uint64_t now, bool& gap,
                      bool& reanchored) {
  gap = false;
  reanchored = false;
  if (!r.anchored) return true;
  const int32_t d = seq_diff(r.last_seq, h.sequence);
  // Only read when 1 <= d <= 32767.
  const uint32_t expected_ts = ts_advance(r.last_ts, r.in_frames, static_cast<uint32_t>(d));
  if (h.ssrc == r.last_ssrc && d >= 1 && d <= 32767 && h.timestamp == expected_ts) {
    r.out.stats.missing += static_cast<uint64_t>(d - 1);
    gap = d != 1;
    return true;
  }
  const bool repeat =
      h.ssrc == r.last_ssrc && h.sequence == r.last_seq && h.timestamp == r.last_ts;
  if (now - r.last_accept_ns < kBridgeReanchorNs || repeat) {
    r.out.stats.rejected += 1;
    return false;
  }
  reanchored = true;
  return reanchor(r);
}

// Step 5 of the packet path, continuity: with input B the merge has kept it
// (a restart it announced re-anchors here; a gap it reported resets the
// AM824 decoder), a single input checks it itself. False when the packet
// goes no further; sets `gap` and `reanchored`.
bool keep_continuity(BridgeRun& r, const RtpHeaderInfo& h, uint64_t now, bool& gap,
                     bool& reanchored) {
  gap = false;
  reanchored = false;
  if (!r.has_merge) return check_continuity(r, h, now, gap, reanchored) && !r.leave;
  if (r.merge_restarted) {
    // The merge forgot the old stream: this is the first packet of the new one.
    r.merge_restarted = false;
    reanchored = true;
    return reanchor(r) && !r.leave;
  }
  gap = r.merge.gap != 0;
  // (With the preview the egress reset of step 7 resets the decoder.)
  if (gap && r.has_decoder && !r.config.ptp_preview) am824_decoder_reset(&r.decoder);
  return !r.leave;
}

// One block of input samples ready for mapping, with the timestamp and
// sequence number it goes out with.
struct InputBlock {
  const uint8_t* samples = nullptr;
  size_t length = 0;
  uint32_t timestamp = 0;
  uint16_t sequence = 0;
};

// Step 9 of the packet path, decode: PCM input is its own block; AM824 input
// goes through the decoder, which hands out a block of 48 frames once one is
// complete. False (counted as unqualified or rejected) when there is no
// block to go on with.
bool decode_input(BridgeRun& r, const RtpHeaderInfo& h, InputBlock& block) {
  block = {h.payload, static_cast<size_t>(h.payload_length), h.timestamp, h.sequence};
  if (!r.has_decoder) return true;
  uint32_t frames = 0;
  const int rc = am824_decoder_push(&r.decoder, h.payload, h.payload_length, h.sequence,
                                    h.timestamp, h.ssrc, r.floats, kAm824FramesPerPacket, &frames);
  if (rc > 0) {
    r.out.stats.unqualified += 1;
    return false;
  }
  if (rc < 0 || frames != kAm824FramesPerPacket || (block.length = decoded_block_s24(r)) == 0) {
    r.out.stats.rejected += 1;
    return false;
  }
  block.samples = r.decoded;
  block.timestamp = r.decoder.block_timestamp;
  block.sequence = r.decoder.block_sequence;
  return true;
}

// Steps 10-13 of the packet path: count and meter the accepted input, map
// and send it (or feed the resampler), then the further AM824 blocks the
// decoder finished with the same packet.
void process_input(BridgeRun& r, const InputBlock& block, uint64_t now) {
  // 10. Accepted into processing.
  r.out.stats.valid_input += 1;
  if (r.config.json_status) {
    update_input_peaks(r.out.stats.input_peaks, r.config.rx_format == WireFormat::l16 ? 1 : 2,
                       r.config.rx_channels, block.samples, block.length);
  }
  // 11-12. Map and send (or feed the resampler).
  map_and_output(r, block.samples, block.length, block.timestamp, block.sequence, now);

  // 13. Further AM824 blocks the decoder finished with this packet.
  while (r.has_decoder && !r.leave) {
    uint32_t frames = 0;
    if (am824_decoder_next_block(&r.decoder, r.floats, kAm824FramesPerPacket, &frames) != 0 ||
        frames != kAm824FramesPerPacket) {
      break;
    }
    if (decoded_block_s24(r) == 0) {
      r.out.stats.rejected += 1;
      continue;
    }
    map_and_output(r, r.decoded, block.length, r.decoder.block_timestamp,
                   r.decoder.block_sequence, now);
  }
}

// The packet path for one datagram (received, or released by the merge).
void packet_path(BridgeRun& r, const uint8_t* data, size_t length, uint64_t now) {
  // 1. Header, payload type and exact payload length.
  RtpHeaderInfo h;
  if (parse_rtp_header(data, length, &h) != 0 || h.payload_type != r.config.rx_pt ||
      h.payload_length != r.in_payload) {
    r.out.stats.rejected += 1;
    return;
  }
  // 2. Sequence numbers the merge skipped before this packet.
  if (r.has_merge) r.out.stats.missing += r.merge.gap;
  // 3. An overfull resampler drains before it takes input again.
  if (r.out.pressure) {
    r.out.stats.src_pressure_dropped += 1;
    return;
  }
  // 4. Without a qualified clock the preview has no slot for the packet.
  if (r.config.ptp_preview && r.clock_generation == 0) {
    r.out.stats.unqualified += 1;
    return;
  }

  // 5. Continuity.
  bool gap = false;
  bool reanchored = false;
  if (!keep_continuity(r, h, now, gap, reanchored)) return;

  // 6. A gap or a pause restarts the resampled output. A re-anchor has just
  // restarted it: once is enough, and counts one source reset.
  if (r.resampler != nullptr && !reanchored &&
      (gap || (r.anchored && now - r.last_accept_ns > kBridgeResamplerIdleNs))) {
    if (!restart_resampled(r)) return;
  }
  // 7. A gap or a pause restarts the egress stream. A re-anchor has just
  // reset it, and a re-anchor always follows a pause: once is enough, and
  // counts one source reset.
  if (r.config.ptp_preview && !reanchored &&
      (gap || (r.anchored && now - r.last_accept_ns > kBridgeEgressIdleNs))) {
    reset_egress(r);
  }

  // 8. The new reference.
  r.last_seq = h.sequence;
  r.last_ts = h.timestamp;
  r.last_ssrc = h.ssrc;

  // 9-13. Decode, then map and send what came out.
  InputBlock block;
  if (decode_input(r, h, block)) process_input(r, block, now);

  // 14. Every packet that got past the continuity check renews the anchor.
  r.anchored = true;
  r.last_accept_ns = now;
}

// Receives at most one datagram, trying each leg once in turn. True when a
// datagram was handled.
bool receive_one(BridgeRun& r, uint64_t now) {
  for (uint32_t attempt = 0; attempt < r.leg_count; ++attempt) {
    const uint32_t leg = (r.next_leg + attempt) % r.leg_count;
    int& fd = r.input_fds[leg];
    if (fd < 0) continue;
    int on_interface = 1;
    const NetEndpoint& ep = leg == 0 ? r.config.input_a : r.config.input_b;
    const ssize_t n = receive_datagram(fd, ep, r.rx, on_interface);
    if (n >= 0) {
      r.next_leg = (leg + 1) % r.leg_count;
      bridge_on_datagram(r, leg, r.rx, static_cast<size_t>(n), on_interface, now);
      return true;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    perror("Bridge receive failed; input leg removed");
    close_fd(fd);
  }
  return false;
}

bool any_leg_left(const BridgeRun& r) {
  return r.input_fds[0] >= 0 || (r.leg_count == 2 && r.input_fds[1] >= 0);
}

void wait_for_packets(BridgeRun& r, uint64_t now) {
  pollfd entries[3] = {{r.input_fds[0], POLLIN, 0},
                       {r.input_fds[1], POLLIN, 0},
                       {ptp_observer_fd(&r.ptp), POLLIN, 0}};
  uint64_t timeout = kIdleWaitNs;
  if (r.has_merge && merge_has_releasable(&r.merge) == 1) timeout = kMergeWaitNs;
  if (r.resampler != nullptr) {
    const uint64_t due = pacer_due_in_ns(r.pacer, now);
    if (due < timeout) timeout = due;
  }
  // The preview also wakes for a new observer record, and for its next slot.
  if (r.config.ptp_preview && r.ptp.schedule.started) {
    uint64_t due = 0;
    if (ptp_to_monotonic(&r.ptp.clock, r.clock_generation, now, r.ptp.schedule.next_slot_ns,
                         &due) == 1) {
      const uint64_t until = due > now ? due - now : 0;
      if (until < timeout) timeout = until;
    }
  }
  (void)wait_for_input(entries, r.config.ptp_preview ? 3 : r.leg_count,
                       static_cast<long>(timeout));
}

// Step 3 of a pass with the preview: the observer's news, then what is due
// on the schedule.
void preview_step(BridgeRun& r, uint64_t now) {
  PtpQualification q;
  const uint64_t generation = ptp_observer_poll(&r.ptp, &q) == 1 ? q.generation : 0;
  if (generation != r.clock_generation) {
    // Another clock (or none): the old stream's slots mean nothing now.
    ptp_egress_reset(&r.ptp.schedule);
    if (r.has_decoder) am824_decoder_reset(&r.decoder);
    r.anchored = false;
    r.egress_next_ns = 0;
    r.clock_generation = generation;
  }
  if (!r.ptp.schedule.started) return;
  if (r.anchored && now >= r.last_accept_ns && now - r.last_accept_ns > kBridgeEgressIdleNs) {
    // The input stalled: restart the egress stream. This reset runs before
    // any packet could make the packet path's own reset (it clears
    // `anchored`), so it is the one that counts.
    ptp_egress_reset(&r.ptp.schedule);
    if (r.has_decoder) am824_decoder_reset(&r.decoder);
    r.anchored = false;
    r.out.stats.source_resets += 1;
    return;
  }
  PtpEgressStep step;
  (void)ptp_egress_service(&r.ptp, egress_send_trampoline, &r.out, &step);
}

// Step 1 of the setup: the channel-map plan (input layout to output
// layout) and the AM824 decoder and encoder where a side needs one. False
// when any of them refuses the configuration.
bool build_plan_and_codecs(BridgeRun& r) {
  const BridgeConfig& c = r.config;
  const bool resample = r.in_rate != r.out_rate;
  ChannelMapConfig mc;
  mc.version = 1;
  mc.input_count = 1;
  mc.output_count = 1;
  mc.rate = 48000;  // the packet size travels in `frames`
  mc.frames = r.in_frames;
  mc.input_channels = c.rx_channels;
  mc.input_bytes = c.rx_format == WireFormat::l16 ? 2 : 3;
  mc.outputs[0].bytes = (c.tx_format == WireFormat::l16 && !resample) ? 2 : 3;
  mc.outputs[0].channels = c.map_count;
  for (uint32_t i = 0; i < c.map_count; ++i) mc.outputs[0].source[i] = c.map[i];
  bool usable = chmap_plan_build(&r.plan, &mc) == 0 && r.plan.outputs[0].status == 0;
  if (usable && c.rx_format == WireFormat::am824) {
    usable = am824_decoder_init(&r.decoder, c.rx_channels) == 0;
    r.has_decoder = usable;
  }
  if (usable && c.tx_format == WireFormat::am824) {
    usable = am824_encoder_init(&r.encoder, c.map_count) == 0;
    r.has_encoder = usable;
  }
  return usable;
}

// The prepared destination addresses of A and, when configured, B.
void prepare_targets(BridgeRun& r) {
  const BridgeConfig& c = r.config;
  SendTargets& t = r.out.targets;
  prepare_send_address(t.addresses[0], c.output_a, c.output_port);
  t.endpoints[0] = c.output_a;
  t.count = 1;
  if (c.output_b_port != 0) {
    prepare_send_address(t.addresses[1], c.output_b, c.output_b_port);
    t.endpoints[1] = c.output_b;
    t.count = 2;
  }
}

// Steps 5-6 of the setup: input A (and B), then output A (and B). 0, or the
// exit status after the failure line (everything opened closed again).
int open_sockets(BridgeRun& r) {
  const BridgeConfig& c = r.config;
  r.input_fds[0] = open_rx_socket(c.input_a, c.input_port);
  if (r.input_fds[0] < 0) return setup_failure(r, "Bridge input A setup", 1);
  // Best effort, as every mode's inputs: the buffer is how long a hold-up
  // of this thread the input survives.
  (void)set_receive_buffer(r.input_fds[0], kInputReceiveBufferBytes);
  if (c.input_b_port != 0) {
    r.input_fds[1] = open_rx_socket(c.input_b, c.input_b_port);
    if (r.input_fds[1] < 0) return setup_failure(r, "Bridge input B setup", 1);
    (void)set_receive_buffer(r.input_fds[1], kInputReceiveBufferBytes);
  }
  r.out.targets.fds[0] = open_tx_socket(c.output_a);
  if (r.out.targets.fds[0] < 0) return setup_failure(r, "Bridge output A setup", 1);
  if (c.output_b_port != 0) {
    r.out.targets.fds[1] = open_tx_socket(c.output_b);
    if (r.out.targets.fds[1] < 0) return setup_failure(r, "Bridge output B setup", 1);
  }
  return 0;
}

// Step 11 of the setup: counters from zero and the loop's state as at the
// start of a stream.
void reset_run_state(BridgeRun& r, uint64_t now) {
  const BridgeConfig& c = r.config;
  r.out.stats = BridgeStats{};
  r.out.stats.tx_format = c.tx_format;
  r.out.stats.tx_channels = c.map_count;
  r.out.stats.status_lines = c.json_status;
  r.out.sent_since_restart = false;
  r.out.pressure = false;
  r.anchored = false;
  r.last_ssrc = 0;
  r.last_seq = 0;
  r.last_ts = 0;
  r.next_leg = 0;
  r.run_result = 0;
  r.leave = false;
  r.merge_restarted = false;
  r.merge_refusing_since = 0;
  r.clock_generation = 0;
  r.egress_next_ns = 0;
  r.last_stats_ns = now;
  r.last_accept_ns = now;
}

// What the pacer works with: the resampler, the output encoding and the
// run's output stream.
void prepare_pacer_context(BridgeRun& r) {
  const BridgeConfig& c = r.config;
  PacerContext& p = r.pacer_ctx;
  p.resampler = r.resampler;
  p.encoder = r.has_encoder ? &r.encoder : nullptr;
  p.tx_format = c.tx_format;
  p.tx_pt = c.tx_pt;
  p.channels = c.map_count;
  p.input_frames = r.in_frames;
  p.output_frames = r.out_frames;
  p.output = &r.out;
}

}  // namespace

int bridge_setup(BridgeRun& r, const BridgeConfig& config, const PtpClockSources* ptp_sources) {
  r.config = config;
  const BridgeConfig& c = r.config;
  r.in_rate = input_rate(c);
  r.out_rate = output_rate(c);
  r.in_frames = input_frames(c);
  r.out_frames = output_frames(c);
  r.in_payload = input_payload_bytes(c);

  // 1. Plan and codecs. A command line that passed validation cannot be
  // refused here; if one is, it is a usage error like the rules before.
  if (!build_plan_and_codecs(r)) {
    write_usage(2);
    return 2;
  }
  prepare_targets(r);
  r.pacer = OutputPacer{};
  ptp_observer_stop(&r.ptp);
  r.ptp.~PtpPreviewBlock();
  new (&r.ptp) PtpPreviewBlock();

  // 2. The PTP egress preview's observer.
  if (c.ptp_preview) {
    if (ptp_observer_start(&r.ptp, &c.ptp_config, kBridgePtpUncertaintyNs, ptp_sources) != 1) {
      write_stderr("PTP egress observer setup failed\n");
      return setup_failure(r, nullptr, 1);
    }
    write_stderr("PTP preview: egress clock only; source timing is not qualified\n");
  }

  // 3. Resampler.
  if (r.in_rate != r.out_rate) {
    if (resampler_create(&r.resampler, c.map_count, r.in_rate, r.out_rate, r.out_frames) != 0) {
      r.resampler = nullptr;
      write_stderr("Unsupported resampling profile or libsamplerate 0.2.2 unavailable\n");
      return setup_failure(r, nullptr, 2);
    }
  }

  // 4. Merge.
  r.leg_count = c.input_b_port != 0 ? 2 : 1;
  if (c.input_b_port != 0) {
    if (merge_init(&r.merge, c.rx_pt, r.in_frames, r.in_payload,
                   c.rx_format == WireFormat::am824 ? c.rx_channels : 0, monotonic_ns()) != 0) {
      write_stderr("Bridge A/B merge setup failed\n");
      return setup_failure(r, nullptr, 1);
    }
    r.has_merge = true;
  }

  // 5-6. Sockets.
  if (const int status = open_sockets(r); status != 0) return status;

  // 7. Own SSRC.
  r.out.ssrc = new_ssrc(0);

  // 8. Stop signals.
  if (install_stop_handlers() != 0) return setup_failure(r, "Bridge signals", 1);

  // The resampled output's deadlines are sub-millisecond; a failure here
  // only costs wake-up precision.
  (void)set_fine_timer_slack();

  // 9. Status lines: a reader that is slow or gone must never stall the loop.
  if (c.json_status) {
    if (status_output_nonblocking(&r.stdout_flags) != 0 || signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
      return setup_failure(r, "Bridge status setup", 1);
    }
    write_ready_line(c.input_a, c.input_port, c.output_a, c.output_port, r.out.ssrc,
                     c.input_b_port != 0, c.output_b_port != 0, c.pcm_rate);
  }

  // 10.
  write_stderr("ready\n");

  // 11. Counters and state.
  reset_run_state(r, monotonic_ns());
  if (r.resampler != nullptr) prepare_pacer_context(r);
  return 0;
}

void bridge_on_datagram(BridgeRun& r, uint32_t leg, const uint8_t* data, size_t length,
                        int on_interface, uint64_t now) {
  r.out.stats.received += 1;
  if (!on_interface || length >= kRxBufferBytes) {
    r.out.stats.rejected += 1;
    if (r.has_merge) merge_count_invalid(&r.merge, leg);
    return;
  }
  if (!r.has_merge) {
    packet_path(r, data, length, now);
    return;
  }

  // A sender that restarts (new SSRC or new numbering) is refused by the merge
  // for good, since the merge keeps the first stream's reference. When for
  // kBridgeReanchorNs every packet has been refused as invalid, mismatching or
  // out of range, forget the old stream and take the new one, as the single
  // input does.
  auto bad_count = [&r, leg] { return r.merge.legs[leg].invalid + r.merge.sequence_rejects; };
  const uint64_t bad_before = bad_count();
  if (merge_push(&r.merge, leg, data, length, now) == 1 || bad_count() == bad_before) {
    r.merge_refusing_since = 0;
  } else if (r.merge_refusing_since == 0) {
    r.merge_refusing_since = now;
  } else if (now - r.merge_refusing_since >= kBridgeReanchorNs) {
    merge_forget_stream(&r.merge);
    r.merge_refusing_since = 0;
    r.merge_restarted = merge_push(&r.merge, leg, data, length, now) == 1;
  }
  // IMPORTANT: push, then pop, then process: the popped bytes live in the
  // merge's slots until the next pop.
  const uint8_t* popped = nullptr;
  size_t popped_length = 0;
  if (merge_pop(&r.merge, now, &popped, &popped_length) == 1) {
    packet_path(r, popped, popped_length, now);
  }
}

bool bridge_pass(BridgeRun& r) {
  // 1.
  if (stop_flag || r.leave) return false;
  // 2.
  const uint64_t now = monotonic_ns();
  // 3. The preview: the observer's news, then what is due on the schedule.
  if (r.config.ptp_preview) preview_step(r, now);

  // 4. Status line, then the peaks start over.
  if (r.config.json_status && now - r.last_stats_ns > kStatsIntervalNs) {
    write_bridge_stats(r.out.stats, r.has_merge ? &r.merge : nullptr, now, r.config.output_b_port != 0,
                       false, r.config.ptp_preview, r.ptp.clock.qualified, r.ptp.status);
    peak_reset(r.out.stats.input_peaks);
    peak_reset(r.out.stats.output_peaks);
    r.last_stats_ns = now;
  }

  if (r.resampler != nullptr) {
    // 5. Resampled output due now.
    if (pacer_send(r.pacer, r.pacer_ctx, now) == kPacerFatal) {
      r.run_result = 1;
      return false;
    }
    // 6. Pressure recovery once the output has drained.
    const int recovered = pacer_recover(r.pacer, r.pacer_ctx);
    if (recovered == kPacerFatal) {
      r.run_result = 1;
      return false;
    }
    if (recovered == kPacerRestarted) {
      if (r.has_decoder) am824_decoder_reset(&r.decoder);
      r.anchored = false;
    }
  }

  // 7. One packet: first what the merge may release, then one receive.
  if (r.has_merge) {
    const uint8_t* popped = nullptr;
    size_t popped_length = 0;
    if (merge_pop(&r.merge, now, &popped, &popped_length) == 1) {
      packet_path(r, popped, popped_length, now);
      return !r.leave;
    }
  }
  if (receive_one(r, now)) return !r.leave;
  if (!any_leg_left(r)) {
    r.run_result = 1;
    return false;
  }
  wait_for_packets(r, now);
  return true;
}

int bridge_finish(BridgeRun& r) {
  if (r.config.json_status) {
    // The final line never claims a qualified clock.
    write_bridge_stats(r.out.stats, r.has_merge ? &r.merge : nullptr, monotonic_ns(),
                       r.config.output_b_port != 0, true, r.config.ptp_preview, false,
                       r.ptp.status);
  }
  char line[128];
  const int n = std::snprintf(line, sizeof line, "sent=%llu rejected=%llu send_errors=%llu\n",
                              static_cast<unsigned long long>(r.out.stats.sent),
                              static_cast<unsigned long long>(r.out.stats.rejected),
                              static_cast<unsigned long long>(r.out.stats.send_errors));
  if (n > 0) (void)!write(2, line, static_cast<size_t>(n));
  teardown(r);
  return r.run_result;
}

namespace {

// Whether the route's loop keeps deadlines of its own, and so runs under
// real-time priority: the resampled output's pacing and the PTP egress
// preview's slots are timer wake-ups on the thread's own processor, which
// real time brings in on time on a busy machine. A plain route only answers
// datagrams: its wake-ups come from another processor (the sender's), and
// there SCHED_FIFO measured dearer on a virtual machine (more CPU per packet
// under load, no earlier median, a shorter tail in some sittings and a far
// longer one in others), so it stays at normal priority. The README's
// "Real-time priority" has the figures.
bool route_keeps_deadlines(const BridgeRun& r) {
  return r.resampler != nullptr || r.config.ptp_preview;
}

}  // namespace

int bridge_run(const BridgeConfig& config) {
  BridgeRun* run = new (std::nothrow) BridgeRun();
  if (run == nullptr) {
    write_stderr("Bridge setup failed: out of memory\n");
    return 1;
  }
  int status = bridge_setup(*run, config);
  if (status == 0) {
    // This thread runs the media loop. Refused, it runs at normal priority.
    if (route_keeps_deadlines(*run)) (void)request_realtime_scheduling(kBridgePacketIntervalNs);
    while (bridge_pass(*run)) {
    }
    status = bridge_finish(*run);
  }
  delete run;
  return status;
}

}  // namespace quillon
