// The program's settings that the environment may change, read once when the program starts and
// handed down from the core to the parts that use them. Tests shorten the waits through them; the
// program itself never changes them after start. Every environment variable the program reads is
// read in settings.cpp, each by one rule.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace drawlark {

struct Settings {
  // The account check's whole exchange. DRAWLARK_ACCOUNT_CHECK_TIMEOUT_MS: a positive whole
  // number of milliseconds.
  std::chrono::milliseconds account_check_timeout{std::chrono::seconds(15)};
  // Between two passes of the settlement recovery. DRAWLARK_SETTLEMENT_PASS_PAUSE_MS: a positive
  // whole number of milliseconds.
  std::chrono::milliseconds settlement_pass_pause{std::chrono::seconds(65)};
  // One unit of the image generation's waits after HTTP 429. DRAWLARK_IMAGE_RETRY_UNIT_MS: a whole
  // number of milliseconds from 0 to 1000.
  std::chrono::milliseconds image_retry_unit{std::chrono::seconds(1)};
  // One unit of a video job's poll waits (60, 30 and 1200 units; 2 and 5 while a task is queued).
  // DRAWLARK_VIDEO_POLL_UNIT_MS: a positive whole number of milliseconds.
  std::chrono::milliseconds video_poll_unit{std::chrono::seconds(1)};
  // The longest silence of the local model worker, in place of its own limits (90 s, 1800 s for a
  // render). DRAWLARK_WORKER_SILENCE_SECONDS: a positive whole number of seconds.
  std::optional<std::chrono::milliseconds> worker_silence;

  // Where the cloud service answers: NEXT_PUBLIC_CLOUD_API_BASE when resolve_cloud_api_base
  // accepts it (base/config.h), else the maker's address.
  std::string cloud_api_base;
  // DRAWLARK_MXAPI_BASE as set (resolve_mxapi_base checks it where uploads go); null when not set.
  std::optional<std::string> mxapi_base_variable;
  // The folder of the resources shipped with the program: DRAWLARK_RESOURCE_DIR when set and not
  // empty. When set, the model package is looked for there alone; the image module is looked for
  // there first, then in the running program's own folder and the folder above it.
  std::optional<std::filesystem::path> resource_dir;
  // The application data folder when --data-dir names none: $XDG_DATA_HOME, else
  // $HOME/.local/share, joined with the application identifier (empty without either).
  std::filesystem::path default_data_dir;
  // DRAWLARK_HOST_KEY when set and not empty: the headless host's key in place of a random one.
  std::optional<std::string> host_key;
  // DRAWLARK_TEST_UPDATER_ENDPOINT and DRAWLARK_TEST_UPDATER_PUBKEY when set and not empty; only a
  // build with the test update keys listens to them.
  std::optional<std::string> test_updater_endpoint;
  std::optional<std::string> test_updater_pubkey;

  // A variable's value, or null when it is not set.
  using Lookup = std::function<const char*(const char* name)>;

  // The defaults, each replaced by its variable when that holds a valid value; an absent, empty or
  // invalid value leaves the default.
  static Settings from_variables(const Lookup& lookup);
  // from_variables over the process environment.
  static Settings from_environment();
  // The settings of this process: from_environment(), read once, on first use. The core starts
  // from them; the few places that run without the core's settings in reach (the defaults of the
  // cloud calls, the resource folders, the upload service) read them here.
  static const Settings& of_process();
};

// Two variables read at each use rather than at start, as a run may point them elsewhere while it
// lasts: FFMPEG_PATH as set (null when not set), and the system's temporary folder (TMPDIR when set
// and not empty, else /tmp).
std::optional<std::string> ffmpeg_path_variable();
std::filesystem::path system_temp_folder();

}  // namespace drawlark
