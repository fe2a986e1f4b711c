// The local model package and its worker. The package (resources/video-replacement: runtime.json
// and runtime.zip) is unpacked once per revision into <data>/video-replacement/<revision>; the
// worker is its python/bin/python3 running worker.py on one clip folder, in a process group of its
// own that is killed whole when the run is given up (a silence longer than the limit, a read
// failure, a stop request).
//
//   std::filesystem::path runtime =
//       TRY(install_model_runtime(model_package_folders(settings.resource_dir), data_dir, lock));
//   WorkerLaunch launch{runtime, "analyze", clip_dir, locate_ffmpeg(), std::chrono::seconds(90)};
//   TRY(run_worker_process(launch));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "models/replacement_records.h"

namespace drawlark {

inline constexpr std::string_view kModelRuntimeTarget = "x86_64-unknown-linux-gnu";
inline constexpr std::string_view kModelMissing = "本地模型缺失，请重新安装应用";
inline constexpr std::string_view kModelInvalid = "本地模型包无效，请重新安装应用";
inline constexpr std::string_view kModelUnpackFailed = "无法解包本地模型，请检查剩余磁盘空间后重试";
inline constexpr std::string_view kModelStartFailed = "无法启动本地模型，请重新安装应用";
inline constexpr std::string_view kModelInterrupted = "本地视频处理已中断";
inline constexpr std::string_view kModelTimedOut = "本地处理超时，请重新尝试或选择更短的片段";
inline constexpr std::string_view kModelFailed = "本地模型处理失败，请检查素材后重试";

// The interpreter and the entry script inside a runtime folder.
inline constexpr std::string_view kModelInterpreter = "python/bin/python3";
inline constexpr std::string_view kModelEntry = "worker.py";

// Where the image module is looked for, in order: the resource folder (DRAWLARK_RESOURCE_DIR) when
// set, then the running program's folder and the one above it (test and benchmark programs live one
// level below the build's). Without an argument, the resource folder of the process's settings.
std::vector<std::filesystem::path> resource_folders(const std::optional<std::filesystem::path>& resource_dir);
std::vector<std::filesystem::path> resource_folders();

// Where the model package is looked for: the resource folder alone when one is set (a package
// missing there is missing), else the running program's folder and the one above it.
std::vector<std::filesystem::path> model_package_folders(const std::optional<std::filesystem::path>& resource_dir);

// resources/video-replacement of the first folder whose package holds runtime.json as a regular
// file; none: kModelMissing.
Result<std::filesystem::path> find_model_package(const std::vector<std::filesystem::path>& folders);

// The manifest is valid when its target is kModelRuntimeTarget and its revision 64 hexadecimal
// digits (either case).
bool is_valid_manifest(const models::RuntimeManifest& manifest);

// Unpacks `zip` into `runtime_dir` unless python/bin/python3 is already a regular file there. The
// archive must hash (SHA-256) to `revision`; its entries go into a fresh "runtime-XXXXXX" folder
// beside `runtime_dir` that is renamed into place at the end, and every unsafe entry (an absolute
// name, a ".." component, a backslash, a NUL, a drive prefix, a symbolic link) fails the whole
// unpack. Unix permission bits that allow execution are kept. The temporary folder never outlives
// the call. Blocking; the error is a text for the log.
std::expected<void, std::string> unpack_model_package(const std::filesystem::path& zip,
                                                      const std::filesystem::path& runtime_dir,
                                                      std::string_view revision);

// Under `lock` (the core's, held while a package is checked and unpacked): finds the package,
// checks its manifest and unpacks it into <data_dir>/video-replacement/<revision>; answers that
// folder. kModelMissing, kModelInvalid or kModelUnpackFailed (the cause logged), all with code
// error.
Result<std::filesystem::path> install_model_runtime(const std::vector<std::filesystem::path>& folders,
                                                    const std::filesystem::path& data_dir, std::mutex& lock);

struct WorkerLaunch {
  std::filesystem::path runtime_dir;
  std::string command;  // "analyze" or "render"
  std::filesystem::path clip_dir;
  std::filesystem::path ffmpeg;
  // The longest the worker may stay silent (and, once its output ended, the longest wait for it
  // to exit).
  std::chrono::milliseconds silence{std::chrono::seconds(90)};
  // The longest the whole run may take, however often the worker speaks; none: no limit.
  std::optional<std::chrono::milliseconds> run_limit;
  // Called with each progress line; may be empty.
  std::function<void(const models::Progress&)> on_progress;
  // A stop request gives the run up: the worker's group is killed.
  std::stop_token cancel;
};

// The longest line of output kept: a progress or error line is well under it. A longer line ends
// the run as a read failure (kModelInterrupted).
inline constexpr std::size_t kWorkerLineLimit = 64 * 1024;
// A run's whole limit from its work: kWorkerRunBase plus kWorkerFrameTime per frame of the clip,
// generous for the slowest machine the worker runs on.
inline constexpr std::chrono::seconds kWorkerRunBase{300};
inline constexpr std::chrono::seconds kWorkerFrameTime{2};
std::chrono::milliseconds worker_run_limit(std::uint64_t frames);

// 1800 s for exactly "render", else 90 s; `limit` replaces both when given.
std::chrono::milliseconds worker_silence_limit(std::string_view command,
                                               std::optional<std::chrono::milliseconds> limit);

// Runs the worker to its end. Output lines: a Progress goes to on_progress; any other JSON value
// sets (an "error" text member) or clears the remembered error; other text is ignored; a line that
// is not UTF-8 ends the run with kModelInterrupted. Exit code 0 is success; any other end (a
// signal included) fails with the remembered error, else kModelFailed. kModelStartFailed,
// kModelTimedOut (a silence, or the run passing run_limit) and kModelInterrupted (a line past
// kWorkerLineLimit too) as their names say; all with code error. Output the run has not yet
// handled is bounded (the worker then waits in its writes). The worker's descendants are killed
// when it ends, however it ends, also those that left its group.
Result<void> run_worker_process(const WorkerLaunch& launch);

}  // namespace drawlark
