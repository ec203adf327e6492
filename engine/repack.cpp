#include "repack.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>

#include "bridge_output.h"
#include "cli.h"
#include "status.h"

namespace quillon {

namespace {

constexpr uint64_t kStatsIntervalNs = 1'000'000'000;
constexpr uint32_t kStatsDetailMaxInputs = 8;

inline void raise_peak(uint32_t& peak, uint32_t magnitude) {
  if (magnitude > peak) peak = magnitude;
}

void send_stream(RepackEmitContext& c, RepackOutputStream& s, const uint8_t* header,
                 const uint8_t* payload, size_t payload_bytes) {
  bool any = false;
  for (uint32_t d = 0; d < s.destination_count; ++d) {
    const RepackEndpoint& dest = d == 0 ? s.ends.a : s.ends.b;
    if (send_datagram(s.fds[d], dest.net, s.addresses[d], header, kRtpHeaderBytes, payload,
                      payload_bytes) == 1) {
      s.sent[d] += 1;
      any = true;
    } else {
      s.send_errors[d] += 1;
    }
  }
  if (any) c.sent += 1;
}

// Output channel k of the stream takes the sample its map entry names; an
// absent input gives zeros. One output channel at a time, with the sample
// width fixed at compile time: at 8000 packets a second of 64 channels a
// library copy per sample costs more than the copy.
template <uint32_t kBps>
void build_mapped_as(RepackEmitContext& c, const RepackOutputStream& s, const RepackSlotView& slot,
                     uint8_t* out) {
  const RepackMapEntry* entries = c.map + s.first_channel;
  uint32_t* peaks = c.output_peaks + s.first_channel;
  const uint32_t frames = c.frames;
  const uint32_t channels = s.channel_count;
  const size_t out_stride = static_cast<size_t>(channels) * kBps;
  for (uint32_t k = 0; k < channels; ++k) {
    const RepackMapEntry& e = entries[k];
    uint8_t* o = out + static_cast<size_t>(k) * kBps;
    if ((slot.present & (1u << e.input)) == 0) {
      for (uint32_t f = 0; f < frames; ++f, o += out_stride)
        for (uint32_t b = 0; b < kBps; ++b) o[b] = 0;
      continue;
    }
    const size_t in_stride = static_cast<size_t>(c.inputs[e.input].channels) * kBps;
    const uint8_t* src = slot.payloads[e.input].data + static_cast<size_t>(e.channel) * kBps;
    uint32_t peak = peaks[k];
    for (uint32_t f = 0; f < frames; ++f, o += out_stride, src += in_stride) {
      for (uint32_t b = 0; b < kBps; ++b) o[b] = src[b];
      raise_peak(peak, sample_magnitude(src, kBps));
    }
    peaks[k] = peak;
    c.valid_output = true;
  }
}

void build_mapped(RepackEmitContext& c, const RepackOutputStream& s, const RepackSlotView& slot,
                  uint8_t* out) {
  if (c.bytes_per_sample == 2) {
    build_mapped_as<2>(c, s, slot, out);
  } else {
    build_mapped_as<3>(c, s, slot, out);
  }
}

}  // namespace

int repack_emit_streams(RepackEmitContext& c, const RepackSlotView& slot) {
  // The payloads arrived one window latency ago and have left the cache:
  // asking for all of them at once lets their fetches overlap, where the
  // copy below would wait for one input after another.
  for (uint32_t bits = slot.present; bits != 0; bits &= bits - 1)
    __builtin_prefetch(slot.payloads[__builtin_ctz(bits)].data);
  uint8_t* const header = c.packet;
  uint8_t* const payload = c.packet + kRtpHeaderBytes;
  const uint32_t bps = c.bytes_per_sample;
  for (uint32_t i = 0; i < c.output_count; ++i) {
    RepackOutputStream& s = c.outputs[i];
    write_rtp_header(header, false, static_cast<uint8_t>(s.ends.a.payload_type),
                     static_cast<uint16_t>(slot.sequence + 7919u * i), slot.timestamp,
                     slot.ssrc + i);
    const size_t payload_bytes = static_cast<size_t>(s.channel_count) * c.frames * bps;

    const uint32_t pin = s.passthrough_input;
    if (c.mix == nullptr && pin < kRepackNoPassthrough && (slot.present & (1u << pin)) != 0) {
      // The input's payload goes out as it came, behind a new header.
      const RepackPayload& p = slot.payloads[pin];
      const uint32_t channels = c.inputs[pin].channels;
      for (uint64_t at = 0; at + bps <= p.length; at += bps) {
        const uint32_t k = static_cast<uint32_t>((at / bps) % channels);
        raise_peak(c.output_peaks[s.first_channel + k], sample_magnitude(p.data + at, bps));
      }
      c.valid_output = true;
      send_stream(c, s, header, p.data, static_cast<size_t>(p.length));
      continue;
    }

    if (c.mix != nullptr) {
      MixInput in[kRepackMaxStreams];
      for (uint32_t j = 0; j < c.input_count; ++j) {
        const uint64_t length = static_cast<uint64_t>(c.inputs[j].channels) * c.frames * bps;
        const bool present = (slot.present & (1u << j)) != 0;
        in[j].data = present ? slot.payloads[j].data : c.zeros;
        in[j].length = present ? slot.payloads[j].length : length;
      }
      if (mix_apply(c.mix, in, c.input_count, payload, kMaxPayloadBytes) != payload_bytes) return -1;
      if (slot.present != 0) {
        for (size_t at = 0; at < payload_bytes; at += bps) {
          const uint32_t k = static_cast<uint32_t>((at / bps) % s.channel_count);
          raise_peak(c.output_peaks[s.first_channel + k], sample_magnitude(payload + at, bps));
        }
        c.valid_output = true;
      }
    } else {
      build_mapped(c, s, slot, payload);
    }
    send_stream(c, s, header, payload, payload_bytes);
  }
  return 0;
}

int repack_emit_trampoline(void* user, const RepackSlotView& slot) {
  return repack_emit_streams(*static_cast<RepackEmitContext*>(user), slot);
}

// --- status lines ---

int format_repack_stats(char* out, size_t capacity, const RepackEngine* table, RepackHandle handle,
                        const RepackOutputStream* outputs, uint32_t output_count, uint64_t sent,
                        uint32_t input_count, uint32_t mapped_channels, const uint32_t* peaks,
                        bool valid_output, bool final, uint64_t now) {
  if (out == nullptr || capacity == 0 || input_count > kRepackMaxStreams) return -1;
  char levels[kRepackPeakArrayBytes];
  const uint32_t n = mapped_channels < kRepackMaxMapped ? mapped_channels : kRepackMaxMapped;
  if (format_level_array(peaks, n, valid_output, levels, sizeof levels) < 0) return -1;

  RepackInputStats inputs[kRepackMaxStreams];
  uint64_t received = 0, accepted = 0, missing = 0, rejected = 0;
  for (uint32_t i = 0; i < input_count; ++i) {
    if (repack_engine_input_stats(table, handle, i, now, &inputs[i]) != 1) return -1;
    received += inputs[i].received;
    accepted += inputs[i].accepted;
    missing += inputs[i].missing;
    rejected += inputs[i].rejected;
  }
  uint64_t send_errors = 0;
  for (uint32_t s = 0; s < output_count; ++s)
    for (uint32_t d = 0; d < outputs[s].destination_count; ++d) send_errors += outputs[s].send_errors[d];

  StatusText t;
  status_text_init(t, out, capacity);
  status_append_raw(t, "{");
  status_field_string(t, "event", "stats");
  status_field_bool(t, "final", final);
  status_field_u64(t, "sent", sent);
  status_field_u64(t, "send_errors", send_errors);
  status_field_u64(t, "received", received);
  status_field_u64(t, "valid_input", accepted);
  status_field_u64(t, "missing", missing);
  status_field_u64(t, "rejected", rejected);
  status_field_raw(t, "output_peak", levels);
  status_field_u64(t, "input_count", input_count);
  status_field_u64(t, "output_stream_count", output_count);
  status_append_key(t, "inputs");
  status_append_raw(t, "[");
  if (input_count >= 1 && input_count <= kStatsDetailMaxInputs) {
    for (uint32_t i = 0; i < input_count; ++i) {
      const RepackInputStats& s = inputs[i];
      status_append_comma(t);
      status_append_raw(t, "{");
      status_field_u64(t, "accepted", s.accepted);
      status_field_u64(t, "missing", s.missing);
      status_field_u64(t, "rejected", s.rejected);
      status_append_key(t, "legs");
      status_append_raw(t, "[");
      for (uint32_t l = 0; l < s.leg_count && l < 2; ++l) {
        const RepackLegStats& g = s.legs[l];
        status_append_comma(t);
        status_append_raw(t, "{");
        status_field_u64(t, "received", g.received);
        status_field_u64(t, "duplicates", g.duplicates);
        status_field_u64(t, "rejected", g.rejected);
        status_field_bool(t, "active", g.active);
        status_append_raw(t, "}");
      }
      status_append_raw(t, "]}");
    }
  }
  status_append_raw(t, "]");
  status_append_key(t, "outputs");
  status_append_raw(t, "[");
  if (output_count == 1) {
    for (uint32_t d = 0; d < outputs[0].destination_count; ++d) {
      status_append_comma(t);
      status_append_raw(t, "{");
      status_field_u64(t, "sent", outputs[0].sent[d]);
      status_field_u64(t, "send_errors", outputs[0].send_errors[d]);
      status_append_raw(t, "}");
    }
  }
  status_append_raw(t, "]}\n");
  if (t.overflow) return -1;
  return static_cast<int>(t.length);
}

void write_repack_stats(const RepackEngine* table, RepackHandle handle,
                        const RepackOutputStream* outputs, uint32_t output_count, uint64_t sent,
                        uint32_t input_count, uint32_t mapped_channels, const uint32_t* peaks,
                        bool valid_output, bool final) {
  char line[kRepackStatsLineBytes];
  const int n = format_repack_stats(line, sizeof line, table, handle, outputs, output_count, sent,
                                    input_count, mapped_channels, peaks, valid_output, final,
                                    monotonic_ns());
  if (n > 0) status_write(line, static_cast<size_t>(n), sizeof line);
}

// --- setup, loop and end ---

namespace {

// Everything one run sets up, so every exit path releases exactly what exists.
struct RepackRun {
  RepackCommandLine* cl = nullptr;
  RepackEmitContext* context = nullptr;
  RepackWindow* window = nullptr;  // until attached
  RepackEngine* table = nullptr;
  RepackHandle handle;
  bool attached = false;
  RtpWindowPool pool;
  RepackReceiver* rx = nullptr;  // the input legs, their sockets and buffers
  int stdout_flags = -1;  // descriptor 1's flags before the run; -1 = untouched
};

void teardown(RepackRun& r) {
  // A terminal's non-blocking flag is shared with the user's shell.
  status_output_restore(r.stdout_flags);
  r.stdout_flags = -1;
  if (r.rx != nullptr) repack_rx_close(*r.rx);  // buffers back to the pool, sockets closed
  if (r.attached) r.window = repack_engine_detach(r.table, r.handle);
  repack_window_free(r.window);  // gives every lease back to the pool
  r.window = nullptr;
  repack_engine_free(r.table);
  r.table = nullptr;
  if (r.cl != nullptr) {
    for (uint32_t s = 0; s < r.cl->output_count; ++s) {
      for (int& fd : r.cl->outputs[s].fds) {
        if (fd >= 0) close(fd);
        fd = -1;
      }
    }
  }
  rtp_window_pool_free(&r.pool);
  delete r.rx;
  r.rx = nullptr;
  delete r.context;
  r.context = nullptr;
}

void random_bases(uint32_t& ssrc, uint16_t& seq) {
  uint8_t bytes[6] = {};
  random_bytes(bytes, sizeof bytes);
  ssrc = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  seq = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
}

// 0 when set up; otherwise the exit status, after the message if any.
int setup(RepackRun& r) {
  RepackCommandLine& cl = *r.cl;
  RepackWindowConfig config;
  config.frames = cl.frames;
  config.bytes_per_sample = cl.bytes_per_sample;
  config.input_count = cl.input_count;
  for (uint32_t i = 0; i < cl.input_count; ++i) {
    config.inputs[i].channels = cl.inputs[i].channels;
    config.inputs[i].payload_type = cl.inputs[i].ends.a.payload_type;
    config.inputs[i].has_b = pair_has_b(cl.inputs[i].ends);
  }
  random_bases(config.ssrc_base, config.seq_base);

  r.window = repack_window_create(&config);
  if (r.window == nullptr) {
    std::fputs("Cannot prepare the repack window.\n", stderr);
    return 1;
  }
  r.table = repack_engine_create(1, 1);
  if (r.table == nullptr) return 1;
  // Every place a datagram can wait, plus what the legs hold in a pass.
  uint32_t legs = 0;
  for (uint32_t i = 0; i < cl.input_count; ++i) legs += pair_has_b(cl.inputs[i].ends) ? 2 : 1;
  r.rx = new (std::nothrow) RepackReceiver();
  if (r.rx == nullptr ||
      rtp_window_pool_init(&r.pool, repack_pool_size(r.window) + repack_rx_pool_share(legs)) != 0) {
    if (r.rx == nullptr) errno = ENOMEM;
    std::perror("Bridge repack receive storage");
    return 1;
  }
  r.rx->pool = &r.pool;
  for (uint32_t i = 0; i < cl.input_count; ++i) {
    const uint32_t legs = pair_has_b(cl.inputs[i].ends) ? 2 : 1;
    for (uint32_t leg = 0; leg < legs; ++leg) {
      const RepackEndpoint& end = leg == 0 ? cl.inputs[i].ends.a : cl.inputs[i].ends.b;
      const int fd = open_rx_socket(end.net, static_cast<uint16_t>(end.port));
      if (fd < 0) {
        std::perror("Bridge repack input");
        return 1;
      }
      // At 8000 datagrams a second the default buffer holds about 20 ms.
      // Best effort: a smaller one still works.
      (void)set_receive_buffer(fd, kInputReceiveBufferBytes);
      // Without stamps a datagram's arrival is unknown: it stands at the
      // time of the pass that takes it and never judges the window idle.
      (void)enable_receive_stamps(fd);
      if (repack_rx_add_leg(*r.rx, fd, end.net, i, leg) != 0) {
        close(fd);
        return 1;
      }
    }
  }
  for (uint32_t s = 0; s < cl.output_count; ++s) {
    RepackOutputStream& o = cl.outputs[s];
    for (uint32_t d = 0; d < o.destination_count; ++d) {
      const RepackEndpoint& dest = d == 0 ? o.ends.a : o.ends.b;
      o.fds[d] = open_tx_socket(dest.net);
      if (o.fds[d] < 0) {
        std::perror("Bridge repack output");
        return 1;
      }
      prepare_send_address(o.addresses[d], dest.net, static_cast<uint16_t>(dest.port));
    }
  }
  // Release deadlines are 125 us apart at 6 frames; the default slack of a
  // wake-up would eat almost half of that. Best effort.
  set_fine_timer_slack();
  if (install_stop_handlers() != 0) return 1;
  std::signal(SIGPIPE, SIG_IGN);
  if (status_output_nonblocking(&r.stdout_flags) != 0) return 1;

  r.context = new (std::nothrow) RepackEmitContext();
  if (r.context == nullptr) return 1;
  RepackEmitContext& c = *r.context;
  c.inputs = cl.inputs;
  c.outputs = cl.outputs;
  c.map = cl.map;
  c.mix = cl.has_mix ? &cl.mix : nullptr;
  c.output_count = cl.output_count;
  c.input_count = cl.input_count;
  c.frames = cl.frames;
  c.bytes_per_sample = cl.bytes_per_sample;
  if (repack_engine_attach(r.table, &r.window, repack_emit_trampoline, r.context, &r.handle) != 1)
    return 1;
  r.attached = true;
  (void)!write(STDOUT_FILENO, kRepackReadyLine, sizeof kRepackReadyLine - 1);
  return 0;
}

void write_stats(RepackRun& r, bool final) {
  const RepackEmitContext& c = *r.context;
  write_repack_stats(r.table, r.handle, r.cl->outputs, r.cl->output_count, c.sent,
                     r.cl->input_count, r.cl->mapped_channels, c.output_peaks, c.valid_output,
                     final);
}

// Hands what the pass took to the window, in the order the system received
// it across all legs, each datagram with its own arrival. 0, or 1 when the
// run must end: a refused dispatch or drain.
int dispatch_received(RepackRun& r, uint64_t now) {
  const RepackCommandLine& cl = *r.cl;
  RepackRxDatagram d;
  while (repack_rx_next(*r.rx, &d)) {
    if (repack_engine_dispatch(r.table, r.handle, d.input, d.leg, d.lease, d.on_interface, now) !=
        1)
      return 1;
    // IMPORTANT: a merged input's packet reaches the window only through
    // the drain. Draining it at once lets a merged input 0 anchor the
    // window before the later datagrams of other inputs are judged.
    if (pair_has_b(cl.inputs[d.input].ends) &&
        repack_engine_drain(r.table, r.handle, d.input, now) != 1)
      return 1;
  }
  return 0;
}

// When the run stops, what the legs hold arrived before the stop: it is
// received and judged, so the final line counts it, and nothing more is
// released. A leg at its burst is drained again, a bounded number of times.
constexpr int kFinalTakeRounds = 64;

int take_what_is_left(RepackRun& r) {
  for (int round = 0; round < kFinalTakeRounds; ++round) {
    if (repack_rx_receive(*r.rx, RepackRxTake::everything) != 0) return 1;
    if (dispatch_received(r, r.rx->pass_ns) != 0) return 1;
    if (!r.rx->backlog) break;
  }
  return 0;
}

// The media loop; returns the exit status.
//
// A pass reads the clock once, before its first receive call; a queue
// margin (1 ms) before that reading is its cut, and the cut is the pass's
// time (`now` below). Datagrams stamped up to the cut are handed over in
// this pass, in stamp order; while a leg is at its burst the hand-over
// reaches only as far as the newest datagram that leg took (the pass's
// reach). Which time each rule goes by:
//
//   rule                                time
//   hand-over order                     each datagram's receive stamp; one
//                                       the system did not stamp stands at
//                                       the clock reading
//   release of the due slot             the pass's time, once the reach has
//                                       come to its deadline; a release
//                                       held back for a backlog keeps the
//                                       time of the pass that held it, and
//                                       each slot that came due while the
//                                       backlog was worked off, a whole
//                                       interval overdue, goes as of its
//                                       own deadline (repack_table.h)
//   tick lateness, catch-up             the same release time
//   anchoring (first deadline)          the pass's time + the latency
//   idle, 100 ms (re-anchor)            arrivals: from the newest arrival
//                                       placed (for a merged input, that of
//                                       the copy its merge kept) to the next
//                                       datagram's arrival, or to a
//                                       release's reach; a datagram without
//                                       a stamp judges nothing on its
//                                       arrival, and once placed stands at
//                                       the pass's time
//   restarted input, 2 s of refusals    the pass's time
//   leg activity (2 s), merge skew      each datagram's arrival (the pass's
//                                       time for one without a stamp)
//   merge's 20 ms wait for a missing    from the waiting packet's arrival
//   packet                              to the pass's time
//   statistics lines                    a clock read of their own
//
// So a slot is released only after every datagram that arrived before its
// release has been judged, and a pause of an input whose datagrams carry
// their stamps re-anchors the window exactly when it lasted 100 ms, however
// late the passes that take its packets. A datagram the system did not
// stamp (it arrived before stamping was on) could have arrived any time
// before the pass that took it: it never ends a pause. A hold-up of the
// thread itself re-anchors only when it outlasts 100 ms plus the latency:
// the packets that arrived early in it belong to slots the catch-up had to
// drop, so none of them is placed.
int run_loop(RepackRun& r) {
  RepackCommandLine& cl = *r.cl;
  RepackEmitContext& c = *r.context;
  const uint64_t interval = repack_packet_interval(r.table->entries[r.handle.index].window);
  uint64_t next_stats = monotonic_ns();
  RepackReleaseHold release_hold;
  while (true) {
    if (stop_flag) {
      if (take_what_is_left(r) != 0) return 1;
      write_stats(r, true);
      return 0;
    }
    const uint64_t stats_now = monotonic_ns();
    if (stats_now >= next_stats) {
      write_stats(r, false);
      std::memset(c.output_peaks, 0, sizeof c.output_peaks);
      c.valid_output = false;
      next_stats = stats_now + kStatsIntervalNs;
    }

    // Anchored, the pass waits for its release deadline alone (one packet
    // interval at most) and then drains every leg: one wake-up and one
    // receive call per leg and interval, where waking on readability cost a
    // wake-up and a call for almost every datagram. Unanchored, readability
    // wakes the loop, and input 0's first packet anchors the window in the
    // first pass whose cut has passed it, a queue margin after it arrived.
    // A backlog (a leg stopped at its burst limit) is taken in passes that
    // follow at once.
    if (repack_rx_wait(*r.rx, repack_engine_next_deadline(r.table), interval) < 0) {
      if (errno == EINTR) continue;  // a stop request is seen at the top
      std::perror("Bridge repack poll");
      write_stats(r, true);
      return 1;
    }
    if (repack_rx_receive(*r.rx) != 0) return 1;
    const uint64_t now = r.rx->pass_ns;
    // A pass held up a whole interval or more past its deadline first drops
    // the slots that can no longer leave on time: its datagrams arrived
    // during the hold-up, up to a latency ahead of a window that stood
    // still, and with B legs (28 ms of a 32 ms span) a hold-up of 4 ms would
    // put the newest beyond the span. The slot now due stays for the
    // release below, after they are judged; while that release waits for a
    // backlog, the passes that work it off go by the time of the pass that
    // held it back, so the slot is released, not dropped, when they are
    // done, and so are the slots that came due while they worked.
    if ((repack_engine_catch_up(r.table, repack_release_time(release_hold, now)) >> 32) > 0) {
      write_stats(r, true);
      return 1;
    }
    if (dispatch_received(r, now) != 0) return 1;
    // Every merged input drains on every pass, not only after a datagram of
    // its own, so a packet held for a missing one is released on time when
    // both legs have gone quiet.
    for (uint32_t i = 0; i < cl.input_count; ++i)
      if (pair_has_b(cl.inputs[i].ends) && repack_engine_drain(r.table, r.handle, i, now) != 1)
        return 1;

    if ((repack_engine_release(r.table, release_hold, now, r.rx->reach_ns) >> 32) > 0) {
      write_stats(r, true);
      return 1;
    }
  }
}

}  // namespace

int repack_main(int argc, char** argv) {
  RepackRun r;
  r.cl = new (std::nothrow) RepackCommandLine();
  if (r.cl == nullptr) return 1;
  int status = parse_repack_command_line(argc, argv, *r.cl);
  if (status == 0) {
    status = setup(r);
    // Release deadlines come one packet (frames at 48 kHz) apart. Refused, the
    // loop runs at normal priority.
    if (status == 0) (void)request_realtime_scheduling(r.cl->frames * 1'000'000'000ull / 48000);
    if (status == 0) status = run_loop(r);
  }
  teardown(r);
  delete r.cl;
  return status;
}

}  // namespace quillon
