// Interoperability with a real RTP peer: GStreamer sends L24 in 1 ms packets
// (rtpL24pay) into the engine and depayloads the engine's L16 or L24 output
// (rtpL16depay / rtpL24depay) into a raw file. The test sits between the
// GStreamer sender and the engine, records every datagram it forwards, and
// checks that the audio GStreamer wrote is exactly the forwarded audio,
// mapped and converted.
//
// When the audio differs, the test says who lost what: the engine's final
// counters, the datagrams it sent (a copy on its output B, read by the test),
// the datagrams GStreamer's udpsrc took (a tee in the receiver writes each
// one to a second file) and what the kernel dropped at each socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/bridge_harness.h"
#include "support/rtp_wrap.h"

namespace quillon::bridgetest {
namespace {

using test::seq_delta;

constexpr const char* kGstLaunch = "/usr/bin/gst-launch-1.0";
constexpr int kPackets = 300;

// udpsrc's receive buffer, in bytes. The kernel charges a queued datagram
// its whole buffer, not its payload: 1,280 bytes for each of these 204- and
// 300-byte datagrams on loopback, where the stream's 300 packets are only
// 61,200 or 90,000 bytes; the system's default (212,992, doubled by the
// kernel) holds about 330 of them, barely the stream. Asking 4 KiB a packet
// holds it over three times (six with the kernel's doubling) even if
// GStreamer read nothing until the sender had finished, so a receiver that a
// busy machine holds back loses nothing. Past net.core.rmem_max udpsrc needs
// CAP_NET_ADMIN; without it, it warns and keeps what it was given (the
// warning is part of a failure's report).
constexpr int kReceiveBuffer = kPackets * 4096;

// gst-launch-1.0 -m prints each bus message. "Setting pipeline to PLAYING"
// comes before the state is reached; this message comes once it is, when
// udpsrc's thread is already reading its socket. (The sinks are async=false:
// a live pipeline's sink otherwise completes the change only on its first
// buffer, which would come after the state we wait for.)
bool pipeline_playing(const std::string& line) {
  return line.find("from element \"pipeline0\" (state-changed)") != std::string::npos &&
         line.find("new-state=(GstState)playing") != std::string::npos;
}

// The kernel's view of the UDP socket bound to `port` on loopback or any
// address (/proc/net/udp): what it holds unread and how many datagrams it
// dropped because its receive buffer was full.
struct SocketState {
  unsigned long long queued = 0;  // bytes, as the kernel charges them
  unsigned long long drops = 0;
};
std::optional<SocketState> udp_socket_state(uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // header
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;  // queues: "tx:rx" in hex
    if (local.size() <= 5 || local.compare(local.size() - 5, 5, wanted) != 0) continue;
    std::string last;
    for (std::string field; fields >> field;) last = field;
    const size_t colon = queues.find(':');
    if (colon == std::string::npos || last.empty()) return std::nullopt;
    return SocketState{std::stoull(queues.substr(colon + 1), nullptr, 16), std::stoull(last)};
  }
  return std::nullopt;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

off_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string make_temp_file() {
  char name[] = "/tmp/quillon-gst-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) return {};
  ::close(fd);
  return name;
}

// "120-139 (sequence numbers 4520-4539), 150 (4550)" for packet positions
// in ascending order, counted from the packet with sequence number `first`.
std::string ranges(const std::vector<size_t>& positions, uint16_t first) {
  std::ostringstream out;
  for (size_t i = 0; i < positions.size();) {
    size_t j = i;
    while (j + 1 < positions.size() && positions[j + 1] == positions[j] + 1) ++j;
    const auto seq = [&](size_t k) { return seq_advance(first, positions[k]); };
    if (i > 0) out << ", ";
    out << positions[i];
    if (j > i) out << "-" << positions[j];
    out << (i == 0 ? " (sequence numbers " : " (") << seq(i);
    if (j > i) out << "-" << seq(j);
    out << ")";
    i = j + 1;
  }
  return out.str();
}

// Everything a failure's report draws on, gathered while the run went on.
struct Observed {
  std::vector<uint16_t> forwarded;             // sequence numbers, in forwarding order
  std::vector<std::vector<uint8_t>> expected;  // each one's audio as GStreamer must write it
  std::vector<std::vector<uint8_t>> engine_sent;  // the engine's datagrams, on its output B
  std::vector<uint8_t> gst_record;             // the datagrams udpsrc took, back to back
  std::vector<uint8_t> gst_audio;              // what the depayloader wrote
  std::optional<Json> stats;                   // the engine's final stats line
  std::optional<unsigned long long> engine_drops, gst_drops;
  std::string gst_warning;
};

// Which side lost what: the engine's counters, forwarded packets missing from
// the engine's output, the engine's packets udpsrc did not take, and whether
// the file holds exactly the audio of what udpsrc took. Packets are named by
// their position in the forwarded stream (0 = first) and sequence number.
std::string loss_report(const Observed& o) {
  std::ostringstream r;
  if (o.forwarded.empty()) return "the test forwarded nothing";
  const uint16_t first = o.forwarded.front();
  const auto position = [&](uint16_t seq) { return size_t{seq_delta(seq, first)}; };
  const auto name = [&](const std::set<size_t>& lost) {
    std::string text = "packets ";
    text += ranges(std::vector<size_t>(lost.begin(), lost.end()), first);
    return text;
  };
  const auto count = [](const Json& j, const char* key) {
    return j.is_object() && j.contains(key) ? j[key].dump() : std::string("(none)");
  };

  if (o.stats) {
    const Json& s = *o.stats;
    const Json tx_a = s.is_object() && s.contains("tx_a") ? s["tx_a"] : Json();
    r << "engine received " << count(s, "received") << " (valid_input "
      << count(s, "valid_input") << ", rejected " << count(s, "rejected") << "), sent "
      << count(s, "sent") << " (to GStreamer's port " << count(tx_a, "sent") << ", send errors "
      << count(tx_a, "send_errors") << ")";
  } else {
    r << "engine wrote no final stats line";
  }
  r << "; the test forwarded " << o.forwarded.size();
  if (o.engine_drops) r << ", the engine's input socket dropped " << *o.engine_drops;

  std::set<size_t> forwarded_at;
  std::map<size_t, size_t> block_at;  // position -> its audio in `expected`
  for (size_t k = 0; k < o.forwarded.size(); ++k) {
    forwarded_at.insert(position(o.forwarded[k]));
    block_at[position(o.forwarded[k])] = k;
  }
  std::set<size_t> sent_at;
  for (const auto& d : o.engine_sent) sent_at.insert(position(test::rtp_sequence_of(d)));
  std::set<size_t> not_sent;
  std::set_difference(forwarded_at.begin(), forwarded_at.end(), sent_at.begin(), sent_at.end(),
                      std::inserter(not_sent, not_sent.end()));
  r << "; the engine's output (its copy to the test) carries " << o.engine_sent.size();
  if (!not_sent.empty()) r << ", lacking " << name(not_sent);

  // The record's datagrams are all the size of the engine's.
  const size_t datagram = o.engine_sent.empty() ? 0 : o.engine_sent.front().size();
  if (datagram == 0 || o.gst_record.size() % datagram != 0) {
    r << "; GStreamer's record of what udpsrc took (" << o.gst_record.size()
      << " bytes) is not whole datagrams of " << datagram << " bytes";
  } else {
    std::vector<uint16_t> took;
    for (size_t at = 0; at < o.gst_record.size(); at += datagram) {
      took.push_back(static_cast<uint16_t>(o.gst_record[at + 2] << 8 | o.gst_record[at + 3]));
    }
    std::set<size_t> took_at;
    for (uint16_t s : took) took_at.insert(position(s));
    std::set<size_t> not_taken;
    std::set_difference(sent_at.begin(), sent_at.end(), took_at.begin(), took_at.end(),
                        std::inserter(not_taken, not_taken.end()));
    r << "; GStreamer's udpsrc took " << took.size();
    if (!not_taken.empty()) r << ", lacking " << name(not_taken) << " of the engine's output";
    // What the depayloader must have written for what udpsrc took, in its order.
    std::vector<uint8_t> audio_of_taken;
    bool known = true;
    for (uint16_t s : took) {
      const auto k = block_at.find(position(s));
      if (k == block_at.end()) {
        known = false;
        break;
      }
      const auto& block = o.expected[k->second];
      audio_of_taken.insert(audio_of_taken.end(), block.begin(), block.end());
    }
    if (!known) {
      r << "; udpsrc took a packet the test never forwarded";
    } else if (o.gst_audio == audio_of_taken) {
      r << "; GStreamer's file holds exactly their audio";
    } else {
      const auto differ = std::mismatch(o.gst_audio.begin(), o.gst_audio.end(),
                                        audio_of_taken.begin(), audio_of_taken.end());
      r << "; GStreamer's file (" << o.gst_audio.size() << " bytes) is not their audio ("
        << audio_of_taken.size() << " bytes), first difference at byte "
        << (differ.first - o.gst_audio.begin());
    }
  }
  if (o.gst_drops) r << "; GStreamer's socket dropped " << *o.gst_drops;
  if (!o.gst_warning.empty()) r << "; udpsrc: " << o.gst_warning;
  return r.str();
}

struct GstCase {
  const char* name;
  const char* wave;      // audiotestsrc wave
  const char* tx;        // engine output format
  const char* map;
  const char* depay;     // GStreamer depayloader
  const char* encoding;  // RTP encoding name in the receiver's caps
  Format out_format;
  std::vector<uint32_t> map_entries;
};

void PrintTo(const GstCase& c, std::ostream* os) { *os << c.name; }

const GstCase kCases[] = {
    {"SineToL16", "sine", "l16", "1,2", "rtpL16depay", "L16", Format::l16, {1, 2}},
    {"NoiseToL24Swapped", "white-noise", "l24", "2,1", "rtpL24depay", "L24", Format::l24, {2, 1}},
};

class GstPeer : public ::testing::TestWithParam<GstCase> {
 protected:
  void SetUp() override {
    if (::access(kGstLaunch, X_OK) != 0) GTEST_SKIP() << kGstLaunch << " is not installed";
    raw_path_ = make_temp_file();
    record_path_ = make_temp_file();
    ASSERT_FALSE(raw_path_.empty() || record_path_.empty()) << "no temporary file in /tmp";
  }
  void TearDown() override {
    if (!raw_path_.empty()) std::remove(raw_path_.c_str());
    if (!record_path_.empty()) std::remove(record_path_.c_str());
  }

  enum class Start { playing, exited, timed_out };
  // Waits, within kBound, for the receiver's pipeline to reach PLAYING;
  // keeps what it printed in `log`.
  static Start wait_playing(test::EngineProcess& gst, std::string& log) {
    const auto deadline = Clock::now() + kBound;
    while (Clock::now() < deadline) {
      if (const auto line = gst.read_stdout_line(Millis(20))) {
        log += *line + "\n";
        if (pipeline_playing(*line)) return Start::playing;
      } else if (gst.wait_exit(Millis(0)) >= 0) {
        return Start::exited;
      }
    }
    return Start::timed_out;
  }

  std::string raw_path_;     // the depayloaded audio
  std::string record_path_;  // every datagram udpsrc took
};

// 300 packets of GStreamer L24 through the engine come back out of
// GStreamer's depayloader sample for sample as the test's model says.
TEST_P(GstPeer, AudioComesOutAsItWentIn) {
  const GstCase& c = GetParam();

  // The receiving peer first, on a port of its own; ready once its pipeline
  // plays. A port taken between our pick and GStreamer's bind makes it
  // exit: retry.
  std::unique_ptr<EngineProcess> receiver;
  uint16_t out_port = 0;
  std::string receiver_log;
  for (int attempt = 0; attempt < 5 && out_port == 0; ++attempt) {
    const uint16_t port = free_udp_port();
    receiver = std::make_unique<EngineProcess>();
    receiver_log.clear();
    ASSERT_TRUE(receiver->start_program(
        kGstLaunch,
        {"-m", "-e", "udpsrc", "address=127.0.0.1", "port=" + std::to_string(port),
         "buffer-size=" + std::to_string(kReceiveBuffer),
         std::string("caps=\"application/x-rtp,media=audio,clock-rate=48000,encoding-name=") +
             c.encoding + ",channels=2,payload=97\"",
         "!", "tee", "name=taken", "!", c.depay, "!", "filesink", "location=" + raw_path_,
         "buffer-mode=unbuffered", "sync=false", "async=false", "taken.", "!", "filesink",
         "location=" + record_path_, "buffer-mode=unbuffered", "sync=false", "async=false"}));
    const Start start = wait_playing(*receiver, receiver_log);
    ASSERT_TRUE(start != Start::timed_out)
        << "GStreamer's receiver did not reach PLAYING within " << kBound.count()
        << " ms; it printed:\n" << receiver_log << receiver->stderr_text();
    if (start == Start::playing) out_port = port;
  }
  ASSERT_NE(out_port, 0) << "GStreamer receiver did not start: " << receiver->stderr_text();

  // Output B goes to the test: a copy of every datagram the engine sent, so
  // a loss can be placed on one side of the engine or the other.
  BridgeUnderTest bridge;
  ASSERT_TRUE(bridge.start(std::string("l24 $RX 96 2 ") + c.tx + " " + std::to_string(out_port) +
                           " 97 " + c.map +
                           " --output-b-address 127.0.0.1 --output-b-port $TXB --json-status"));

  // The sending peer, into the test's tee. GStreamer sends on its own
  // clock whether or not the tee keeps up: the tee holds a few seconds of it
  // (default: about 200 packets) and reads under a real-time priority where
  // allowed, so a busy machine cannot make it drop what it forwards.
  UdpSocket tee;
  ASSERT_TRUE(tee.ok());
  const int tee_buffer = 4 << 20;  // the system caps it at its own maximum
  ::setsockopt(tee.fd(), SOL_SOCKET, SO_RCVBUF, &tee_buffer, sizeof tee_buffer);
  test::RealtimeScope realtime;
  EngineProcess sender;
  ASSERT_TRUE(sender.start_program(
      kGstLaunch,
      {"-q", "audiotestsrc", "is-live=true", std::string("wave=") + c.wave, "freq=1000",
       "volume=0.5", "samplesperbuffer=48", "num-buffers=" + std::to_string(kPackets), "!",
       "audio/x-raw,format=S24BE,rate=48000,channels=2", "!", "rtpL24pay", "pt=96",
       "min-ptime=1000000", "max-ptime=1000000", "!", "udpsink", "host=127.0.0.1",
       "port=" + std::to_string(tee.port())}));

  // Forward everything GStreamer sends until it has ended and gone quiet,
  // reading the engine's copy and status lines in between.
  std::vector<std::vector<uint8_t>> forwarded;
  auto last = Clock::now();
  const auto bound = last + kBound;
  while (Clock::now() < bound) {
    bridge.wait_until(Clock::now());
    if (auto d = tee.recv(Millis(5))) {
      ASSERT_TRUE(bridge.send_a(*d));
      forwarded.push_back(std::move(*d));
      last = Clock::now();
      continue;
    }
    if (!sender.running() || sender.wait_exit(Millis(0)) >= 0) {
      if (Clock::now() - last > Millis(200)) break;
    }
  }
  EXPECT_EQ(sender.wait_exit(kBound), 0) << sender.stderr_text();
  ASSERT_EQ(forwarded.size(), size_t{kPackets});

  // What GStreamer must write: each forwarded packet's audio, mapped and
  // converted by the test's model.
  Observed seen;
  size_t channels_differ = 0;  // a swapped map is seen only where they do
  for (const auto& d : forwarded) {
    const auto p = RtpPacket::parse(d);
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->payload.size(), 48u * 2 * 3) << "rtpL24pay made a packet other than 1 ms";
    const auto in = read_pcm(p->payload, Format::l24);
    for (size_t f = 0; f < 48; ++f) channels_differ += in[f * 2] != in[f * 2 + 1];
    std::vector<int32_t> mapped;
    for (size_t f = 0; f < 48; ++f) {
      for (uint32_t m : c.map_entries) mapped.push_back(quantize(in[f * 2 + m - 1], c.out_format));
    }
    seen.forwarded.push_back(p->sequence);
    seen.expected.push_back(pcm_payload(mapped, c.out_format));
  }
  std::vector<uint8_t> expected;
  for (const auto& block : seen.expected) {
    expected.insert(expected.end(), block.begin(), block.end());
  }

  if (c.map_entries[0] != 1) {
    EXPECT_GT(channels_differ, 0u);
  }

  // Until the file is complete. A datagram the kernel dropped at either
  // socket on the way means it never will be: then only until neither socket
  // holds anything unread for 100 ms, so what was still in flight reaches
  // GStreamer and the report blames only what was lost. The drop counts go
  // with the sockets: they are read while both are open.
  const auto settled_after_drop = [&] {
    const auto gst = udp_socket_state(out_port);
    const auto engine = udp_socket_state(bridge.rx_port());
    if (gst) seen.gst_drops = gst->drops;
    if (engine) seen.engine_drops = engine->drops;
    return gst && engine && gst->drops + engine->drops > 0 && gst->queued + engine->queued == 0;
  };
  const auto deadline = Clock::now() + kBound;
  for (int settled = 0; file_size(raw_path_) < static_cast<off_t>(expected.size()) &&
                        settled < 5 && Clock::now() < deadline &&
                        receiver->wait_exit(Millis(0)) < 0;) {
    settled = settled_after_drop() ? settled + 1 : 0;
    bridge.wait_until(Clock::now() + Millis(20));
  }
  settled_after_drop();
  // With -e: end of stream, file complete.
  ASSERT_TRUE(receiver->signal(SIGINT))
      << "GStreamer's receiver ended early (exit " << receiver->wait_exit(Millis(0))
      << "): " << receiver->stderr_text();
  EXPECT_EQ(receiver->wait_exit(kBound), 0) << receiver->stderr_text();
  ASSERT_EQ(bridge.stop(), 0);

  const auto got = read_file(raw_path_);
  const auto stats = bridge.final_stats();
  std::string report;
  if (got != expected) {
    seen.stats = stats;
    for (const auto& r : bridge.out_b()) seen.engine_sent.push_back(r.bytes);
    seen.gst_record = read_file(record_path_);
    seen.gst_audio = got;
    const std::string& err = receiver->stderr_text();
    const size_t warned = err.find("Could not create a buffer");
    if (warned != std::string::npos) {
      seen.gst_warning = err.substr(warned, err.find('\n', warned) - warned);
    }
    report = loss_report(seen);
  }
  ASSERT_EQ(got.size(), expected.size()) << "GStreamer's file has the wrong length: " << report;
  EXPECT_TRUE(got == expected) << "GStreamer's decoded audio differs from the sent audio: "
                               << report;
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ((*stats)["valid_input"], kPackets);
  EXPECT_EQ((*stats)["sent"], kPackets);
  EXPECT_EQ((*stats)["rejected"], 0);
  EXPECT_EQ((*stats)["tx_a"]["sent"], kPackets);
  EXPECT_EQ((*stats)["tx_a"]["send_errors"], 0);
}

INSTANTIATE_TEST_SUITE_P(Bridge, GstPeer, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillon::bridgetest
