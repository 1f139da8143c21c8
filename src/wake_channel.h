// Wake-up signals between threads: a channel of capacity 1 carrying empty
// messages. Senders never block; a send to a full channel is dropped. The
// receiver sees the channel disconnected once every sender is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace orvanite {

namespace detail {
struct WakeChannelState {
  std::mutex mutex;
  std::condition_variable cv;
  bool full = false;
  int senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

class WakeSender {
 public:
  explicit WakeSender(std::shared_ptr<detail::WakeChannelState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  WakeSender(const WakeSender& other) : WakeSender(other.state_) {}
  WakeSender(WakeSender&& other) noexcept : state_(std::move(other.state_)) {}
  WakeSender& operator=(WakeSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WakeSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->cv.notify_all();
  }

  // False when the channel is full or its receiver is gone; never blocks.
  bool try_send() {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->full || !state_->receiver_alive) return false;
    state_->full = true;
    state_->cv.notify_one();
    return true;
  }

 private:
  std::shared_ptr<detail::WakeChannelState> state_;
};

class WakeReceiver {
 public:
  enum class Wait { Message, Timeout, Disconnected };

  explicit WakeReceiver(std::shared_ptr<detail::WakeChannelState> state) : state_(std::move(state)) {}
  WakeReceiver(WakeReceiver&&) = default;
  WakeReceiver& operator=(WakeReceiver&&) = default;
  WakeReceiver(const WakeReceiver&) = delete;
  WakeReceiver& operator=(const WakeReceiver&) = delete;
  ~WakeReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
  }

  // A waiting message is taken even when every sender is already gone.
  Wait wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, timeout, [&] { return state_->full || state_->senders == 0; });
    if (state_->full) {
      state_->full = false;
      return Wait::Message;
    }
    return state_->senders == 0 ? Wait::Disconnected : Wait::Timeout;
  }

  bool try_receive() { return wait_for(std::chrono::milliseconds(0)) == Wait::Message; }

 private:
  std::shared_ptr<detail::WakeChannelState> state_;
};

inline std::pair<WakeSender, WakeReceiver> wake_channel() {
  auto state = std::make_shared<detail::WakeChannelState>();
  return {WakeSender(state), WakeReceiver(state)};
}

}  // namespace orvanite
