// The repack mode when the system has not turned arrival stamping on yet:
// the engine is started while the machine's stamping is held off
// (ArrivalStampingHeldOff), as when it is the first program of the machine
// to ask for stamps, so its datagrams arrive without them. These cases run
// alone: the hold works only while no other socket of the machine stamps.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/receive_stamps.h"
#include "support/test_support.h"

namespace quillon::test {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kReady[] = R"({"event":"ready","repack_ready":true})";
constexpr uint32_t kTs0 = 0xFFFFF000u;
constexpr uint32_t kSsrc = 0x5157;

// Slot k of the input: 48 frames of L24 stereo at timestamp kTs0 + 48 k,
// every sample naming its slot, never zero.
std::vector<uint8_t> slot_packet(uint32_t k) {
  RtpPacket p;
  p.payload_type = 96;
  p.sequence = uint16_t(k);
  p.timestamp = kTs0 + 48 * k;
  p.ssrc = kSsrc;
  p.payload.assign(48 * 2 * 3, uint8_t(k % 255 + 1));
  return p.build();
}

int slot_of(const RtpPacket& p) { return int(int32_t(p.timestamp - kTs0) / 48); }

bool has_audio(const RtpPacket& p) {
  for (uint8_t b : p.payload)
    if (b != 0) return true;
  return false;
}

// Datagrams without a stamp have no known arrival, so they never end a
// pause: the engine places its first packet, is held 150 ms, and meanwhile
// the next packets arrive (for slots the window reaches only after the
// hold). When it goes on it reads them 150 ms after the packet it placed,
// and keeps its anchoring: they leave under the same SSRC, each with its
// audio. Read as arrivals, the time they were read would have re-anchored
// the window.
TEST(RepackWithoutStamps, PacketsQueuedThroughAHoldUpKeepTheAnchoring) {
  constexpr auto kHold = std::chrono::milliseconds(150);
  constexpr int kLead = 8;      // slots between the one due at the resume and the first sent
  constexpr int kQueued = 16;   // packets queued through the hold-up
  std::string spoiled;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    UdpSocket out, sender;
    ASSERT_TRUE(out.ok() && sender.ok());
    ArrivalStampingHeldOff off;
    if (!off.held()) {
      spoiled = off.why_not();
      continue;
    }
    const uint16_t in_port = free_udp_port();
    EngineProcess engine;
    ASSERT_TRUE(engine.start({"--repack-pcm-matrix", "l24", "48",
                              "127.0.0.1:" + std::to_string(out.port()) + ":97", "1,2",
                              "2:127.0.0.1:" + std::to_string(in_port) + ":96"}));
    const auto ready = engine.read_stdout_line(Millis(10000));
    ASSERT_TRUE(ready.has_value() && *ready == kReady) << engine.stderr_text();

    // The first packet anchors the window; its slot leaves 10 ms later,
    // which dates the release grid, late by however late this test read it:
    // by no more than the time beyond those 10 ms since the packet was sent.
    const auto sent_0 = Clock::now();
    ASSERT_TRUE(sender.send_to(in_port, slot_packet(0)));
    std::optional<RtpPacket> first;
    Clock::time_point release_0;
    while (!first) {
      auto d = out.recv(Millis(1000));
      ASSERT_TRUE(d.has_value()) << "slot 0 never left";
      release_0 = Clock::now();
      auto p = RtpPacket::parse(*d);
      ASSERT_TRUE(p.has_value());
      if (has_audio(*p)) first = p;
    }
    ASSERT_EQ(slot_of(*first), 0);

    ASSERT_EQ(kill(engine.pid(), SIGSTOP), 0);
    ASSERT_TRUE(wait_process_stopped(engine.pid()));
    const auto resume_at = release_0 + kHold;
    const int due = int(kHold / std::chrono::milliseconds(1));
    for (int k = due + kLead; k < due + kLead + kQueued; ++k)
      ASSERT_TRUE(sender.send_to(in_port, slot_packet(uint32_t(k))));
    if (!off.still_held()) {
      spoiled = "arrival stamping came on during the hold-up";
      continue;
    }
    std::this_thread::sleep_until(resume_at);
    StallProbes probes;
    const auto before = scheduler_times(engine.pid()).value_or(SchedulerTimes{});
    ASSERT_EQ(kill(engine.pid(), SIGCONT), 0);
    const auto resumed = Clock::now();

    // What left after the resume, up to the last packet's slot.
    std::vector<RtpPacket> after;
    for (;;) {
      auto d = out.recv(Millis(1000));
      if (!d) break;
      auto p = RtpPacket::parse(*d);
      ASSERT_TRUE(p.has_value());
      if (p->ssrc == first->ssrc && slot_of(*p) < due) continue;  // left before the hold-up
      after.push_back(*p);
      if (p->ssrc != first->ssrc || slot_of(*p) >= due + kLead + kQueued - 1) break;
    }
    probes.stop();
    const auto after_times = scheduler_times(engine.pid()).value_or(SchedulerTimes{});
    ASSERT_FALSE(after.empty()) << "nothing left the engine after the resume";
    // The queued packets fit the window's span only while the engine goes on
    // within the lead: a later start leaves them behind the release point.
    // That is the machine's doing only as far as this test's own lateness
    // (reading slot 0, resuming the engine), the engine's wait for a
    // processor and the longest stall of any processor's probe explain it.
    const int first_after = slot_of(after.front());
    if (after.front().ssrc == first->ssrc && first_after > due + kLead) {
      const auto ms = [](std::chrono::nanoseconds d) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", double(d.count()) / 1e6);
        return std::string(text);
      };
      const std::chrono::nanoseconds read_late = release_0 - sent_0 - std::chrono::milliseconds(10);
      const std::chrono::nanoseconds resumed_late = resumed - resume_at;
      const std::chrono::nanoseconds waited(after_times.run_queue_wait_ns - before.run_queue_wait_ns);
      const auto stalled = probes.longest_stall(-1, resumed, Clock::now());
      const std::string figures = "slot 0 read up to " + ms(read_late) + " ms late, the engine "
                                  "resumed " + ms(resumed_late) + " ms late, it waited " +
                                  ms(waited) + " ms for a processor and a processor stalled " +
                                  ms(stalled) + " ms";
      const auto explained = read_late + resumed_late + waited + stalled;
      ASSERT_GE(explained, std::chrono::milliseconds(first_after - due - kLead))
          << "the first slot after the resume was " << first_after << ", " << first_after - due
          << " after the one due, past the queued packets; " << figures;
      spoiled = "the engine went on " + std::to_string(first_after - due) +
                " slots after the planned resume: " + figures;
      continue;
    }
    for (const RtpPacket& p : after) {
      SCOPED_TRACE(slot_of(p));
      ASSERT_EQ(p.ssrc, first->ssrc) << "the window re-anchored on a packet read 150 ms after "
                                     << "the one it placed, though it had arrived at once";
      if (slot_of(p) >= due + kLead) {
        EXPECT_TRUE(has_audio(p)) << "slot left without its packet";
        EXPECT_EQ(p.payload, RtpPacket::parse(slot_packet(uint32_t(slot_of(p))))->payload);
      }
    }
    EXPECT_EQ(slot_of(after.back()), due + kLead + kQueued - 1);

    engine.close_stdin();
    std::optional<json> last;
    while (auto line = engine.read_stdout_line(Millis(10000))) {
      json j = json::parse(*line, nullptr, false);
      if (!j.is_discarded() && j.value("final", false)) last = j;
    }
    ASSERT_TRUE(last.has_value()) << engine.stderr_text();
    EXPECT_EQ(engine.wait_exit(Millis(10000)), 0);
    EXPECT_EQ((*last)["received"], kQueued + 1);
    EXPECT_EQ((*last)["valid_input"], kQueued + 1);
    EXPECT_EQ((*last)["rejected"], 0);
    return;
  }
  GTEST_SKIP() << "in 3 attempts the machine spoiled every one; the last: " << spoiled;
}

}  // namespace
}  // namespace quillon::test
