/*
 * Maps error codes to and from the texts the page reads, and writes an AppError as the JSON reply.
 */
#include "base/app_error.h"

#include <array>
#include <exception>
#include <ostream>

namespace drawlark {

// A linear search whose index is the enum value, which holds because the text table lists codes in
// enum order.
std::optional<ErrorCode> error_code_of(std::string_view text) {
  for (std::size_t i = 0; i < kErrorCodeTexts.size(); ++i)
    if (kErrorCodeTexts[i] == text) return static_cast<ErrorCode>(i);
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, ErrorCode code) { return out << error_code_text(code); }

OJson error_json(const AppError& error) {
  OJson out = OJson::object();
  out["message"] = error.message;
  out["code"] = error_code_text(error.code);
  return out;
}

std::string serialize_app_error(const AppError& error) {
  try {
    // The strict handler throws on invalid UTF-8 in the message; the fallback writes the exception
    // text as a JSON string with bad bytes replaced, so that reply is a string, not an object.
    return error_json(error).dump(-1, ' ', false, OJson::error_handler_t::strict);
  } catch (const std::exception& e) {
    return OJson(std::string(e.what())).dump(-1, ' ', false, OJson::error_handler_t::replace);
  }
}

AppError workspace_closed() { return AppError::make("本地工作区已关闭", ErrorCode::Cancelled); }
AppError workspace_unavailable() { return AppError::make("本地工作区暂时无法打开，请重试", ErrorCode::Error); }

}  // namespace drawlark
