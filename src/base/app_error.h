// The error value every command fails with: a sentence for the user and a stable code for the page.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace drawlark {

using Json = nlohmann::json;           // arguments as they arrive: keys in ascending byte order
using OJson = nlohmann::ordered_json;  // answers: keys in the order they are written

// Every code a command may answer. The set is closed: nothing outside it reaches the page.
enum class ErrorCode : std::uint8_t {
  Error,
  NotFound,
  Cancelled,
  InvalidToken,
  Unauthorized,
  InvalidImage,
  InvalidStyle,
  InvalidCharacter,
  InvalidPreview,
  MissingScript,
  MissingAppearance,
  NoImages,
  OrderMismatch,
  StaleImageReferences,
  ImageProviderError,
  LlmProviderError,
  ModelNotConfigured,
  VideoProviderError,
  ReplacementSubmitUnknown,
  ReplacementConflict,
  InvalidReplacementMedia,
  ReplacementUnavailable,
  ReplacementPreviewOutdated,
};

inline constexpr std::array<std::string_view, 23> kErrorCodeTexts = {
    "error",
    "not_found",
    "cancelled",
    "invalid_token",
    "unauthorized",
    "invalid_image",
    "invalid_style",
    "invalid_character",
    "invalid_preview",
    "missing_script",
    "missing_appearance",
    "no_images",
    "order_mismatch",
    "stale_image_references",
    "image_provider_error",
    "llm_provider_error",
    "model_not_configured",
    "video_provider_error",
    "replacement_submit_unknown",
    "replacement_conflict",
    "invalid_replacement_media",
    "replacement_unavailable",
    "replacement_preview_outdated",
};

// The code as the page reads it ("not_found").
constexpr std::string_view error_code_text(ErrorCode code) { return kErrorCodeTexts[static_cast<std::size_t>(code)]; }
// The code of that text, if it is one.
std::optional<ErrorCode> error_code_of(std::string_view text);
inline bool is_known_error_code(std::string_view text) { return error_code_of(text).has_value(); }

inline bool operator==(ErrorCode code, std::string_view text) { return error_code_text(code) == text; }
std::ostream& operator<<(std::ostream& out, ErrorCode code);

// A code written as its text, checked when compiled: AppError::make("…", "not_found").
struct ErrorCodeName {
  ErrorCode code;
  consteval ErrorCodeName(ErrorCode c) : code(c) {}                     // NOLINT: implicit on purpose
  consteval ErrorCodeName(const char* text) : code(from_text(text)) {}  // NOLINT

 private:
  static consteval ErrorCode from_text(std::string_view text) {
    for (std::size_t i = 0; i < kErrorCodeTexts.size(); ++i)
      if (kErrorCodeTexts[i] == text) return static_cast<ErrorCode>(i);
    throw "not an error code";  // not a constant expression: the build fails
  }
};

struct AppError {
  std::string message;
  ErrorCode code = ErrorCode::Error;

  AppError() = default;
  AppError(std::string text, ErrorCode c) : message(std::move(text)), code(c) {}
  AppError(std::string text, ErrorCodeName c) : message(std::move(text)), code(c.code) {}

  static AppError make(std::string_view message, ErrorCode code) { return AppError{std::string(message), code}; }
  static AppError make(std::string_view message, ErrorCodeName code) { return make(message, code.code); }
  static AppError with_code(std::string message, ErrorCode code) { return AppError{std::move(message), code}; }
  static AppError internal(std::string message) { return with_code(std::move(message), ErrorCode::Error); }
  static AppError invalid_image(std::string message) { return with_code(std::move(message), ErrorCode::InvalidImage); }
  static AppError llm_provider(std::string message) {
    return with_code(std::move(message), ErrorCode::LlmProviderError);
  }
  static AppError video_provider(std::string message) {
    return with_code(std::move(message), ErrorCode::VideoProviderError);
  }

  bool operator==(const AppError&) const = default;
};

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
inline std::unexpected<AppError> fail(std::string_view message, ErrorCode code) {
  return std::unexpected(AppError::make(message, code));
}
inline std::unexpected<AppError> fail(std::string_view message, ErrorCodeName code) {
  return std::unexpected(AppError::make(message, code.code));
}

}  // namespace drawlark

// Returns the error to the caller or yields the value. One TRY per line; a TRY may hold another.
#define DRAWLARK_TRY_CONCAT_(a, b) a##b
#define DRAWLARK_TRY_NAME_(n) DRAWLARK_TRY_CONCAT_(try_r_, n)
#define DRAWLARK_TRY_(expr, r)                      \
  __extension__({                                   \
    auto&& r = (expr);                              \
    if (!r) {                                       \
      return std::unexpected(std::move(r).error()); \
    }                                               \
    std::move(r).value();                           \
  })
#define TRY(expr) DRAWLARK_TRY_(expr, DRAWLARK_TRY_NAME_(__COUNTER__))
