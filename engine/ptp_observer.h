// PTP egress preview, observer: a background thread that gathers one clock
// observation per cycle (80 ms from the local snapshot source, 500 ms from
// the PTP service's management exchange) and hands it to the media thread
// as one 120-byte record through a non-blocking pipe; the media thread feeds
// the snapshots to the clock model and drives the egress schedule
// (ptp_clock.h) through the preview block. Also the 120-byte big-endian
// exchange form of a snapshot, which nothing in the product calls yet.
// Not here: opening a PTP port, a socket or a daemon. The clock sources sit
// behind an injectable table; the built-in ones are placeholders that never
// deliver a snapshot, so the clock never qualifies in the product.
// Threads: start, stop, poll, fd and the egress operations on the media
// thread; the sources on the observer thread (the cross-reading on both).
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "cli.h"
#include "ptp_clock.h"

namespace quillon {

// Observer status codes, the "ptp_observer" value of the stats line.
constexpr int32_t kPtpObserverPending = 1;
constexpr int32_t kPtpObserved = 0;
constexpr int32_t kPtpInvalidConfiguration = -1;
constexpr int32_t kPtpUntrustedEndpoint = -2;
constexpr int32_t kPtpExchangeFailed = -3;
constexpr int32_t kPtpEvidenceUnqualified = -4;
constexpr int32_t kPtpPortRefused = -5;
constexpr int32_t kPtpSnapshotUnavailable = -6;

// Cycles of the two source kinds.
constexpr uint64_t kPtpLocalCycleNs = 80'000'000;
constexpr uint64_t kPtpServiceCycleNs = 500'000'000;
// A local snapshot older than this when read is not applied.
constexpr uint64_t kPtpMaxRecordAgeNs = 350'000'000;
// A poll that finds this many records waiting treats the backlog as a failure.
constexpr uint32_t kPtpMaxRecordsPerPoll = 16;
constexpr size_t kPtpExchangeStateBytes = 32;
constexpr size_t kPtpSnapshotRecordBytes = 120;

// The port the local source follows and the codec checks against.
struct PtpPortConfig {
  char interface_name[16] = {};  // 1..15 of '!'..'~' except '/' and ':', then zero bytes
  uint8_t grandmaster[8] = {};   // not all zero
  uint8_t domain = 0;
  uint8_t transport_specific = 0;  // <= 15
  uint32_t interface_index = 0;    // not 0
};

// The unit on the record pipe. Both ends are this process, so the snapshot
// travels as held in memory; only size and field order are fixed. Built
// from a zeroed object so no padding byte is left unset.
struct PtpObserverRecord {
  int32_t status = 0;
  uint8_t zero[4] = {};
  PtpClockSnapshot snapshot;  // usable only when status is 0
};
static_assert(sizeof(PtpObserverRecord) == 120, "one record is 120 bytes");
static_assert(offsetof(PtpObserverRecord, snapshot) == 8, "the snapshot follows 8 bytes");
static_assert(sizeof(PtpObserverRecord) <= PIPE_BUF, "a record must cross the pipe whole");

// Where clock data comes from. Every source must be thread-safe (the
// cross-reading runs on both threads) and return promptly. Null members, or
// a null table, mean the built-in sources.
struct PtpClockSources {
  // A snapshot of the followed port's clock at `now` (0 when the monotonic
  // clock could not be read): non-zero and `out` filled, or 0.
  int (*local_snapshot)(void* context, const PtpPortConfig& port, uint64_t now,
                        PtpClockSnapshot* out) = nullptr;
  // A reading taken at the moment of the call: non-zero and `out` filled, or 0.
  int (*cross_reading)(void* context, PtpCrossReading* out) = nullptr;
  // One exchange with the PTP service: 0 and `out` filled, or a negative
  // status code. `state` (32 bytes) starts zeroed and persists between calls.
  int32_t (*management_exchange)(void* context, uint8_t* state, const PtpPreviewConfig& config,
                                 PtpClockSnapshot* out) = nullptr;
  // The system index of an interface name, 0 when unknown.
  unsigned (*interface_index)(void* context, const char* name) = nullptr;
  void* context = nullptr;
};

// The built-in sources: the two local ones have no data, the exchange
// answers -4 without touching its arguments, the name lookup is the
// system's.
int ptp_local_snapshot_source(void* context, const PtpPortConfig& port, uint64_t now,
                              PtpClockSnapshot* out);
int ptp_cross_reading_source(void* context, PtpCrossReading* out);
int32_t ptp_management_exchange(void* context, uint8_t* state, const PtpPreviewConfig& config,
                                PtpClockSnapshot* out);
unsigned ptp_interface_index(void* context, const char* name);

// One per engine run; large (the schedule's slots): allocate it with the run.
struct PtpPreviewBlock {
  pthread_t thread{};
  // -1 for a closed end. The thread owns (and closes) record_write and
  // stop_read; the media thread owns record_read and stop_write.
  int record_read = -1;
  int record_write = -1;
  int stop_read = -1;
  int stop_write = -1;
  PtpPreviewConfig config;       // the thread's copy; its interface name points at `name`
  char name[16] = {};
  PtpClockSources sources;       // every member filled
  bool thread_running = false;   // created and not yet joined
  PtpClock clock;
  PtpEgressSchedule schedule;
  bool started = false;
  int32_t status = 0;            // of the last record read; 1 after start
};

// Setup: configures the clock, creates both pipes and the thread (with the
// stop signals and SIGPIPE blocked in it). 1 started, 0 refused with
// nothing left open. `sources` may be null.
int ptp_observer_start(PtpPreviewBlock* block, const PtpPreviewConfig* config,
                       uint64_t uncertainty_limit_ns, const PtpClockSources* sources = nullptr);
// Stops and joins the thread, closes the media thread's ends, clears the
// clock and the schedule. Safe on a block that never started.
void ptp_observer_stop(PtpPreviewBlock* block);
// The descriptor to wait on, or -1.
int ptp_observer_fd(const PtpPreviewBlock* block);
// Drains the record pipe into the clock model. 1 and `out` (may be null)
// while the clock is qualified, else 0.
int ptp_observer_poll(PtpPreviewBlock* block, PtpQualification* out);

// The schedule operations on the block: each polls the observer and reads
// the monotonic clock first.
int ptp_egress_start(PtpPreviewBlock* block, uint64_t generation, const PtpEgressStream& stream);
int ptp_egress_queue(PtpPreviewBlock* block, uint64_t generation, uint64_t slot_ns,
                     const uint8_t* payload, size_t length);
int ptp_egress_service(PtpPreviewBlock* block, PtpSendOperation send, void* send_context,
                       PtpEgressStep* out);

// --- the exchange form of a snapshot (no caller in the product yet) ---

int ptp_port_config_valid(const PtpPortConfig& port);
int ptp_snapshot_valid(const PtpClockSnapshot& snapshot);
// Writes the 120 bytes. 1, or 0 when the port, the snapshot or their match
// is refused.
int ptp_snapshot_encode(uint8_t* out, const PtpPortConfig& port, const PtpClockSnapshot* snapshot);
// Reads 120 bytes written for `port`, fresh at `now` (monotonic ns). 1 and
// `out` filled, or 0.
int ptp_snapshot_decode(const uint8_t* record, size_t length, const PtpPortConfig& port,
                        uint64_t now, PtpClockSnapshot* out);

}  // namespace quillon
