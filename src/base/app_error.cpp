#include "base/app_error.h"

#include <array>
#include <exception>

namespace drawlark {

namespace {
constexpr std::array<std::string_view, 23> kCodes = {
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
}  // namespace

bool is_known_error_code(std::string_view code) {
  for (auto c : kCodes)
    if (c == code) return true;
  return false;
}

OJson error_json(const AppError& error) {
  OJson out = OJson::object();
  out["message"] = error.message;
  out["code"] = error.code;
  return out;
}

std::string serialize_app_error(const AppError& error) {
  try {
    return error_json(error).dump(-1, ' ', false, OJson::error_handler_t::strict);
  } catch (const std::exception& e) {
    return OJson(std::string(e.what())).dump(-1, ' ', false, OJson::error_handler_t::replace);
  }
}

AppError workspace_closed() { return AppError::make("本地工作区已关闭", "cancelled"); }
AppError workspace_unavailable() { return AppError::make("本地工作区暂时无法打开，请重试", "error"); }

}  // namespace drawlark
