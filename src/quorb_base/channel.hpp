// Bounded multi-producer channel with one receiving end: the sending and receiving ends close
// the channel for the other side when they are destroyed.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorb_base {

enum class SendStatus { sent, full, disconnected };
enum class ReceiveStatus { value, empty, closed };

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { close(); }

  /// Sends without waiting. On `sent` the item has been moved from; otherwise it is untouched.
  SendStatus try_send(T& item) {
    assert(state_);
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return SendStatus::disconnected;
    if (state_->items.size() >= state_->capacity) return SendStatus::full;
    state_->items.push_back(std::move(item));
    state_->changed.notify_all();
    return SendStatus::sent;
  }

  /// Waits for room. Returns false, the item untouched, when the receiving end is gone.
  [[nodiscard]] bool send(T& item) {
    assert(state_);
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(
        lock, [&] { return !state_->receiver_alive || state_->items.size() < state_->capacity; });
    if (!state_->receiver_alive) return false;
    state_->items.push_back(std::move(item));
    state_->changed.notify_all();
    return true;
  }

  /// Drops this end; the receiver sees the channel closed once every sender is gone.
  void close() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
      state_->changed.notify_all();
    }
    state_.reset();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  [[nodiscard]] bool valid() const noexcept { return state_ != nullptr; }

  /// Takes an item without waiting: `value` (in `out`), `empty`, or `closed` (empty and every
  /// sender gone).
  ReceiveStatus try_receive(std::optional<T>& out) {
    assert(state_);
    std::lock_guard lock(state_->mutex);
    return take_locked(out);
  }

  /// Waits at most `timeout` for an item: `value`, `empty` (timed out) or `closed`.
  template <typename Rep, typename Period>
  ReceiveStatus receive_for(std::optional<T>& out, std::chrono::duration<Rep, Period> timeout) {
    assert(state_);
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout,
                             [&] { return !state_->items.empty() || state_->senders == 0; });
    return take_locked(out);
  }

  /// Waits for an item; none once the channel is closed and empty.
  std::optional<T> receive() {
    assert(state_);
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    std::optional<T> out;
    take_locked(out);
    return out;
  }

  void close() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->items.clear();
      state_->changed.notify_all();
    }
    state_.reset();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  ReceiveStatus take_locked(std::optional<T>& out) {
    if (!state_->items.empty()) {
      out.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
      state_->changed.notify_all();
      return ReceiveStatus::value;
    }
    return state_->senders == 0 ? ReceiveStatus::closed : ReceiveStatus::empty;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

/// A channel holding at most `capacity` items (at least one).
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quorb_base
