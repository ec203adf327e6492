// The control block of one engine run, shared by the bridge (while the run
// is in progress), the runner thread "bridge-media" and the monitor: the
// bounded status queue that carries the engine's parsed status lines from
// the runner's standard-output reader to the monitor, and the stop flag.
// Not here: what a status value means (monitor) or how lines are read
// (runner). Thread-safe as described per member.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "locking.h"
#include "thread_annotations.h"

namespace kestova {

inline constexpr std::size_t kStatusQueueCapacity = 32;  // values

namespace detail {
struct StatusChannel {
  Mutex mutex;
  std::condition_variable not_full;
  std::deque<nlohmann::json> values GUARDED_BY(mutex);
  // Cleared when the receiving side closes the channel or goes away; from
  // then on every value sent is dropped.
  bool open GUARDED_BY(mutex) = true;
};
}  // namespace detail

// Sending end: one owner (the standard-output reader). Move-only.
class StatusSender {
 public:
  explicit StatusSender(std::shared_ptr<detail::StatusChannel> channel) : channel_(std::move(channel)) {}
  StatusSender(StatusSender&&) noexcept = default;
  StatusSender& operator=(StatusSender&&) noexcept = default;
  StatusSender(const StatusSender&) = delete;
  StatusSender& operator=(const StatusSender&) = delete;

  // Waits while the queue holds its capacity; a value for a closed channel
  // is dropped (also one that was waiting when it closed). False when it
  // was dropped.
  bool send(nlohmann::json value);

 private:
  std::shared_ptr<detail::StatusChannel> channel_;
};

// Receiving end: one owner (the run's control block). Closing it, or
// letting it go, releases a sender blocked on a full queue and makes every
// later send drop its value, so the receiving side can stop taking values
// at any point without leaving the sender waiting for room.
class StatusReceiver {
 public:
  explicit StatusReceiver(std::shared_ptr<detail::StatusChannel> channel) : channel_(std::move(channel)) {}
  ~StatusReceiver();
  StatusReceiver(StatusReceiver&&) noexcept = default;
  StatusReceiver& operator=(StatusReceiver&&) = delete;
  StatusReceiver(const StatusReceiver&) = delete;
  StatusReceiver& operator=(const StatusReceiver&) = delete;

  // The oldest value, without waiting; nothing once closed.
  std::optional<nlohmann::json> try_receive();
  std::size_t size() const;
  // Drops the values queued and every value sent from now on. Idempotent;
  // never throws.
  void close() noexcept;

 private:
  std::shared_ptr<detail::StatusChannel> channel_;
};

// A queue of kStatusQueueCapacity values: its two ends.
std::pair<StatusSender, StatusReceiver> make_status_queue();

struct EngineShared {
  // The monitor only.
  Mutex status_receiver_mutex;
  std::optional<StatusReceiver> status_receiver GUARDED_BY(status_receiver_mutex);
  // Present at creation; the runner takes it out once.
  Mutex status_sender_mutex;
  std::optional<StatusSender> status_sender GUARDED_BY(status_sender_mutex);
  // Raised by a stop (under the bridge lock) or the readiness deadline;
  // never lowered. Relaxed: it orders nothing but itself.
  std::atomic<bool> stop_requested{false};

  EngineShared();
};

}  // namespace kestova
