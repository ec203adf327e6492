// The observer with its real thread and real pipes: the built-in sources,
// and a scripted source whose PTP time is the monotonic clock plus an offset.
// Every wait is bounded; every test stops its observer.
#include "ptp_observer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ptp/ptp_script.h"
#include "ptp/ptp_sources.h"
#include "support/rtp_wrap.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using namespace ptptest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kBound(3000);

PtpPreviewConfig local_config(const char* name = "ptp-test0") {
  PtpPreviewConfig c;
  c.interface_name = name;
  std::memcpy(c.grandmaster, kGrandmaster, 8);
  c.domain = kDomain;
  c.transport_specific = 0;
  c.local_snapshot = true;
  c.exchange_parameter = 150;
  return c;
}

PtpPreviewConfig service_config(const char* name) {
  PtpPreviewConfig c = local_config(name);
  c.local_snapshot = false;
  c.socket_path = "/nonexistent/ptp.sock";
  c.runtime_dir = "/nonexistent/ptp";
  return c;
}

size_t open_descriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

class Observer : public ::testing::Test {
 protected:
  void SetUp() override { block_ = std::make_unique<PtpPreviewBlock>(); }
  void TearDown() override { ptp_observer_stop(block_.get()); }

  bool start_scripted(PtpPreviewConfig c = local_config()) {
    const PtpClockSources t = script_.sources();
    return ptp_observer_start(block_.get(), &c, kLimitNs, &t) == 1;
  }
  // Polls every millisecond until `done` holds or the bound passes.
  bool poll_until(const std::function<bool(int rc)>& done, milliseconds bound = kBound) {
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
      PtpQualification q;
      const int rc = ptp_observer_poll(block_.get(), &q);
      last_q_ = q;
      if (done(rc)) return true;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return false;
  }
  bool qualified() {
    return poll_until([](int rc) { return rc == 1; });
  }

  Script script_;
  std::unique_ptr<PtpPreviewBlock> block_;
  PtpQualification last_q_;
};

// The built-in sources: "pending" until a record is read, then -6 (local)
// or -4 (service), and the clock never qualifies.
TEST_F(Observer, BuiltInSourcesNeverQualify) {
  struct Row {
    const char* name;
    PtpPreviewConfig config;
    int32_t status;
  };
  const Row rows[] = {{"local", local_config("lo"), kPtpSnapshotUnavailable},
                      {"service", service_config("lo"), kPtpEvidenceUnqualified}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(ptp_observer_start(block_.get(), &row.config, kLimitNs, nullptr), 1);
    EXPECT_EQ(block_->status, kPtpObserverPending);
    EXPECT_GE(ptp_observer_fd(block_.get()), 0);
    bool ever = false;
    EXPECT_TRUE(poll_until([&](int rc) {
      ever = ever || rc == 1;
      return block_->status != kPtpObserverPending;
    }));
    EXPECT_EQ(block_->status, row.status);
    EXPECT_FALSE(ever);
    EXPECT_FALSE(block_->clock.qualified);
    EXPECT_FALSE(block_->clock.has_snapshot);
    ptp_observer_stop(block_.get());
    EXPECT_EQ(ptp_observer_fd(block_.get()), -1);
  }
}

// Scripted PTP = monotonic + offset: two records 80 ms apart qualify the
// clock as generation 1; the validity is capped at 350 ms after the read.
TEST_F(Observer, ScriptedSourceQualifies) {
  ASSERT_TRUE(start_scripted());
  ASSERT_TRUE(qualified());
  EXPECT_EQ(last_q_.generation, 1u);
  EXPECT_EQ(block_->status, kPtpObserved);
  EXPECT_LE(last_q_.valid_until_ns, block_->clock.stored.mono_before_ns + 350'000'000);
  uint64_t p = 0;
  const uint64_t now = monotonic_ns();
  ASSERT_EQ(monotonic_to_ptp(&block_->clock, 1, now, now, &p), 1);
  EXPECT_LE(p > now + kPtpOffsetNs ? p - now - kPtpOffsetNs : now + kPtpOffsetNs - p, 20'000u);
}

// The followed name maps to another index: every observation is -6 and the
// clock is lost.
TEST_F(Observer, ChangedInterfaceIndexGivesUnavailable) {
  ASSERT_TRUE(start_scripted());
  ASSERT_TRUE(qualified());
  script_.index = kInterfaceIndex + 1;
  EXPECT_TRUE(poll_until([&](int) { return block_->status == kPtpSnapshotUnavailable; }));
  EXPECT_EQ(ptp_observer_poll(block_.get(), nullptr), 0);
  EXPECT_FALSE(block_->clock.qualified);
}

// A snapshot equal to the last one sent is not sent again; an older one
// is -6.
TEST_F(Observer, EqualSnapshotIsNotResent) {
  script_.frozen_before = monotonic_ns() - 30'000;
  ASSERT_TRUE(start_scripted());
  // Read the pipe directly: count the records over several cycles.
  const int fd = ptp_observer_fd(block_.get());
  ASSERT_GE(fd, 0);
  std::vector<PtpObserverRecord> records;
  const auto end = Clock::now() + milliseconds(400);
  while (Clock::now() < end) {
    PtpObserverRecord r;
    if (read(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r)) records.push_back(r);
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_GE(script_.snapshots.load(), 4);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, kPtpObserved);
  EXPECT_EQ(records[0].snapshot.mono_before_ns, script_.frozen_before.load());
  EXPECT_EQ(std::memcmp(records[0].zero, "\0\0\0\0", 4), 0);

  script_.frozen_before = script_.frozen_before - 1;
  const auto end2 = Clock::now() + kBound;
  PtpObserverRecord r;
  while (Clock::now() < end2 && read(fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(r.status, kPtpSnapshotUnavailable);
  PtpClockSnapshot zero;
  std::memset(static_cast<void*>(&zero), 0, sizeof zero);
  EXPECT_EQ(std::memcmp(&r.snapshot, &zero, sizeof zero), 0) << "a failed record carries no snapshot";
}

// A local record whose read is 350 ms or more old when it is read clears the
// clock instead of being applied; 300 ms old is still applied.
TEST_F(Observer, StaleLocalRecordClearsTheClock) {
  ASSERT_TRUE(start_scripted());
  ASSERT_TRUE(qualified());
  script_.ramp_from = monotonic_ns();
  EXPECT_TRUE(poll_until([&](int rc) {
    return rc == 1 && block_->clock.last_accepted_ns + 300'000'000 < monotonic_ns();
  })) << "a record 300 ms old is still applied";
  EXPECT_TRUE(poll_until([&](int rc) { return rc == 0 && !block_->clock.has_snapshot; }));
  EXPECT_EQ(block_->status, kPtpObserved);  // the record itself was good
  EXPECT_LT(block_->clock.last_accepted_ns, monotonic_ns() - 300'000'000);
}

// A backlog of 16 records in one poll is a failure: the clock is cleared.
TEST_F(Observer, SixteenRecordsInOnePollClearTheClock) {
  ASSERT_TRUE(start_scripted());
  ASSERT_TRUE(qualified());
  // 16 cycles (80 ms each, or longer on a busy machine) without a poll: the
  // thread writes a record after each snapshot, so once it has taken the
  // 17th since the last poll, 16 records wait in the pipe.
  const int before = script_.snapshots;
  const auto end = Clock::now() + milliseconds(10 * 16 * 80);
  while (script_.snapshots < before + 17 && Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_GE(script_.snapshots, before + 17);
  EXPECT_EQ(ptp_observer_poll(block_.get(), nullptr), 0);
  EXPECT_FALSE(block_->clock.has_snapshot);
}

// The thread ends (here: its stop pipe is closed under it): the record pipe
// reaches its end, which reads as a failure (-3, clock cleared, schedule
// reset), and the read end is closed so a wait does not wake at once.
TEST_F(Observer, EndOfRecordPipeGivesExchangeFailedAndLeavesTheWait) {
  ASSERT_TRUE(start_scripted());
  ASSERT_TRUE(qualified());
  ASSERT_EQ(ptp_egress_start(block_.get(), 1, bridge_stream()), 1);
  close(block_->stop_write);
  block_->stop_write = -1;
  EXPECT_TRUE(poll_until([&](int) { return block_->status == kPtpExchangeFailed; }));
  EXPECT_FALSE(block_->clock.has_snapshot);
  EXPECT_FALSE(block_->schedule.started);
  EXPECT_EQ(ptp_observer_fd(block_.get()), -1);
  pollfd entry{ptp_observer_fd(block_.get()), POLLIN, 0};
  const auto before = Clock::now();
  EXPECT_EQ(wait_for_input(&entry, 1, 50'000'000), 0);
  EXPECT_GE(Clock::now() - before, milliseconds(45));
  EXPECT_EQ(ptp_observer_poll(block_.get(), nullptr), 0);
}

// Stopping while the thread sits in its 500 ms wait returns at once: before
// that wait, which began after the start, could have ended by itself.
TEST_F(Observer, StopDuringTheWaitReturnsWithinIt) {
  const PtpPreviewConfig c = service_config("lo");
  const auto started = Clock::now();
  ASSERT_EQ(ptp_observer_start(block_.get(), &c, kLimitNs, nullptr), 1);
  std::this_thread::sleep_for(milliseconds(50));
  const auto before = Clock::now();
  ptp_observer_stop(block_.get());
  const auto stopped = Clock::now();
  EXPECT_FALSE(block_->started);
  EXPECT_FALSE(block_->thread_running);
  if (stopped - started >= milliseconds(500)) {
    // Either the stop waited the wait out, or the machine held this test
    // that long: its own 50 ms sleep tells which.
    const auto overslept = before - started - milliseconds(50);
    if (overslept > milliseconds(100)) {
      GTEST_SKIP() << "the machine held this thread " << overslept.count() / 1'000'000
                   << " ms past a 50 ms sleep; the stop took "
                   << (stopped - before).count() / 1'000'000 << " ms";
    }
    ADD_FAILURE() << "the stop took " << (stopped - before).count() / 1'000'000
                  << " ms: it waited for the thread's wait to end";
  }
}

// The thread runs with SIGINT, SIGTERM and SIGPIPE blocked, so a stop signal
// is taken by another thread and a broken pipe is an error, not a signal.
TEST_F(Observer, ThreadBlocksStopSignalsAndSigpipe) {
  std::vector<std::string> before;
  const auto tasks = [] {
    std::vector<std::string> ids;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
      if (e->d_name[0] != '.') ids.emplace_back(e->d_name);
    }
    if (d != nullptr) closedir(d);
    return ids;
  };
  before = tasks();
  ASSERT_TRUE(start_scripted());
  std::string blocked;
  for (const std::string& id : tasks()) {
    if (std::find(before.begin(), before.end(), id) != before.end()) continue;
    std::ifstream status("/proc/self/task/" + id + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(7);
    }
  }
  ASSERT_FALSE(blocked.empty());
  const unsigned long long mask = std::stoull(blocked, nullptr, 16);
  for (const int sig : {SIGINT, SIGTERM, SIGPIPE}) {
    SCOPED_TRACE(sig);
    EXPECT_NE(mask & (1ull << (sig - 1)), 0u);
  }
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGTERM), 0) << "the caller's mask is left as it was";
}

// Every refused start leaves the block stopped and no descriptor open; so
// does a start followed by a stop.
TEST_F(Observer, RefusedStartsLeaveNothingOpen) {
  struct Row {
    const char* name;
    std::function<void(PtpPreviewConfig&)> change;
  };
  const std::vector<Row> rows = {
      {"no interface", [](PtpPreviewConfig& c) { c.interface_name = nullptr; }},
      {"unknown interface", [](PtpPreviewConfig& c) { c.interface_name = "ptp-none0"; }},
      {"16-character name", [](PtpPreviewConfig& c) { c.interface_name = "ptp-test0-------"; }},
      {"all-zero grandmaster", [](PtpPreviewConfig& c) { std::memset(c.grandmaster, 0, 8); }},
      {"local with a socket", [](PtpPreviewConfig& c) { c.socket_path = "/run/ptp"; }},
      {"local with a runtime dir", [](PtpPreviewConfig& c) { c.runtime_dir = "/run/ptp"; }},
  };
  const PtpClockSources t = script_.sources();
  const size_t open_before = open_descriptors();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PtpPreviewConfig c = local_config();
    row.change(c);
    EXPECT_EQ(ptp_observer_start(block_.get(), &c, kLimitNs, &t), 0);
    EXPECT_FALSE(block_->started);
    EXPECT_EQ(ptp_observer_fd(block_.get()), -1);
    EXPECT_EQ(open_descriptors(), open_before);
  }
  const PtpPreviewConfig c = local_config();
  EXPECT_EQ(ptp_observer_start(block_.get(), &c, 0, &t), 0) << "limit 0";
  EXPECT_EQ(ptp_observer_start(nullptr, &c, kLimitNs, &t), 0);
  EXPECT_EQ(ptp_observer_start(block_.get(), nullptr, kLimitNs, &t), 0);
  EXPECT_EQ(open_descriptors(), open_before);

  ASSERT_EQ(ptp_observer_start(block_.get(), &c, kLimitNs, &t), 1);
  EXPECT_EQ(open_descriptors(), open_before + 4);
  EXPECT_EQ(ptp_observer_start(block_.get(), &c, kLimitNs, &t), 0) << "already started";
  ptp_observer_stop(block_.get());
  EXPECT_EQ(open_descriptors(), open_before);
  ptp_observer_stop(block_.get());  // twice is harmless
}

// What the send operation saw, with the time it was called.
struct Sent {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint64_t> at;
  static int send(void* c, const uint8_t* p, size_t n) {
    auto* s = static_cast<Sent*>(c);
    s->packets.emplace_back(p, p + n);
    s->at.push_back(monotonic_ns());
    return 1;
  }
};

// Serves the block's egress schedule until the slot after `last_slot` is
// the next one, the schedule stops, or the bound passes, with a short sleep
// between calls (never a spin). Keeps the last result and, per call, the
// monotonic times just before and just after it: the call read its own
// clock in between.
struct Serving {
  struct Call {
    uint64_t before;
    uint64_t after;
    int rc;
  };
  int rc = 0;
  std::vector<Call> calls;
  // True when some call lay wholly within `lateness` after the PTP slot
  // `slot` (the scripted clock: PTP = monotonic + kPtpOffsetNs) and was not
  // spent on an earlier slot (a call that reports a missed slot is catching
  // up on one the thread was held off past), so the schedule had its chance
  // to serve that slot. Otherwise the machine held this thread off the
  // processor past it, whatever the code under test does.
  bool had_chance(uint64_t slot, uint64_t lateness) const {
    const uint64_t from = slot - kPtpOffsetNs;
    for (const Call& c : calls) {
      if (c.before >= from && c.after <= from + lateness && c.rc != kPtpStepMissed) return true;
    }
    return false;
  }
  uint64_t worst_gap_ns() const {
    uint64_t worst = 0;
    for (size_t i = 1; i < calls.size(); ++i) {
      worst = std::max(worst, calls[i].after - calls[i - 1].before);
    }
    return worst;
  }
};

Serving serve_through(PtpPreviewBlock* block, uint64_t last_slot, Sent& sent) {
  Serving out;
  const auto end = Clock::now() + kBound;
  while (block->schedule.started && block->schedule.next_slot_ns <= last_slot &&
         Clock::now() < end) {
    const uint64_t before = monotonic_ns();
    out.rc = ptp_egress_service(block, Sent::send, &sent, nullptr);
    out.calls.push_back({before, monotonic_ns(), out.rc});
    if (out.rc < 0) break;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return out;
}

// The egress operations on the block: start and queue need the current
// generation; service sends each packet once its slot has come, with a
// cross-reading from the source.
TEST_F(Observer, EgressOperationsFollowTheQualifiedClock) {
  const std::vector<uint8_t> payload(288, 0xA5);
  EXPECT_EQ(ptp_egress_start(block_.get(), 1, bridge_stream()), 0) << "not started";
  ASSERT_TRUE(start_scripted());
  EXPECT_EQ(ptp_egress_start(block_.get(), 1, bridge_stream()), 0) << "not qualified yet";
  ASSERT_TRUE(qualified());
  EXPECT_EQ(ptp_egress_start(block_.get(), 2, bridge_stream()), 0) << "other generation";
  ASSERT_EQ(ptp_egress_start(block_.get(), 1, bridge_stream()), 1);
  EXPECT_EQ(ptp_egress_start(block_.get(), 1, bridge_stream()), 0) << "already running";
  EXPECT_EQ(ptp_egress_queue(block_.get(), 2, block_->schedule.next_slot_ns + 3'000'000,
                             payload.data(), payload.size()),
            kPtpQueueNotRunning);
  // Three packets 1 ms apart from 3 ms after the next slot. This thread
  // must call within each slot's 250 us: it asks for a real-time priority,
  // and a round in which the machine still held it off the processor past
  // a slot (which drops the packet, or advances the sequence past it) is
  // repeated. A round in which every slot had its chance must be clean.
  const uint64_t lateness = bridge_stream().lateness_ns;
  test::RealtimeScope realtime;
  Sent sent;
  uint64_t first = 0;
  uint64_t worst_gap = 0;
  bool judged = false;
  for (int round = 0; round < 8 && !judged; ++round) {
    sent = Sent{};
    first = block_->schedule.next_slot_ns + 3'000'000;
    for (uint64_t i = 0; i < 3; ++i) {
      ASSERT_EQ(ptp_egress_queue(block_.get(), 1, first + i * 1'000'000, payload.data(),
                                 payload.size()),
                kPtpQueued);
    }
    const int readings_before = script_.readings;
    const Serving served = serve_through(block_.get(), first + 2'000'000, sent);
    worst_gap = std::max(worst_gap, served.worst_gap_ns());
    ASSERT_GE(served.rc, 0) << "the schedule stopped; longest gap between calls "
                            << served.worst_gap_ns() / 1000 << " us";
    EXPECT_GE(script_.readings - readings_before, static_cast<int>(sent.packets.size()));
    judged = true;
    for (uint64_t i = 0; i < 3; ++i) judged = judged && served.had_chance(first + i * 1'000'000, lateness);
  }
  if (!judged) {
    GTEST_SKIP() << "in every round this thread (real-time: " << realtime.granted()
                 << ") was held off the processor past a slot's " << lateness / 1000
                 << " us; longest gap between calls " << worst_gap / 1000 << " us";
  }
  ASSERT_EQ(sent.packets.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Never before the slot's time under the scripted clock.
    EXPECT_GE(sent.at[i] + kPtpOffsetNs, first + i * 1'000'000);
    // One sequence step per slot, modulo 2^16: repeated rounds move the
    // sequence on, so a round may well start at xxFF or 65535.
    EXPECT_EQ(test::seq_delta(test::rtp_sequence_of(sent.packets[i]),
                              test::rtp_sequence_of(sent.packets[0])),
              i);
  }
  EXPECT_EQ(sent.packets[1][1], 97);
  EXPECT_EQ(sent.packets[2][1], 97);
}

// A source that stops confirming the clock model: the next due packet stops
// the schedule instead of leaving.
TEST_F(Observer, EgressStopsWhenTheSourceStopsConfirming) {
  const std::vector<uint8_t> payload(288, 0xA5);
  ASSERT_TRUE(start_scripted());
  ASSERT_TRUE(qualified());
  ASSERT_EQ(ptp_egress_start(block_.get(), 1, bridge_stream()), 1);
  // Eight due packets: the machine would have to hold this thread past
  // every one of their slots to keep the schedule from asking the source.
  const uint64_t first = block_->schedule.next_slot_ns + 2'000'000;
  for (uint64_t i = 0; i < 8; ++i) {
    ASSERT_EQ(ptp_egress_queue(block_.get(), 1, first + i * 1'000'000, payload.data(),
                               payload.size()),
              kPtpQueued);
  }
  script_.offset = kPtpOffsetNs + 5'000'000;
  test::RealtimeScope realtime;
  Sent sent;
  const Serving served = serve_through(block_.get(), first + 7'000'000, sent);
  bool chance = false;
  for (uint64_t i = 0; i < 8; ++i) {
    chance = chance || served.had_chance(first + i * 1'000'000, bridge_stream().lateness_ns);
  }
  if (served.rc != kPtpStepStopped && !chance) {
    GTEST_SKIP() << "this thread (real-time: " << realtime.granted()
                 << ") was held off the processor past all eight slots; longest gap between "
                    "calls "
                 << served.worst_gap_ns() / 1000 << " us";
  }
  EXPECT_EQ(served.rc, kPtpStepStopped);
  EXPECT_TRUE(sent.packets.empty());
  EXPECT_FALSE(block_->schedule.started);
}

}  // namespace
}  // namespace quillon
