#include "ptp_observer.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <new>
#include <poll.h>
#include <unistd.h>

#include "net.h"

namespace quillon {

namespace {

constexpr uint8_t kRecordMagic[8] = {'K', 'Q', 'P', 'T', 'P', 0x00, 0x01, 0x00};
constexpr uint8_t kRecordByte41 = 0x3F;
constexpr uint32_t kMaxUtcOffsetS = 32767;

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

size_t name_length(const char* name, size_t limit) {
  size_t n = 0;
  while (n < limit && name[n] != '\0') ++n;
  return n;
}

// Records cross the pipe as raw bytes, padding included: every byte starts
// as zero, so nothing unset leaves the thread.
template <typename T>
void zero_bytes(T& object) {
  std::memset(static_cast<void*>(&object), 0, sizeof object);
}

bool all_zero(const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// --- big-endian fields of the exchange form ---

void put_be(uint8_t* out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

uint64_t get_be(const uint8_t* in, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v = v << 8 | in[i];
  return v;
}

// --- the observer thread ---

bool write_record(int fd, const PtpObserverRecord& record, bool& written) {
  written = false;
  for (;;) {
    const ssize_t n = write(fd, &record, sizeof record);
    if (n == static_cast<ssize_t>(sizeof record)) {
      written = true;
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // The media thread is behind: this observation is dropped, later ones
    // are not.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // broken pipe, or a short write that cannot happen for a whole record
  }
}

// True when the stop pipe says so (readable, hung up or failed); false after
// a whole cycle without.
bool wait_for_stop(int fd, uint64_t cycle_ns) {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int rc = poll(&entry, 1, static_cast<int>(cycle_ns / 1'000'000));
    if (rc == 0) return false;
    if (rc < 0 && errno == EINTR) continue;  // waits again for a whole cycle
    return true;
  }
}

// The cross-reading confirms the snapshot: taken after it, with the same UTC
// offset, and the PTP time advanced like the monotonic midpoints did.
bool confirms(const PtpClockSnapshot& s, const PtpCrossReading& r) {
  uint64_t ms = 0;
  uint64_t mr = 0;
  if (ptp_window_midpoint(s.mono_before_ns, s.mono_after_ns, &ms) != 1 ||
      ptp_window_midpoint(r.mono_before_ns, r.mono_after_ns, &mr) != 1) {
    return false;
  }
  if (r.mono_before_ns < s.mono_after_ns || r.ptp_ns < s.ptp_ns ||
      r.utc_offset_s != s.utc_offset_s) {
    return false;
  }
  // mr >= r.mono_before_ns >= s.mono_after_ns >= ms.
  const uint64_t mono_advance = mr - ms;
  const uint64_t ptp_advance = r.ptp_ns - s.ptp_ns;
  const uint64_t d = mono_advance >= ptp_advance ? mono_advance - ptp_advance
                                                 : ptp_advance - mono_advance;
  return d <= kPtpMaxReadWindowNs;
}

void* observer_thread(void* argument) {
  PtpPreviewBlock* b = static_cast<PtpPreviewBlock*>(argument);
  const PtpClockSources& src = b->sources;
  const bool local = b->config.local_snapshot;
  PtpPortConfig port;
  uint8_t exchange_state[kPtpExchangeStateBytes] = {};
  if (local) {
    std::memcpy(port.interface_name, b->name, sizeof port.interface_name);
    std::memcpy(port.grandmaster, b->config.grandmaster, sizeof port.grandmaster);
    port.domain = b->config.domain;
    port.transport_specific = b->config.transport_specific;
    port.interface_index = src.interface_index(src.context, b->name);
  }
  const uint64_t cycle = local ? kPtpLocalCycleNs : kPtpServiceCycleNs;
  uint64_t last_good_before = 0;

  for (;;) {
    PtpObserverRecord record;
    zero_bytes(record);
    bool send = true;
    PtpClockSnapshot snapshot;
    zero_bytes(snapshot);
    if (local) {
      record.status = kPtpSnapshotUnavailable;
      PtpCrossReading reading;
      if (port.interface_index != 0 &&
          src.interface_index(src.context, b->name) == port.interface_index &&
          src.local_snapshot(src.context, port, monotonic_ns(), &snapshot) != 0 &&
          src.cross_reading(src.context, &reading) != 0 && confirms(snapshot, reading)) {
        if (snapshot.mono_before_ns == last_good_before) {
          send = false;  // nothing new since the last record
        } else if (snapshot.mono_before_ns > last_good_before) {
          record.status = kPtpObserved;
        }
      }
    } else {
      record.status = src.management_exchange(src.context, exchange_state, b->config, &snapshot);
      if (record.status > 0) record.status = kPtpExchangeFailed;  // not a code of the table
    }
    // Byte copy: the snapshot's padding crosses the pipe as the zeroes set above.
    if (record.status == kPtpObserved) std::memcpy(&record.snapshot, &snapshot, sizeof snapshot);

    if (send) {
      bool written = false;
      if (!write_record(b->record_write, record, written)) break;
      if (written && local && record.status == kPtpObserved) {
        last_good_before = snapshot.mono_before_ns;
      }
    }
    if (wait_for_stop(b->stop_read, cycle)) break;
  }
  // The thread's own ends: closing the record end is how the media thread
  // learns that the thread is gone (end of file on its next read).
  close_fd(b->record_write);
  close_fd(b->stop_read);
  return nullptr;
}

// --- the media thread's side ---

void lose_clock(PtpPreviewBlock* b) {
  ptp_clock_clear(&b->clock);
  ptp_egress_reset(&b->schedule);
}

bool make_pipe(int& read_end, int& write_end) {
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  read_end = fds[0];
  write_end = fds[1];
  return true;
}

void close_all(PtpPreviewBlock* b) {
  close_fd(b->record_read);
  close_fd(b->record_write);
  close_fd(b->stop_read);
  close_fd(b->stop_write);
}

// One record into the clock model.
void take_record(PtpPreviewBlock* b, const PtpObserverRecord& record) {
  b->status = record.status;
  const uint64_t now = monotonic_ns();
  if (now == 0 || record.status != kPtpObserved) {
    lose_clock(b);
    return;
  }
  const PtpClockSnapshot& s = record.snapshot;
  if (b->config.local_snapshot) {
    // A local snapshot that waited too long in the pipe says nothing about
    // the clock now: it clears the clock instead of being applied.
    if (s.mono_before_ns == 0 || s.mono_before_ns > now ||
        now - s.mono_before_ns >= kPtpMaxRecordAgeNs) {
      lose_clock(b);
      return;
    }
    if (ptp_clock_apply(&b->clock, &s, now) == 1) {
      const uint64_t limit = s.mono_before_ns + kPtpMaxRecordAgeNs;  // < 2^64 - 1.5 s: accepted
      if (limit < b->clock.valid_until_ns) b->clock.valid_until_ns = limit;
    } else {
      ptp_egress_reset(&b->schedule);
    }
    return;
  }
  if (ptp_clock_apply(&b->clock, &s, now) != 1) ptp_egress_reset(&b->schedule);
}

// The qualification after a poll, for the egress operations.
bool poll_qualified(PtpPreviewBlock* b, uint64_t generation) {
  PtpQualification q;
  return ptp_observer_poll(b, &q) == 1 && q.generation == generation;
}

}  // namespace

int ptp_local_snapshot_source(void*, const PtpPortConfig&, uint64_t, PtpClockSnapshot*) {
  return 0;
}

int ptp_cross_reading_source(void*, PtpCrossReading*) { return 0; }

int32_t ptp_management_exchange(void*, uint8_t*, const PtpPreviewConfig&, PtpClockSnapshot*) {
  return kPtpEvidenceUnqualified;
}

unsigned ptp_interface_index(void*, const char* name) {
  return name == nullptr ? 0 : if_nametoindex(name);
}

int ptp_observer_start(PtpPreviewBlock* b, const PtpPreviewConfig* config,
                       uint64_t uncertainty_limit_ns, const PtpClockSources* sources) {
  if (b == nullptr || config == nullptr || b->started || config->interface_name == nullptr) {
    return 0;
  }
  b->~PtpPreviewBlock();
  new (b) PtpPreviewBlock();
  // IMPORTANT: the block is zeroed, so every pipe end would read as 0, which
  // is standard input: mark them closed before anything can fail.
  b->record_read = b->record_write = b->stop_read = b->stop_write = -1;

  PtpClockSources s = sources != nullptr ? *sources : PtpClockSources{};
  if (s.local_snapshot == nullptr) s.local_snapshot = ptp_local_snapshot_source;
  if (s.cross_reading == nullptr) s.cross_reading = ptp_cross_reading_source;
  if (s.management_exchange == nullptr) s.management_exchange = ptp_management_exchange;
  if (s.interface_index == nullptr) s.interface_index = ptp_interface_index;
  b->sources = s;

  const size_t length = name_length(config->interface_name, sizeof b->name);
  if (length == sizeof b->name) return 0;  // no interface name is that long
  std::memcpy(b->name, config->interface_name, length);

  PtpClockParams params;
  std::memcpy(params.grandmaster, config->grandmaster, sizeof params.grandmaster);
  params.domain = config->domain;
  params.interface_index = s.interface_index(s.context, b->name);
  params.uncertainty_limit_ns = uncertainty_limit_ns;
  if (ptp_clock_init(&b->clock, params) != 1) return 0;

  if (config->local_snapshot &&
      (config->socket_path != nullptr || config->runtime_dir != nullptr || length < 1)) {
    ptp_clock_clear(&b->clock);
    return 0;
  }
  b->config = *config;
  b->config.interface_name = b->name;

  if (!make_pipe(b->record_read, b->record_write) || !make_pipe(b->stop_read, b->stop_write)) {
    close_all(b);
    return 0;
  }
  // The thread starts with the stop signals and SIGPIPE blocked: a stop
  // signal then always lands on the media thread and interrupts its wait at
  // once, and a broken record pipe is an error return, not a signal.
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &blocked, &previous) != 0) {
    close_all(b);
    return 0;
  }
  const int created = pthread_create(&b->thread, nullptr, observer_thread, b);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (created != 0) {
    close_all(b);
    return 0;
  }
  b->thread_running = true;
  b->status = kPtpObserverPending;
  b->started = true;
  return 1;
}

void ptp_observer_stop(PtpPreviewBlock* b) {
  if (b == nullptr || !b->started) return;
  lose_clock(b);
  if (b->thread_running) {
    // Closing the stop pipe's write end wakes the thread's wait at once.
    close_fd(b->stop_write);
    pthread_join(b->thread, nullptr);
    b->thread_running = false;
  }
  // The thread has closed its own two ends; these are the media thread's.
  close_fd(b->record_read);
  close_fd(b->stop_write);
  b->started = false;
}

int ptp_observer_fd(const PtpPreviewBlock* b) {
  return b != nullptr && b->started ? b->record_read : -1;
}

int ptp_observer_poll(PtpPreviewBlock* b, PtpQualification* out) {
  if (out != nullptr) *out = PtpQualification{};
  if (b == nullptr || !b->started) return 0;
  for (uint32_t count = 0; b->record_read >= 0;) {
    PtpObserverRecord record;
    const ssize_t n = read(b->record_read, &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n != static_cast<ssize_t>(sizeof record)) {
      b->status = kPtpExchangeFailed;
      lose_clock(b);
      // End of file: the thread has ended and closed its end. Nothing more
      // can come, and a readable end of file would wake every wait at once.
      if (n == 0) close_fd(b->record_read);
      return 0;
    }
    take_record(b, record);
    if (++count == kPtpMaxRecordsPerPoll) {
      lose_clock(b);
      return 0;
    }
  }
  const uint64_t now = monotonic_ns();
  PtpQualification q;
  if (now == 0) {
    lose_clock(b);
    return 0;
  }
  if (ptp_clock_qualified(&b->clock, now, &q) != 1) {
    ptp_egress_reset(&b->schedule);
    return 0;
  }
  if (b->schedule.started && b->schedule.generation != q.generation) {
    ptp_egress_reset(&b->schedule);
  }
  if (out != nullptr) *out = q;
  return 1;
}

int ptp_egress_start(PtpPreviewBlock* b, uint64_t generation, const PtpEgressStream& stream) {
  if (b == nullptr || !poll_qualified(b, generation)) return 0;
  const uint64_t now = monotonic_ns();
  if (now == 0) {
    lose_clock(b);
    return 0;
  }
  if (b->schedule.started) return 0;
  return ptp_schedule_start(&b->schedule, &b->clock, now, stream);
}

int ptp_egress_queue(PtpPreviewBlock* b, uint64_t generation, uint64_t slot_ns,
                     const uint8_t* payload, size_t length) {
  if (b == nullptr || !poll_qualified(b, generation)) return kPtpQueueNotRunning;
  const uint64_t now = monotonic_ns();
  if (now == 0) {
    lose_clock(b);
    return kPtpQueueNotRunning;
  }
  return ptp_schedule_queue(&b->schedule, &b->clock, now, slot_ns, payload, length);
}

int ptp_egress_service(PtpPreviewBlock* b, PtpSendOperation send, void* send_context,
                       PtpEgressStep* out) {
  if (out != nullptr) *out = PtpEgressStep{};
  if (b == nullptr) return kPtpStepStopped;
  ptp_observer_poll(b, nullptr);
  PtpEgressSchedule& s = b->schedule;
  const uint64_t now = monotonic_ns();
  if (now == 0) {
    lose_clock(b);
    return kPtpStepStopped;
  }
  // A schedule the poll has just stopped (lost clock, new generation) is
  // reported as stopped; the clock itself stays as the poll left it.
  if (!s.started) return ptp_schedule_service(&s, &b->clock, now, nullptr, send, send_context, out);
  uint64_t ptp_now = 0;
  if (monotonic_to_ptp(&b->clock, s.generation, now, now, &ptp_now) != 1) {
    lose_clock(b);
    return kPtpStepStopped;
  }
  // Only a slot that is due now needs a reading; the source is asked no
  // more often than a packet can leave.
  if (ptp_now >= s.next_slot_ns && ptp_now - s.next_slot_ns <= s.lateness_ns) {
    PtpCrossReading reading;
    const bool have = b->sources.cross_reading(b->sources.context, &reading) != 0;
    const uint64_t fresh = monotonic_ns();
    return ptp_schedule_service(&s, &b->clock, fresh, have ? &reading : nullptr, send,
                                send_context, out);
  }
  return ptp_schedule_service(&s, &b->clock, now, nullptr, send, send_context, out);
}

// --- exchange form ---

int ptp_port_config_valid(const PtpPortConfig& p) {
  size_t n = 0;
  while (n < sizeof p.interface_name && p.interface_name[n] != '\0') {
    const char ch = p.interface_name[n];
    if (ch < '!' || ch > '~' || ch == '/' || ch == ':') return 0;
    ++n;
  }
  if (n < 1 || n > 15) return 0;
  for (size_t i = n; i < sizeof p.interface_name; ++i) {
    if (p.interface_name[i] != '\0') return 0;
  }
  if (all_zero(p.grandmaster, sizeof p.grandmaster)) return 0;
  return p.transport_specific <= 15 && p.interface_index != 0 ? 1 : 0;
}

int ptp_snapshot_valid(const PtpClockSnapshot& s) {
  for (bool e : s.evidence) {
    if (!e) return 0;
  }
  if (s.evidence_veto || all_zero(s.port_identity, sizeof s.port_identity)) return 0;
  if (s.port_number == 0 || s.source_epoch == 0 || s.last_update_ns == 0) return 0;
  if (s.offset_bound_ns > kPtpMaxOffsetBoundNs || s.mono_before_ns == 0) return 0;
  if (s.mono_after_ns < s.mono_before_ns || s.mono_after_ns - s.mono_before_ns > kPtpMaxReadWindowNs) {
    return 0;
  }
  if (s.mono_after_ns < s.last_update_ns || s.mono_after_ns - s.last_update_ns > kPtpMaxEvidenceAgeNs) {
    return 0;
  }
  if (s.utc_offset_check_s < 1 || s.utc_offset_check_s > kMaxUtcOffsetS ||
      s.utc_offset_s < 1 || s.utc_offset_check_s != static_cast<uint32_t>(s.utc_offset_s)) {
    return 0;
  }
  return ptp_reading_consistent(s.mono_before_ns, s.mono_after_ns, s.ptp_ns, s.utc_ns,
                                s.utc_offset_s);
}

int ptp_snapshot_encode(uint8_t* out, const PtpPortConfig& port, const PtpClockSnapshot* s) {
  if (out == nullptr || s == nullptr || ptp_port_config_valid(port) != 1) return 0;
  if (s->interface_index != port.interface_index || s->domain != port.domain ||
      std::memcmp(s->grandmaster, port.grandmaster, sizeof port.grandmaster) != 0 ||
      ptp_snapshot_valid(*s) != 1) {
    return 0;
  }
  std::memset(out, 0, kPtpSnapshotRecordBytes);
  std::memcpy(out, kRecordMagic, sizeof kRecordMagic);
  std::memcpy(out + 8, port.interface_name, 16);
  std::memcpy(out + 24, s->grandmaster, 8);
  std::memcpy(out + 32, s->port_identity, 8);
  out[40] = s->domain;
  out[41] = kRecordByte41;
  put_be(out + 42, s->port_number, 2);
  put_be(out + 44, s->interface_index, 4);
  put_be(out + 48, s->source_epoch, 8);
  put_be(out + 56, s->last_update_ns, 8);
  put_be(out + 64, s->offset_bound_ns, 8);
  put_be(out + 72, static_cast<uint32_t>(s->utc_offset_s), 4);
  out[76] = port.transport_specific;
  put_be(out + 80, s->mono_before_ns, 8);
  put_be(out + 88, s->mono_after_ns, 8);
  put_be(out + 96, s->ptp_ns, 8);
  put_be(out + 104, s->utc_ns, 8);
  put_be(out + 112, s->read_uncertainty_ns, 8);
  return 1;
}

int ptp_snapshot_decode(const uint8_t* in, size_t length, const PtpPortConfig& port, uint64_t now,
                        PtpClockSnapshot* out) {
  if (in == nullptr || out == nullptr || length != kPtpSnapshotRecordBytes ||
      ptp_port_config_valid(port) != 1 || now == 0) {
    return 0;
  }
  if (std::memcmp(in, kRecordMagic, sizeof kRecordMagic) != 0 ||
      std::memcmp(in + 8, port.interface_name, 16) != 0 ||
      std::memcmp(in + 24, port.grandmaster, 8) != 0 || in[40] != port.domain ||
      get_be(in + 44, 4) != port.interface_index || in[76] != port.transport_specific ||
      in[41] != kRecordByte41 || in[77] != 0 || in[78] != 0 || in[79] != 0) {
    return 0;
  }
  const uint64_t offset = get_be(in + 72, 4);
  if (offset >= 32768) return 0;
  PtpClockSnapshot s;
  zero_bytes(s);
  std::memcpy(s.grandmaster, in + 24, 8);
  std::memcpy(s.port_identity, in + 32, 8);
  s.domain = in[40];
  s.port_number = static_cast<uint16_t>(get_be(in + 42, 2));
  s.interface_index = static_cast<uint32_t>(get_be(in + 44, 4));
  s.source_epoch = get_be(in + 48, 8);
  s.last_update_ns = get_be(in + 56, 8);
  s.offset_bound_ns = get_be(in + 64, 8);
  s.utc_offset_s = static_cast<int32_t>(offset);
  s.utc_offset_check_s = static_cast<uint32_t>(offset);
  s.mono_before_ns = get_be(in + 80, 8);
  s.mono_after_ns = get_be(in + 88, 8);
  s.ptp_ns = get_be(in + 96, 8);
  s.utc_ns = get_be(in + 104, 8);
  s.read_uncertainty_ns = get_be(in + 112, 8);
  for (bool& e : s.evidence) e = true;
  s.evidence_veto = false;
  if (ptp_snapshot_valid(s) != 1) return 0;
  // A stale record describes a clock that may have moved since.
  if (now < s.mono_after_ns || now - s.mono_after_ns > kPtpMaxRecordAgeNs) return 0;
  if (now - s.last_update_ns > kPtpMaxEvidenceAgeNs) return 0;  // last_update <= mono_after
  *out = s;
  return 1;
}

}  // namespace quillon
