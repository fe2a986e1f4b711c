/*
 * Formats server-sent events and fans them out: publish builds one message and appends a copy to
 * each subscription's queue, where a stream thread takes it with next. Locks are always taken
 * broadcaster first, then subscription. A subscription whose queue is full is closed, emptied and
 * dropped from the list, and close does the same to all of them.
 */
#include "host/headless_events.h"

#include <algorithm>

namespace drawlark {

std::string sse_message(std::string_view event, std::string_view data) {
  std::string out;
  out.reserve(event.size() + data.size() + 16);
  out += "event: ";
  out += event;
  out += '\n';
  // A line break inside the data would end the field early: each line gets its own "data:".
  std::size_t start = 0;
  for (;;) {
    std::size_t end = data.find_first_of("\r\n", start);
    out += "data: ";
    out += data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
    // A "\r\n" pair counts as one break, so "a\r\nb" gives two data lines rather than three with
    // an empty one between.
    if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }
  out += '\n';
  return out;
}

EventSubscription::Wait EventSubscription::next(std::string& message, std::chrono::milliseconds idle) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, idle, [&] { return !pending_.empty() || closed_; });
  // Messages already queued are handed out before Closed is reported, but a cut-off stream had its
  // queue emptied, so it answers Closed at once.
  if (!pending_.empty()) {
    message = std::move(pending_.front());
    pending_.pop_front();
    return Wait::Message;
  }
  return closed_ ? Wait::Closed : Wait::Idle;
}

std::shared_ptr<EventSubscription> EventBroadcaster::subscribe() {
  auto subscription = std::make_shared<EventSubscription>();
  std::lock_guard lock(mutex_);
  // Not registered, so publish and close never reach it and its next answers Closed without
  // waiting.
  if (closed_)
    subscription->closed_ = true;
  else
    subscribers_.push_back(subscription);
  return subscription;
}

void EventBroadcaster::unsubscribe(const std::shared_ptr<EventSubscription>& subscription) {
  std::lock_guard lock(mutex_);
  std::erase(subscribers_, subscription);
}

void EventBroadcaster::publish(std::string_view event, std::string_view data) {
  const std::string message = sse_message(event, data);
  std::lock_guard lock(mutex_);
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    EventSubscription& s = **it;
    bool cut_off = false;
    {
      std::lock_guard sub_lock(s.mutex_);
      // The whole backlog is dropped with the stream: its reader sees an early end rather than a
      // gap.
      if (s.pending_.size() >= max_pending_) {
        s.closed_ = true;
        s.pending_.clear();
        cut_off = true;
      } else {
        s.pending_.push_back(message);
      }
    }
    // Notified after the subscription's lock is released, so the woken reader need not wait for
    // it.
    s.ready_.notify_one();
    it = cut_off ? subscribers_.erase(it) : it + 1;
  }
}

void EventBroadcaster::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& s : subscribers_) {
    {
      std::lock_guard sub_lock(s->mutex_);
      s->closed_ = true;
    }
    s->ready_.notify_one();
  }
  subscribers_.clear();
}

std::size_t EventBroadcaster::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

}  // namespace drawlark
