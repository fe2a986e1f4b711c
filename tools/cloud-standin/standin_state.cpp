#include "standin_state.h"

#include <algorithm>
#include <utility>

namespace drawlark::standin {

State::State() { seed(); }

// Takes no lock itself: the constructor calls it before the State is shared, and reset calls it
// with mutex_ already held.
void State::seed() {
  users_.push_back(User{kDefaultUserId, kDefaultUserPhone, kDefaultUserPassword, std::string(kDefaultUserNickname)});
}

// One loop checks both phone and id, so the first stored user that matches either one decides
// which error comes back; on success the stored copy is returned.
std::expected<User, AddUserError> State::add_user(User user) {
  std::lock_guard lock(mutex_);
  for (const User& u : users_) {
    if (u.phone == user.phone) return std::unexpected(AddUserError::DuplicatePhone);
    if (u.id == user.id) return std::unexpected(AddUserError::DuplicateId);
  }
  users_.push_back(user);
  return user;
}

std::optional<User> State::find_user(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const User& u : users_)
    if (u.id == id) return u;
  return std::nullopt;
}

std::optional<User> State::find_user_by_phone(const std::string& phone) const {
  std::lock_guard lock(mutex_);
  for (const User& u : users_)
    if (u.phone == phone) return u;
  return std::nullopt;
}

// Both tokens are signed before the lock is taken, since signing reads only the signer. Only the
// refresh token is remembered, mapped to its account, and refresh_token_owner checks that entry
// later.
TokenPair State::issue_tokens(const std::string& user_id, std::chrono::seconds lifetime) {
  TokenPair pair{signer_.sign(user_id, lifetime), signer_.sign(user_id, kRefreshTokenLifetime, TokenUse::Refresh)};
  std::lock_guard lock(mutex_);
  refresh_tokens_[pair.refresh_token] = user_id;
  return pair;
}

std::optional<AccessClaims> State::verify_access_token(std::string_view token) const {
  return signer_.verify(token);  // the signer never changes after construction
}

std::optional<std::string> State::refresh_token_owner(const std::string& refresh_token) const {
  const auto claims = signer_.verify(refresh_token, TokenUse::Refresh);
  if (!claims) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = refresh_tokens_.find(refresh_token);
  // The token must verify as a refresh token and also still be in the map under the same account
  // as its subject, so tokens forgotten by reset fail here while still signed and unexpired.
  if (it == refresh_tokens_.end() || it->second != claims->sub) return std::nullopt;
  return it->second;
}

std::string State::add_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  // Ids count up from fault-1 and are never reused, since neither clear_faults nor reset touches
  // next_fault_.
  fault.id = "fault-" + std::to_string(next_fault_++);
  faults_.push_back(fault);
  return fault.id;
}

bool State::remove_fault(const std::string& id) {
  std::lock_guard lock(mutex_);
  return std::erase_if(faults_, [&](const Fault& f) { return f.id == id; }) > 0;
}

void State::clear_faults() {
  {
    std::lock_guard lock(mutex_);
    faults_.clear();
    // Bumping releases_ lets every held request go on, as release does; the notify runs after the
    // lock is dropped.
    ++releases_;
    held_ = 0;
  }
  wake_.notify_all();
}

namespace {

// Whether a fault's path names this request path: equal, or equal but for "*" segments.
bool path_matches(std::string_view pattern, std::string_view path) {
  if (pattern == "*" || pattern == path) return true;
  while (!pattern.empty() && !path.empty()) {
    const auto pattern_end = std::min(pattern.find('/', 1), pattern.size());
    const auto path_end = std::min(path.find('/', 1), path.size());
    const auto segment = pattern.substr(0, pattern_end);
    if (segment != "/*" ? segment != path.substr(0, path_end) : path_end < 2) return false;
    pattern.remove_prefix(pattern_end);
    path.remove_prefix(path_end);
  }
  return pattern.empty() && path.empty();
}

}  // namespace

std::optional<Fault> State::take_fault(const std::string& method, const std::string& path, const std::string& bearer) {
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // Path, then method, then bearer; the first fault passing all three applies.
    if (!path_matches(it->path, path)) continue;
    if (!it->method.empty() && it->method != method) continue;
    if (!it->tokens.empty() && std::ranges::find(it->tokens, bearer) == it->tokens.end()) continue;
    // The returned copy keeps remaining as it was before this use. A hold records the current
    // release count, so hold(held_since) waits for the next release after this point.
    Fault applied = *it;
    if (applied.hold) {
      applied.held_since = releases_;
      ++held_;
    }
    // A count of 1 is used up here and the fault erased; the iterator is not touched after erase
    // because the function returns at once.
    if (it->remaining && --*it->remaining <= 0) faults_.erase(it);
    return applied;
  }
  return std::nullopt;
}

void State::record(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  // At kMaxRecorded (10000) entries the oldest is dropped first, so the log keeps the latest
  // 10000.
  if (requests_.size() >= kMaxRecorded) requests_.erase(requests_.begin());
  requests_.push_back(std::move(request));
}

std::vector<RecordedRequest> State::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void State::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void State::enter_request(const std::string& path) {
  std::lock_guard lock(mutex_);
  // operator[] starts an unseen path at zero; the peak follows the highest count reached.
  const int now = ++in_flight_[path];
  int& peak = in_flight_peak_[path];
  peak = std::max(peak, now);
}

void State::leave_request(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = in_flight_.find(path);
  // Entries that reach zero are removed, so in_flight_ lists only paths with live requests, which
  // reset copies into the peaks. A leave with no matching enter is ignored.
  if (it != in_flight_.end() && --it->second <= 0) in_flight_.erase(it);
}

std::map<std::string, int> State::in_flight_peaks() const {
  std::lock_guard lock(mutex_);
  return in_flight_peak_;
}

void State::reset() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mutex_);
    faults_.clear();
    requests_.clear();
    in_flight_peak_ = in_flight_;  // requests still being handled count from here
    users_.clear();
    seed();
    // Refresh tokens of the default account survive, because that account is reseeded with the
    // same id.
    std::erase_if(refresh_tokens_, [](const auto& entry) { return entry.second != kDefaultUserId; });
    ++releases_;
    held_ = 0;
    // Hooks are copied, then called after the lock is released, so a hook may call back into this
    // State without blocking on the non-recursive mutex.
    hooks = reset_hooks_;
  }
  wake_.notify_all();
  for (const auto& hook : hooks) hook();
}

void State::on_reset(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  reset_hooks_.push_back(std::move(hook));
}

bool State::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // wait_for with a predicate returns the predicate's value: true when stopping_ was set, which
  // makes the result false, and false when the time ran out.
  return !wake_.wait_for(lock, duration, [&] { return stopping_; });
}

bool State::hold(std::uint64_t since) {
  std::unique_lock lock(mutex_);
  // Waits until releases_ moves past since or shutdown begins. A release between take_fault and
  // this call already satisfies the predicate, so the call returns at once.
  wake_.wait(lock, [&] { return stopping_ || releases_ != since; });
  return !stopping_;
}

int State::release() {
  int released = 0;
  {
    std::lock_guard lock(mutex_);
    ++releases_;
    // held_ counts hold faults taken since the last release; it is reported and zeroed in one
    // step.
    released = std::exchange(held_, 0);
  }
  wake_.notify_all();
  return released;
}

void State::begin_shutdown() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ is never cleared, so every later pause and hold returns false without waiting.
    stopping_ = true;
  }
  wake_.notify_all();
}

}  // namespace drawlark::standin
