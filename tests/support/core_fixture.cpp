/*
 * Support for driving an in-process core: a base64url encoder and builders of login-shaped tokens,
 * temporary folders removed when they are destroyed, and CoreFixture, which owns a data folder and
 * a core, opens sessions, and turns a command's callback reply into a CallResult. describe, ok and
 * error_of read that result and fail the test when it is not the expected kind.
 */
#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>

namespace drawlark::testing {

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Each three bytes give four characters; one leftover byte gives two and two give three, with no
  // padding. For example, "ab" gives n = 0x616200, and the shifts 18, 12 and 6 pick "YWI".
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
  } else if (rest == 2) {
    std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

std::string token_with_payload(const std::string& payload) {
  // The third part is fixed text, so the token carries no real signature.
  return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(payload) + ".c2lnbmF0dXJl";
}

std::string token_for(const std::string& subject) {
  return token_with_payload(Json{{"sub", subject}, {"exp", 4102444800}}.dump());
}

TempDir::TempDir() {
  // The random number keeps folders apart across processes, and the counter keeps them apart
  // within one process.
  static std::atomic<int> counter{0};
  std::mt19937_64 rng(std::random_device{}());
  path_ = std::filesystem::temp_directory_path() /
          ("drawlark-test-" + std::to_string(rng()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(path_, ec);
}

const AppError* CallResult::app_error() const {
  // An error counts only when the call was handled and its reply holds an error.
  if (!handled || reply.has_value()) return nullptr;
  return std::get_if<AppError>(&reply.error());
}

const InvalidArgs* CallResult::invalid_args() const {
  if (!handled || reply.has_value()) return nullptr;
  return std::get_if<InvalidArgs>(&reply.error());
}

// dir_ is declared before core_, so its folder exists by the time the core is built on it.
CoreFixture::CoreFixture() : core_(dir_.path(), command_table()) {}

std::string CoreFixture::open_session(const Uuid& user) {
  WorkspaceSession s;
  s.storage_dir = dir_.path() / "storage";
  s.user_id = user;
  auto gen = core_.state().current_generation();
  auto id = core_.state().create_session(*gen, s);
  return *id;
}

CallResult CoreFixture::call(const std::string& name, Json args) {
  CallResult out;
  std::promise<Reply> promise;
  auto future = promise.get_future();
  // returned tells a reply given inside invoke from one given after it, which sets
  // replied_at_once.
  std::atomic<bool> returned{false};
  std::atomic<bool> replied_before_return{false};
  out.handled = core_.invoke(name, std::move(args), [&](Reply r) {
    if (!returned.load()) replied_before_return = true;
    promise.set_value(std::move(r));
  });
  returned = true;
  if (!out.handled) return out;
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // On a timeout the call reports itself as not handled, so describe gives "not handled".
    out.handled = false;
    return out;
  }
  out.reply = future.get();
  out.replied_at_once = replied_before_return.load();
  return out;
}

std::string describe(const CallResult& r) {
  if (r.app_error()) return r.app_error()->message;
  if (r.invalid_args()) return r.invalid_args()->text;
  return r.handled ? "" : "not handled";
}

OJson ok(const CallResult& r) {
  EXPECT_TRUE(r.ok()) << describe(r);
  if (!r.ok()) return OJson();
  // An answer written as JSON text reaches the page as the value it spells.
  if (const OJson::binary_t* text = json_text_of(*r.reply)) return OJson::parse(text->begin(), text->end());
  return *r.reply;
}

AppError error_of(const CallResult& r) {
  EXPECT_NE(r.app_error(), nullptr) << "expected a refusal, got " << (r.ok() ? r.reply->dump() : describe(r));
  // A default AppError lets the test go on after the failed expectation.
  return r.app_error() ? *r.app_error() : AppError{};
}

}  // namespace drawlark::testing
