#include "app/core.h"

#include "providers/reference_images.h"
#include "services/library/character_sheets.h"
#include "services/library/style_preview.h"
#include "services/runtime/jobs.h"
#include "services/runtime/permit_line.h"
#include "services/storyboard/settlements.h"
#include "services/video/segment_generation.h"

namespace drawlark {

Core::Core(std::filesystem::path data_dir, CommandTable commands, Settings settings)
    : state_(std::move(data_dir)),
      settings_(settings),
      commands_(commands),
      jobs_(std::make_unique<JobRegistry>()),
      recovery_wake_(std::make_unique<RecoveryWake>()),
      decoders_(std::make_unique<UploadDecoders>()),
      permit_lines_(std::make_unique<PermitLines>(kStylePreviewPermits, kVideoTaskPermits, kCharacterSheetPermits)) {}

Core::~Core() { shutdown(); }

JobRuntime Core::job_runtime() { return {*jobs_, tasks_, *recovery_wake_, settings_, *permit_lines_}; }

void Core::request_stop() {
  stop_.request_stop();
  recovery_wake_->interrupt();
}

void Core::shutdown() {
  recovery_wake_->interrupt();
  tasks_.shutdown();
}

bool Core::invoke(std::string_view name, Json args, ReplyFn reply) {
  const CommandSpec* spec = commands_.find(name);
  if (!spec) return false;
  if (spec->at_once) {
    reply(run_command(*this, *spec, args));
    return true;
  }
  tasks_.post([this, spec, args = std::move(args), reply = std::move(reply)]() mutable {
    Reply answer = run_command(*this, *spec, args);
    // The arguments go before the answer is handed over: a host that gives memory back once it
    // has answered must find them gone, and a large tree takes a while to free.
    args = Json();
    reply(std::move(answer));
  });
  return true;
}

void Core::on_page_load_started(std::string_view window_label) {
  if (window_label == "main") state_.clear_sessions();
}

}  // namespace drawlark
