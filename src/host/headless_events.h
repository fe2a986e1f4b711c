// Native events for the pages of the headless host: every published event goes to every open
// event stream, in order, as a server-sent event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace drawlark {

// "event: <name>\ndata: <text>\n\n". A data text with line breaks is sent as several data lines.
std::string sse_message(std::string_view event, std::string_view data);

class EventBroadcaster;

// One open event stream: the messages published since it subscribed and not yet taken.
class EventSubscription {
 public:
  enum class Wait { Message, Idle, Closed };

  // Takes the next message, waiting at most `idle` for one. Closed: the broadcaster closed, or
  // this stream fell too far behind and was cut off.
  Wait next(std::string& message, std::chrono::milliseconds idle);

 private:
  friend class EventBroadcaster;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> pending_;
  bool closed_ = false;
};

class EventBroadcaster {
 public:
  // A stream that falls this many messages behind is cut off rather than grow without bound.
  explicit EventBroadcaster(std::size_t max_pending = 10000) : max_pending_(max_pending) {}

  // After close() a new subscription is closed at once.
  std::shared_ptr<EventSubscription> subscribe();
  void unsubscribe(const std::shared_ptr<EventSubscription>& subscription);
  // Any thread.
  void publish(std::string_view event, std::string_view data);
  // Ends every stream; later publishes go nowhere.
  void close();
  std::size_t subscriber_count() const;

 private:
  const std::size_t max_pending_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<EventSubscription>> subscribers_;
  bool closed_ = false;
};

}  // namespace drawlark
