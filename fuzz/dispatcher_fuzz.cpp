// Every command through the core's dispatcher, as the hosts call it, on a real workspace.
// Input: the command's name on the first line, then its JSON body (placeholders of
// fuzz_workspace.h stand for real ids). A first line that names no command picks one by its bytes,
// so mutations reach every command. The body is read as the hosts read it (bounded nesting), and
// the session is added when the body does not set it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/command.h"
#include "base/json_errors.h"
#include "commands/registry.h"
#include "fuzz_workspace.h"

using namespace drawlark;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Cloud calls get a refused connection at once instead of a look-up.
  setenv("NEXT_PUBLIC_CLOUD_API_BASE", "http://127.0.0.1:9/api/v1", 1);
  return 0;
}

namespace {

Reply call(fuzzing::FuzzWorkspace& ws, const std::string& name, Json args) {
  std::promise<Reply> promise;
  auto reply = promise.get_future();
  if (!ws.core().invoke(name, std::move(args), [&](Reply r) { promise.set_value(std::move(r)); }))
    std::abort();      // every name of the table is handled
  return reply.get();  // a command that drops its reply throws here
}

std::string made_id(const Reply& reply, const char* what) {
  if (!reply || !reply->contains("id")) throw std::runtime_error(std::string("could not make the ") + what);
  return (*reply)["id"].get<std::string>();
}

// The project and its shot, made again when an input deleted them.
void restore(fuzzing::FuzzWorkspace& ws) {
  const Json session = ws.session();
  if (!call(ws, "get_project", {{"workspaceSession", session}, {"projectId", ws.id('P')}}))
    ws.set_id('P', made_id(call(ws, "create_project",
                                {{"workspaceSession", session}, {"body", {{"name", "fuzz"}, {"script", "一\n二"}}}}),
                           "project"));
  const Reply shots = call(ws, "list_shots", {{"workspaceSession", session}, {"projectId", ws.id('P')}});
  bool found = false;
  if (shots && shots->is_array())
    for (const auto& shot : *shots) found = found || (shot.contains("id") && shot["id"] == ws.id('S'));
  if (!found)
    ws.set_id('S', made_id(call(ws, "add_shot",
                                {{"workspaceSession", session}, {"projectId", ws.id('P')}, {"body", Json::object()}}),
                           "shot"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input, never destroyed: the core's threads may still run at exit.
  static auto& ws = [] -> fuzzing::FuzzWorkspace& {
    auto* made = new fuzzing::FuzzWorkspace(command_table());
    restore(*made);
    return *made;
  }();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = std::min(input.find('\n'), input.size());
  const std::string_view name_line = input.substr(0, line_end);
  const std::string_view body = input.substr(std::min(line_end + 1, input.size()));

  const CommandTable table = command_table();
  std::string name(name_line);
  bool known = false;
  for (const auto& spec : table) known = known || spec.name == name_line;
  if (!known) {
    std::size_t pick = 0;
    for (char c : name_line) pick = pick * 31 + static_cast<unsigned char>(c);
    name = std::string(table[pick % table.size()].name);
  }

  Json args = Json::object();
  if (!body.empty()) {
    auto parsed = parse_json_bounded(ws.expand(body));
    // The host answers 400 before any command runs.
    if (!parsed || !parsed->is_object()) return 0;
    args = std::move(*parsed);
  }
  if (!args.contains("workspaceSession")) args["workspaceSession"] = ws.session();
  // Closing the one session would leave every later input without a workspace.
  if (name == "close_workspace" && args.contains("sessionId") && args["sessionId"] == ws.session()) return 0;

  const Reply answer = call(ws, name, std::move(args));
  // Every answer can be written out as the headless host sends it (strict UTF-8).
  if (answer) (void)answer->dump(-1, ' ', false, OJson::error_handler_t::strict);
  restore(ws);
  return 0;
}
