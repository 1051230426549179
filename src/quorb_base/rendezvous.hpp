// A channel of capacity zero: each send waits until a receiver has taken the value.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace quorb_base {

/// One sender, one receiver. send() returns once the receiver took the value, or false (the
/// value dropped) when the receiver has closed. receive() returns none once the sender closed
/// and nothing is pending.
template <typename T>
class Rendezvous {
 public:
  [[nodiscard]] bool send(T value) {
    std::unique_lock lock(mutex_);
    if (receiver_closed_) return false;
    slot_.emplace(std::move(value));
    changed_.notify_all();
    changed_.wait(lock, [&] { return !slot_ || receiver_closed_; });
    if (slot_) {  // the receiver left without taking it
      slot_.reset();
      return false;
    }
    return true;
  }

  [[nodiscard]] std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slot_.has_value() || sender_closed_; });
    if (!slot_) return std::nullopt;
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    changed_.notify_all();
    return out;
  }

  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    changed_.notify_all();
  }

  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> slot_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace quorb_base
