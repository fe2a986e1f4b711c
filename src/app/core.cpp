#include "app/core.h"

#include "services/settlements.h"

namespace drawlark {

Core::Core(std::filesystem::path data_dir, CommandTable commands)
    : state_(std::move(data_dir)), commands_(commands) {}

Core::~Core() { shutdown(); }

void Core::shutdown() {
  interrupt_settlement_recoveries();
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
    reply(run_command(*this, *spec, args));
  });
  return true;
}

void Core::on_page_load_started(std::string_view window_label) {
  if (window_label == "main") state_.clear_sessions();
}

}  // namespace drawlark
