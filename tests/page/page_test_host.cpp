// Test host for the operator page's browser tests: the console's real pieces
// behind a line protocol on standard input and output, so the Node test can
// drive the page in a real browser against them.
//
//   page_test_host --route <dir>/route.json --engine <path>
//
// One JSON object per line in, one per line out, matched by "id":
//   {"op":"hello"}                          -> {"ok":true}
//   {"op":"post","message":M}               -> {"reply":R}  M is the text the
//        host shim posted ({"command":C,"args":A}); R is what the shell's
//        message handler answers it ({"ok":<snapshot>} or {"error":<sentence>}),
//        through the shell's real envelope, command table and Bridge
//   {"op":"file","path":"/app.js"}          -> {"status":200,"headers":{...},
//        "body_base64":...} from the program's packed page table, with the
//        real document policy; {"status":404} for any other path
//   {"op":"shim"}                           -> {"script":<the host shim>}
//   {"op":"send_rtp","port":P,"format":"l24"|"l16","channels":N,
//    "samples":[...],"packets":K,"pt":T}    -> {"ok":true} at once; K packets of
//        48 frames, one per millisecond, to 127.0.0.1:P on a thread of their
//        own, each channel holding its fixed sample value
// A request that cannot be served answers {"failure":text}. At the end of
// standard input the host waits for its senders, shuts the bridge down (the
// engine run ends and is recorded) and exits.
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge.h"
#include "host_calls.h"
#include "host_shim.h"
#include "page_files.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = uint32_t{uint8_t(bytes[i])} << 16 | uint32_t{uint8_t(bytes[i + 1])} << 8 | uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const uint32_t v = uint32_t{uint8_t(bytes[i])} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = uint32_t{uint8_t(bytes[i])} << 16 | uint32_t{uint8_t(bytes[i + 1])} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

json serve_file(const std::string& path) {
  const auto resource = kestova::page_resource(kestova::packed_page_files(), path);
  if (!resource) return {{"status", 404}};
  return {
      {"status", 200},
      {"headers",
       {{"Content-Type", std::string(resource->content_type)},
        {"Content-Security-Policy", std::string(kestova::kPagePolicy)},
        {"Cache-Control", "no-store"}}},
      {"body_base64", base64(resource->bytes)},
  };
}

// K packets of 48 frames, 1 ms apart on an absolute schedule, each channel a
// fixed big-endian sample.
void send_rtp(uint16_t port, bool l24, std::vector<int32_t> samples, int packets, uint8_t pt) {
  quillon::test::UdpSocket socket;
  if (!socket.ok()) return;
  const uint32_t bytes = l24 ? 3 : 2;
  quillon::test::RtpPacket packet;
  packet.payload_type = pt;
  packet.ssrc = 0x4b515531;
  packet.payload.resize(48 * samples.size() * bytes);
  for (size_t frame = 0; frame < 48; ++frame) {
    for (size_t ch = 0; ch < samples.size(); ++ch) {
      uint8_t* s = packet.payload.data() + (frame * samples.size() + ch) * bytes;
      const uint32_t v = uint32_t(samples[ch]);
      if (l24) {
        s[0] = uint8_t(v >> 16);
        s[1] = uint8_t(v >> 8);
        s[2] = uint8_t(v);
      } else {
        s[0] = uint8_t(v >> 8);
        s[1] = uint8_t(v);
      }
    }
  }
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < packets; ++i) {
    packet.sequence = uint16_t(i);
    packet.timestamp = uint32_t(i) * 48;
    packet.marker = i == 0;
    socket.send_to(port, packet.build());
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string route_path;
  std::string engine_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--route") route_path = argv[i + 1];
    else if (flag == "--engine") engine_path = argv[i + 1];
  }
  if (route_path.empty() || engine_path.empty()) {
    std::cerr << "usage: page_test_host --route <path> --engine <path>\n";
    return 2;
  }

  auto bridge = std::make_shared<kestova::Bridge>(route_path, engine_path, std::nullopt, std::nullopt);
  std::vector<std::thread> senders;

  std::string line;
  while (std::getline(std::cin, line)) {
    json answer;
    json request;
    try {
      request = json::parse(line);
      answer["id"] = request.at("id");
      const std::string op = request.at("op");
      if (op == "hello") {
        answer["ok"] = true;
      } else if (op == "post") {
        const std::string message = request.at("message");
        answer["reply"] = kestova::answer_host_call(*bridge, message, true);
      } else if (op == "file") {
        answer.update(serve_file(request.at("path")));
      } else if (op == "shim") {
        answer["script"] = std::string(kestova::kHostShimScript);
      } else if (op == "send_rtp") {
        std::vector<int32_t> samples = request.at("samples").get<std::vector<int32_t>>();
        senders.emplace_back(send_rtp, request.at("port").get<uint16_t>(), request.value("format", "l24") == "l24",
                             std::move(samples), request.value("packets", 1000), request.value("pt", uint8_t{96}));
        answer["ok"] = true;
      } else {
        answer["failure"] = "unknown op " + op;
      }
    } catch (const std::exception& e) {
      answer["failure"] = e.what();
      if (request.is_object() && request.contains("id")) answer["id"] = request["id"];
    }
    std::cout << answer.dump() << '\n' << std::flush;
  }

  for (auto& sender : senders) sender.join();
  bridge->shutdown();
  return 0;
}
