// The start-up version request: one HTTPS GET of "/versions.json" on the
// version endpoint announcing the running version in its User-Agent. Nothing
// waits for it and nothing reads its answer; every failure is silent.
// The transfer runs on its own thread; abort_and_join (the owner calls it at
// exit, and the destructor does) wakes a transfer in progress, ends it and
// joins that thread within moments, so exit never races a transfer and never
// waits on one.
// Not here: the endpoint's value (a build setting of the program).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kestova {

// Bytes of the answer's body that are ever accepted; the first chunk that
// would pass this ends the transfer and is not counted.
inline constexpr std::uint64_t kVersionBodyLimit = 65536;

struct VersionRequestSettings {
  std::string endpoint;  // "host" or "host:port" of the HTTPS endpoint; empty: no request at all
  std::string ca_file;   // PEM file of trusted roots; empty: the system's trust store
  std::chrono::milliseconds timeout{3000};  // connect and whole-transfer limit, each
};

// "KestovaQuillon/<version_text> (macOS; arm64)".
std::string version_user_agent(std::string_view version_text);

// "https://<endpoint>/versions.json".
std::string version_request_url(std::string_view endpoint);

class VersionRequest {
 public:
  VersionRequest() = default;
  VersionRequest(const VersionRequest&) = delete;
  VersionRequest& operator=(const VersionRequest&) = delete;
  ~VersionRequest();

  // Sends the request on a new thread and returns at once. With an empty
  // endpoint it sends nothing and starts no thread. Called at most once.
  void start(const VersionRequestSettings& settings, std::string_view version_text);

  // Ends a transfer in progress, whatever stage it is in, and waits for its
  // thread, which then ends within moments; returns at once when none was
  // started. Safe to call more than once, from the owner's thread.
  void abort_and_join();

  // What a caller can observe after abort_and_join (tests only; the product
  // never looks): whether a thread was started, the body bytes accepted, and
  // libcurl's result code for the transfer.
  bool started() const { return thread_.joinable() || finished_.load(); }
  std::uint64_t received() const { return received_.load(); }
  std::optional<int> result() const;

 private:
  void run(VersionRequestSettings settings, std::string user_agent);

  std::thread thread_;
  std::atomic<bool> abort_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<int> result_{-1};
  // The transfer's multi handle while its wait can be woken (void: CURLM).
  std::mutex wake_mutex_;
  void* multi_ = nullptr;
};

}  // namespace kestova
