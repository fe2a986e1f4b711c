// The native core as the hosts see it: the state, the settings, the job registry, the task pool and
// the command entry point.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/dispatcher.h"
#include "base/process_stop.h"
#include "base/settings.h"
#include "services/runtime/host_handle.h"
#include "services/runtime/sessions.h"
#include "services/runtime/task_pool.h"

namespace drawlark {

class JobRegistry;
class RecoveryWake;
struct JobRuntime;
class UploadDecoders;
struct PermitLines;

class Core {
 public:
  // The settings are read from the environment unless given.
  Core(std::filesystem::path data_dir, CommandTable commands, Settings settings = Settings::of_process());
  ~Core();

  AppState& state() { return state_; }
  const Settings& settings() const { return settings_; }
  JobRegistry& jobs() { return *jobs_; }
  RecoveryWake& recovery_wake() { return *recovery_wake_; }
  TaskPool& tasks() { return tasks_; }
  // The decoders of uploaded pictures, shared by every command.
  UploadDecoders& decoders() { return *decoders_; }
  // The lines that bound the background runs of every workspace.
  PermitLines& permit_lines() { return *permit_lines_; }
  // Held while the local model runtime is checked and unpacked.
  std::mutex& model_runtime_lock() { return model_runtime_lock_; }
  // What a command hands the service that starts a background job.
  JobRuntime job_runtime();
  HostHandle& host() { return host_ ? *host_ : null_host_; }
  // The host attaches itself once it can answer dialogs and events; it must outlive the tasks.
  void attach_host(HostHandle* host) { host_ = host; }

  // Returns false when the name is no command (the reply is then never called). Commands answered
  // at once reply before this returns; every other command replies from the task pool.
  bool invoke(std::string_view name, Json args, ReplyFn reply);
  // The command of that name, or null.
  const CommandSpec* find_command(std::string_view name) const { return commands_.find(name); }

  // A page of the web view with this label started loading.
  void on_page_load_started(std::string_view window_label);

  // Ends waiting background work early (settlement recovery between its passes), then waits for
  // every running command to end.
  void shutdown();
  // The program is to end (a stop signal, the window closed): every running command is asked to
  // stop through process_stop_token(), its child processes killed, its transfers and waits ended.
  // Nothing committed is undone; a command stopped mid-way leaves what a kill would.
  void request_stop();

 private:
  // Installed first and gone last: every task observes it.
  std::stop_source stop_;
  ProcessStopInstall stop_install_{stop_};
  AppState state_;
  const Settings settings_;
  CommandIndex commands_;
  NullHost null_host_;
  HostHandle* host_ = nullptr;
  // Used by the tasks, so declared before them: they are gone before these go.
  std::unique_ptr<JobRegistry> jobs_;
  std::unique_ptr<RecoveryWake> recovery_wake_;
  std::unique_ptr<UploadDecoders> decoders_;
  std::unique_ptr<PermitLines> permit_lines_;
  std::mutex model_runtime_lock_;
  TaskPool tasks_;
};

}  // namespace drawlark
