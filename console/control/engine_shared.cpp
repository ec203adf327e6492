/*
 * Implements a bounded queue of JSON status values with one sending end and one receiving end,
 * both holding the same StatusChannel through a shared pointer, so the channel outlives whichever
 * end goes first. A send blocks while 32 values are queued and the channel is still open. The
 * receiver polls without waiting and can close the channel, which drops what is queued and wakes
 * every blocked sender so that it returns false. EngineShared creates one queue per run and holds
 * each end in a separate, separately locked slot.
 */
#include "engine_shared.h"

namespace kestova {

bool StatusSender::send(nlohmann::json value) {
  if (!channel_) return false;
  detail::StatusChannel& channel = *channel_;
  MutexLock lock(channel.mutex);
  while (channel.open && channel.values.size() >= kStatusQueueCapacity) channel.mutex.wait(channel.not_full);
  if (!channel.open) return false;
  channel.values.push_back(std::move(value));
  return true;
}

StatusReceiver::~StatusReceiver() { close(); }

void StatusReceiver::close() noexcept {
  if (!channel_) return;  // moved from
  detail::StatusChannel& channel = *channel_;
  // Freed outside the lock: a sender waiting for it need not wait for that.
  std::deque<nlohmann::json> dropped;
  {
    MutexLock lock(channel.mutex);
    channel.open = false;
    dropped.swap(channel.values);
  }
  // notify_all, because a close must release every waiting sender, not just one.
  channel.not_full.notify_all();
}

std::optional<nlohmann::json> StatusReceiver::try_receive() {
  detail::StatusChannel& channel = *channel_;
  std::optional<nlohmann::json> value;
  {
    MutexLock lock(channel.mutex);
    if (channel.values.empty()) return std::nullopt;
    value = std::move(channel.values.front());
    channel.values.pop_front();
  }
  // Taking one value frees one slot, so one waiting sender is enough to wake.
  channel.not_full.notify_one();
  return value;
}

std::size_t StatusReceiver::size() const {
  detail::StatusChannel& channel = *channel_;
  MutexLock lock(channel.mutex);
  return channel.values.size();
}

std::pair<StatusSender, StatusReceiver> make_status_queue() {
  auto channel = std::make_shared<detail::StatusChannel>();
  return {StatusSender(channel), StatusReceiver(channel)};
}

EngineShared::EngineShared() {
  // No lock: nothing else can see the block before it is constructed.
  auto [sender, receiver] = make_status_queue();
  status_sender.emplace(std::move(sender));
  status_receiver.emplace(std::move(receiver));
}

}  // namespace kestova
