#include "version_request.h"

#include <curl/curl.h>

#include <mutex>

namespace kestova {
namespace {

struct Transfer {
  std::atomic<bool>* abort;
  std::atomic<std::uint64_t>* received;
};

// Counts the body and ends the transfer at the first chunk that would pass
// the limit (returning a count other than the chunk's size makes libcurl
// stop with CURLE_WRITE_ERROR). The body itself is dropped.
size_t on_body(char*, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::uint64_t length = static_cast<std::uint64_t>(size) * count;
  const std::uint64_t accepted = transfer->received->load();
  if (length > kVersionBodyLimit - accepted) return 0;
  transfer->received->store(accepted + length);
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->abort->load() ? 1 : 0;
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string version_user_agent(std::string_view version_text) {
  return "KestovaQuillon/" + std::string(version_text) + " (macOS; arm64)";
}

std::string version_request_url(std::string_view endpoint) {
  return "https://" + std::string(endpoint) + "/versions.json";
}

VersionRequest::~VersionRequest() { abort_and_join(); }

void VersionRequest::start(const VersionRequestSettings& settings, std::string_view version_text) {
  if (settings.endpoint.empty() || thread_.joinable() || finished_.load()) return;
  // libcurl's global set-up is not thread-safe; it happens here, on the
  // caller's thread, before the transfer thread exists.
  global_init_once();
  try {
    thread_ = std::thread(&VersionRequest::run, this, settings, version_user_agent(version_text));
  } catch (...) {
    // No thread, no request: the announcement is best effort.
  }
}

void VersionRequest::abort_and_join() {
  abort_.store(true);
  {
    std::lock_guard lock(wake_mutex_);
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
  }
  if (thread_.joinable()) thread_.join();
}

std::optional<int> VersionRequest::result() const {
  int code = result_.load();
  if (code < 0) return std::nullopt;
  return code;
}

void VersionRequest::run(VersionRequestSettings settings, std::string user_agent) {
  try {
    Transfer transfer{&abort_, &received_};
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
      finished_.store(true);
      return;
    }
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
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    // Driven through a multi handle so that abort_and_join can wake the wait
    // at once: the progress callback alone runs only about once a second on
    // an idle transfer, and every such second would hold up the exit (and
    // the engine's stop behind it).
    CURLcode code = CURLE_ABORTED_BY_CALLBACK;
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
      code = CURLE_OUT_OF_MEMORY;
    } else {
      curl_multi_add_handle(multi, curl);
      {
        std::lock_guard lock(wake_mutex_);
        multi_ = multi;
      }
      int running = 1;
      while (!abort_.load()) {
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
        std::lock_guard lock(wake_mutex_);
        multi_ = nullptr;
      }
      curl_multi_remove_handle(multi, curl);
      curl_multi_cleanup(multi);
    }
    curl_easy_cleanup(curl);
    result_.store(static_cast<int>(code));
  } catch (...) {
    // Silent, like every other failure of the request.
  }
  finished_.store(true);
}

}  // namespace kestova
