// An account workspace opened in-process on a core of its own, in a temporary data folder that is
// removed afterwards; and a command called on it synchronously.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/core.h"
#include "commands/registry.h"
#include "db/pool.h"
#include "services/runtime/workspace.h"

namespace bench {

struct CoreWorkspace {
  std::filesystem::path dir;
  std::unique_ptr<drawlark::Core> core;
  std::string session;
  drawlark::WorkspaceSession ws;
  std::filesystem::path db_path;

  explicit CoreWorkspace(const std::string& tag) {
    using namespace drawlark;
    dir = std::filesystem::temp_directory_path() / ("drawlark-bench-" + tag + "-" + Uuid::random_v4().str());
    std::filesystem::create_directories(dir);
    core = std::make_unique<Core>(dir, command_table());
    const Uuid user = Uuid::random_v4();
    auto opened = open_account_workspace(core->state(), user, VerifiedUser{user.str(), "1"}, 0, std::nullopt);
    if (!opened) throw std::runtime_error("the workspace did not open: " + opened.error().message);
    session = *opened->session_id;
    ws = *core->state().find_session(*Uuid::parse(session));
    db_path = ws.pool->path();
  }
  ~CoreWorkspace() {
    core.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  CoreWorkspace(const CoreWorkspace&) = delete;
  CoreWorkspace& operator=(const CoreWorkspace&) = delete;

  // Calls `command` through the dispatcher with the session added and waits for its answer.
  drawlark::Reply call(const std::string& command, drawlark::Json args) {
    args["workspaceSession"] = session;
    std::promise<drawlark::Reply> done;
    auto answer = done.get_future();
    core->invoke(command, std::move(args), [&](drawlark::Reply r) { done.set_value(std::move(r)); });
    return answer.get();
  }
};

}  // namespace bench
