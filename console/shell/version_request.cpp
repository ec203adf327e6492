#include "version_request.h"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestova {

struct VersionRequest::Shared {
  std::atomic<bool> abort{false};
  std::atomic<std::uint64_t> received{0};
  std::atomic<int> result{-1};
  // The transfer's multi handle while its wait can be woken; and whether the
  // thread has finished. Both under `mutex`.
  std::mutex mutex;
  std::condition_variable finished_changed;
  CURLM* multi = nullptr;
  bool finished = false;
};

namespace {

using Shared = VersionRequest::Shared;

// Counts the body and ends the transfer at the first chunk that would pass
// the limit (returning a count other than the chunk's size makes libcurl
// stop with CURLE_WRITE_ERROR). The body itself is dropped.
size_t on_body(char*, size_t size, size_t count, void* user) {
  auto* shared = static_cast<Shared*>(user);
  const std::uint64_t length = static_cast<std::uint64_t>(size) * count;
  const std::uint64_t accepted = shared->received.load();
  if (length > kVersionBodyLimit - accepted) return 0;
  shared->received.store(accepted + length);
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Shared*>(user)->abort.load() ? 1 : 0;
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLcode transfer(Shared& shared, const VersionRequestSettings& settings, const std::string& user_agent) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return CURLE_FAILED_INIT;
  const std::string url = version_request_url(settings.endpoint);
  const long timeout_ms = static_cast<long>(settings.timeout.count());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  // HTTPS only, for the request and for anything it could be sent on to.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!settings.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
  // No cookies (no cookie engine is enabled), no stored credentials.
  curl_easy_setopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
  // Ending a transfer must not wait for a name lookup still in progress:
  // libcurl lets its resolver thread go instead of joining it (it ends with
  // the process). Older libcurl joins it here, on this thread, which then
  // only delays this thread, never the exit.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
#endif
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &shared);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &shared);
  // Driven through a multi handle so that abandon() can wake the wait at
  // once: the progress callback alone runs only about once a second on an
  // idle transfer.
  CURLcode code = CURLE_ABORTED_BY_CALLBACK;
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    code = CURLE_OUT_OF_MEMORY;
  } else {
    curl_multi_add_handle(multi, curl);
    {
      std::lock_guard lock(shared.mutex);
      shared.multi = multi;
    }
    int running = 1;
    while (!shared.abort.load()) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
          if (message->msg == CURLMSG_DONE) code = message->data.result;
        }
        break;
      }
      // libcurl shortens this wait to its own next deadline (the time limits).
      if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
    }
    {
      std::lock_guard lock(shared.mutex);
      shared.multi = nullptr;
    }
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
  }
  curl_easy_cleanup(curl);
  return code;
}

// Body of the transfer's thread. It holds its own share of the state and
// its own copies of the settings, so the VersionRequest may be gone by the
// time it ends.
void run_transfer(std::shared_ptr<Shared> shared, VersionRequestSettings settings, std::string user_agent) {
  try {
    shared->result.store(static_cast<int>(transfer(*shared, settings, user_agent)));
  } catch (...) {
    // Silent, like every other failure of the request.
  }
  std::lock_guard lock(shared->mutex);
  shared->finished = true;
  shared->finished_changed.notify_all();
}

}  // namespace

std::string version_user_agent(std::string_view version_text) {
  return "KestovaQuillon/" + std::string(version_text) + " (macOS; arm64)";
}

std::string version_request_url(std::string_view endpoint) {
  return "https://" + std::string(endpoint) + "/versions.json";
}

VersionRequest::VersionRequest() : shared_(std::make_shared<Shared>()) {}

VersionRequest::~VersionRequest() { abandon(); }

void VersionRequest::start(const VersionRequestSettings& settings, std::string_view version_text) {
  if (settings.endpoint.empty() || started_ || shared_->abort.load()) return;
  // libcurl's global set-up is not thread-safe; it happens here, on the
  // caller's thread, before the transfer thread exists.
  global_init_once();
  try {
    std::thread(run_transfer, shared_, settings, version_user_agent(version_text)).detach();
    started_ = true;
  } catch (...) {
    // No thread, no request: the announcement is best effort.
  }
}

void VersionRequest::abandon() {
  shared_->abort.store(true);
  std::lock_guard lock(shared_->mutex);
  if (shared_->multi != nullptr) curl_multi_wakeup(shared_->multi);
}

bool VersionRequest::wait_finished(std::chrono::milliseconds limit) const {
  if (!started_) return true;
  std::unique_lock lock(shared_->mutex);
  return shared_->finished_changed.wait_for(lock, limit, [&] { return shared_->finished; });
}

std::uint64_t VersionRequest::received() const { return shared_->received.load(); }

std::optional<int> VersionRequest::result() const {
  const int code = shared_->result.load();
  if (code < 0) return std::nullopt;
  return code;
}

}  // namespace kestova
