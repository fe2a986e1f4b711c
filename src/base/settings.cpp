/*
 * Turns environment variables into Settings and HostSettings through a lookup function, so tests
 * can pass their own. Each value goes through a small parser that gives none for an unset, empty
 * or malformed text, which leaves the default in place. The of_process forms read the real
 * environment once into a static, while FFMPEG_PATH, PATH and TMPDIR are read from getenv on every
 * call.
 */
#include "base/settings.h"

#include "base/config.h"
#include "base/host_settings.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace drawlark {

namespace {

// A positive whole number (strtoll: leading blanks and a sign allowed, nothing after the digits).
std::optional<std::chrono::milliseconds> positive_ms(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  // strtoll leaves end at the first unread character: "250" gives 250 ms and " +250" gives 250 ms,
  // while "250 ", "12ms", "0" and "-5" give none.
  if (!end || *end != '\0' || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// Digits only, from 0 to 1000.
std::optional<std::chrono::milliseconds> retry_unit_ms(const char* text) {
  if (!text || !*text) return std::nullopt;
  const std::string_view value(text);
  long long ms = 0;
  // from_chars takes no blank or plus sign, and a minus sign gives a negative value that the range
  // check refuses; "0" passes here, unlike in positive_ms, and "1001" fails.
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  if (ec != std::errc() || end != value.data() + value.size() || ms < 0 || ms > 1000) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// The text of a variable that is set and not empty.
std::optional<std::string> not_empty(const char* text) {
  if (!text || !*text) return std::nullopt;
  return std::string(text);
}

}  // namespace

Settings Settings::from_variables(const Lookup& lookup) {
  Settings settings;
  if (auto ms = positive_ms(lookup("DRAWLARK_ACCOUNT_CHECK_TIMEOUT_MS"))) settings.account_check_timeout = *ms;
  if (auto ms = positive_ms(lookup("DRAWLARK_SETTLEMENT_PASS_PAUSE_MS"))) settings.settlement_pass_pause = *ms;
  if (auto ms = retry_unit_ms(lookup("DRAWLARK_IMAGE_RETRY_UNIT_MS"))) settings.image_retry_unit = *ms;
  if (auto ms = positive_ms(lookup("DRAWLARK_VIDEO_POLL_UNIT_MS"))) settings.video_poll_unit = *ms;
  // Seconds go through the millisecond parser and are then scaled: "90" gives 90000 ms.
  if (auto seconds = positive_ms(lookup("DRAWLARK_WORKER_SILENCE_SECONDS")))
    settings.worker_silence = std::chrono::milliseconds(seconds->count() * 1000);
  // The raw pointer is passed on, null included; choosing the address is left to
  // resolve_cloud_api_base.
  settings.cloud_api_base = resolve_cloud_api_base(lookup("NEXT_PUBLIC_CLOUD_API_BASE"));
  // Unlike the other variables, a set but empty value is kept here as an empty string rather than
  // none.
  if (const char* value = lookup("DRAWLARK_MXAPI_BASE")) settings.mxapi_base_variable = std::string(value);
  if (auto dir = not_empty(lookup("DRAWLARK_RESOURCE_DIR"))) settings.resource_dir = std::filesystem::path(*dir);
  // XDG_DATA_HOME wins over HOME, and with neither set default_data_dir stays an empty path.
  if (auto xdg = not_empty(lookup("XDG_DATA_HOME")))
    settings.default_data_dir = std::filesystem::path(*xdg) / kIdentifier;
  else if (auto home = not_empty(lookup("HOME")))
    settings.default_data_dir = std::filesystem::path(*home) / ".local" / "share" / kIdentifier;
  settings.host_key = not_empty(lookup("DRAWLARK_HOST_KEY"));
  settings.test_updater_endpoint = not_empty(lookup("DRAWLARK_TEST_UPDATER_ENDPOINT"));
  settings.test_updater_pubkey = not_empty(lookup("DRAWLARK_TEST_UPDATER_PUBKEY"));
  return settings;
}

Settings Settings::from_environment() {
  return from_variables([](const char* name) { return std::getenv(name); });
}

const Settings& Settings::of_process() {
  static const Settings settings = from_environment();
  return settings;
}

std::optional<std::string> ffmpeg_path_variable() {
  if (const char* value = std::getenv("FFMPEG_PATH")) return std::string(value);
  return std::nullopt;
}

HostSettings HostSettings::from_variables(const Settings::Lookup& lookup) {
  HostSettings settings;
  settings.home = not_empty(lookup("HOME"));
  settings.download_dir = not_empty(lookup("XDG_DOWNLOAD_DIR"));
  settings.config_home = not_empty(lookup("XDG_CONFIG_HOME"));
  const char* smoke = lookup("DRAWLARK_SMOKE");
  // Only the exact text "1" turns smoke mode on; "true" or "01" leave it off.
  settings.smoke = smoke && std::string_view(smoke) == "1";
  // Each short name is looked up with the DRAWLARK_SMOKE_ prefix and stored under the short name;
  // empty values are kept and unset ones are skipped.
  for (const char* name : {"SNAPSHOT", "TOKEN", "CLOUD_TOKEN", "USER_ID", "STORAGE_KEY", "CLIP_ID", "SEGMENT_KEY"}) {
    const std::string variable = std::string("DRAWLARK_SMOKE_") + name;
    if (const char* value = lookup(variable.c_str())) settings.smoke_values.emplace(name, value);
  }
  return settings;
}

const HostSettings& HostSettings::of_process() {
  static const HostSettings settings = from_variables([](const char* name) { return std::getenv(name); });
  return settings;
}

std::optional<std::string> search_path_variable() {
  if (const char* value = std::getenv("PATH")) return std::string(value);
  return std::nullopt;
}

std::filesystem::path system_temp_folder() {
  if (auto dir = not_empty(std::getenv("TMPDIR"))) return std::filesystem::path(*dir);
  return std::filesystem::path("/tmp");
}

}  // namespace drawlark
