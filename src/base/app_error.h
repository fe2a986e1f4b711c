// The error value every command fails with: a sentence for the user and a stable code for the page.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace drawlark {

using Json = nlohmann::json;           // arguments as they arrive: keys in ascending byte order
using OJson = nlohmann::ordered_json;  // answers: keys in the order they are written

struct AppError {
  std::string message;
  std::string code;

  // Fixed literal message and code.
  static AppError make(std::string_view message, std::string_view code) {
    return AppError{std::string(message), std::string(code)};
  }
  static AppError with_code(std::string message, std::string_view code) {
    return AppError{std::move(message), std::string(code)};
  }
  static AppError internal(std::string message) { return with_code(std::move(message), "error"); }
  static AppError invalid_image(std::string message) { return with_code(std::move(message), "invalid_image"); }
  static AppError llm_provider(std::string message) { return with_code(std::move(message), "llm_provider_error"); }
  static AppError video_provider(std::string message) { return with_code(std::move(message), "video_provider_error"); }

  bool operator==(const AppError&) const = default;
};

// Every code a command may answer. The set is closed: nothing outside it reaches the page.
bool is_known_error_code(std::string_view code);

// {"message": ..., "code": ...}, message first. Named on purpose (no ADL to_json).
OJson error_json(const AppError& error);
// The reply text of a failure: the JSON object, or the writer's error text should writing fail.
std::string serialize_app_error(const AppError& error);

// The workspace session is closed, unknown, or belongs to another account.
AppError workspace_closed();
// The session registry cannot be used right now.
AppError workspace_unavailable();

template <class T = void>
struct [[nodiscard]] Result : std::expected<T, AppError> {
  using std::expected<T, AppError>::expected;
};

inline std::unexpected<AppError> fail(AppError error) { return std::unexpected(std::move(error)); }
inline std::unexpected<AppError> fail(std::string_view message, std::string_view code) {
  return std::unexpected(AppError::make(message, code));
}

}  // namespace drawlark

// Returns the error to the caller or yields the value. One TRY per line.
#define TRY(expr)                                                     \
  __extension__({                                                     \
    auto&& try_r_ = (expr);                                           \
    if (!try_r_) { return std::unexpected(std::move(try_r_).error()); } \
    std::move(try_r_).value();                                        \
  })
