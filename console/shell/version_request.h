// The start-up version request: one HTTPS GET of "/versions.json" on the
// version endpoint announcing the running version in its User-Agent. Nothing
// waits for it and nothing reads its answer; every failure is silent.
// The transfer runs on a thread of its own that owns everything it touches
// (its settings and a state block shared with this object), so nobody ever
// has to wait for it: at exit the owner abandons it (the destructor does
// too), which ends a transfer in progress as soon as libcurl lets it and
// lets the thread go, even while it sits in a name lookup that hangs.
// Not here: the endpoint's value (a build setting of the program).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
  struct Shared;  // between this object and the transfer's thread

  VersionRequest();
  VersionRequest(const VersionRequest&) = delete;
  VersionRequest& operator=(const VersionRequest&) = delete;
  ~VersionRequest();  // abandons a transfer in progress

  // Sends the request on a new thread and returns at once. With an empty
  // endpoint it sends nothing and starts no thread. Called at most once.
  void start(const VersionRequestSettings& settings, std::string_view version_text);

  // Asks a transfer in progress to end, whatever stage it is in, wakes it,
  // and returns at once without waiting for its thread. Safe to call more
  // than once, from the owner's thread.
  void abandon();

  // Waits at most `limit` for the transfer's thread to finish; true when it
  // has (or none was started). The application gives an abandoned transfer
  // a short grace this way once its window is gone, before the process's
  // exit runs the libraries' clean-up; tests use it to read the outcome.
  bool wait_finished(std::chrono::milliseconds limit) const;

  // What a caller can observe (tests only; the product never looks):
  // whether a thread was started, the body bytes accepted, and libcurl's
  // result code once the transfer has finished.
  bool started() const { return started_; }
  std::uint64_t received() const;
  std::optional<int> result() const;

 private:
  std::shared_ptr<Shared> shared_;
  bool started_ = false;
};

}  // namespace kestova
