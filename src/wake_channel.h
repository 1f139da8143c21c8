// Wake-up signals between threads: a channel of capacity 1 carrying empty
// messages. Senders never block; a send to a full channel is dropped. The
// receiver sees the channel disconnected once every sender is gone, and a
// wait given a stop token ends when its stop is requested.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

namespace orvanite {

namespace detail {
struct WakeChannelState {
  std::mutex mutex;
  // Of the kind that also wakes on a stop request.
  std::condition_variable_any cv;
  bool full = false;
  int senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

class WakeSender {
 public:
  explicit WakeSender(std::shared_ptr<detail::WakeChannelState> state) { add(std::move(state)); }
  WakeSender(const WakeSender& other) {
    for (const auto& state : other.states_) add(state);
  }
  WakeSender(WakeSender&& other) noexcept : states_(std::move(other.states_)) { other.states_.clear(); }
  WakeSender& operator=(WakeSender other) noexcept {
    std::swap(states_, other.states_);
    return *this;
  }
  ~WakeSender() {
    for (const auto& state : states_) {
      std::lock_guard lock(state->mutex);
      if (--state->senders == 0) state->cv.notify_all();
    }
  }

  // One sender for the channels of both: a signal goes to each of them.
  static WakeSender both(WakeSender first, WakeSender second) {
    WakeSender out(std::move(first));
    for (auto& state : second.states_) out.states_.push_back(std::move(state));
    second.states_.clear();
    return out;
  }

  // False when no channel took the signal (each is full or its receiver is
  // gone); never blocks.
  bool try_send() {
    bool taken = false;
    for (const auto& state : states_) {
      std::lock_guard lock(state->mutex);
      if (state->full || !state->receiver_alive) continue;
      state->full = true;
      state->cv.notify_one();
      taken = true;
    }
    return taken;
  }

 private:
  void add(std::shared_ptr<detail::WakeChannelState> state) {
    {
      std::lock_guard lock(state->mutex);
      ++state->senders;
    }
    states_.push_back(std::move(state));
  }

  std::vector<std::shared_ptr<detail::WakeChannelState>> states_;
};

class WakeReceiver {
 public:
  enum class Wait { Message, Timeout, Disconnected, Stopped };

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
  Wait wait_for(std::chrono::milliseconds timeout) { return wait_for(timeout, std::stop_token()); }

  // The same, ending early once `stop` is requested. A requested stop wins
  // over a waiting message, which stays for the next wait.
  Wait wait_for(std::chrono::milliseconds timeout, std::stop_token stop) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, stop, timeout, [&] { return state_->full || state_->senders == 0; });
    if (stop.stop_requested()) return Wait::Stopped;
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
