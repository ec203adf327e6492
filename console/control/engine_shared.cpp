#include "engine_shared.h"

namespace kestova {

bool StatusSender::send(nlohmann::json value) {
  if (!channel_) return false;
  std::unique_lock lock(channel_->mutex);
  channel_->not_full.wait(lock, [&] {
    return !channel_->receiver_alive || channel_->values.size() < kStatusQueueCapacity;
  });
  if (!channel_->receiver_alive) return false;
  channel_->values.push_back(std::move(value));
  return true;
}

StatusReceiver::~StatusReceiver() {
  if (!channel_) return;
  std::deque<nlohmann::json> dropped;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_alive = false;
    dropped.swap(channel_->values);
  }
  channel_->not_full.notify_all();
}

std::optional<nlohmann::json> StatusReceiver::try_receive() {
  std::optional<nlohmann::json> value;
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->values.empty()) return std::nullopt;
    value = std::move(channel_->values.front());
    channel_->values.pop_front();
  }
  channel_->not_full.notify_one();
  return value;
}

std::size_t StatusReceiver::size() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->values.size();
}

std::pair<StatusSender, StatusReceiver> make_status_queue() {
  auto channel = std::make_shared<detail::StatusChannel>();
  return {StatusSender(channel), StatusReceiver(channel)};
}

EngineShared::EngineShared() {
  auto [sender, receiver] = make_status_queue();
  status_sender.emplace(std::move(sender));
  status_receiver.emplace(std::move(receiver));
}

}  // namespace kestova
