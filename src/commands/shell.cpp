/*
 * Commands whose rows are marked at_once: a ping that answers pong, opening an external web link
 * through the host, and closing a workspace session by id. Failures come back through fail(), with
 * messages in Chinese for the page.
 */
#include "commands/shell.h"

#include <fmt/format.h>

#include "base/url.h"
#include "services/runtime/host_handle.h"

namespace drawlark {

namespace {

Result<OJson> ping(CommandContext&) { return OJson("pong"); }

Result<OJson> open_external(CommandContext& ctx) {
  auto parsed = parse_absolute_url(ctx.text("url"));
  // Text that does not parse as an absolute URL is refused before its scheme is looked at.
  if (!parsed) return fail("外部链接格式无效", ErrorCode::Error);
  // Only http and https pass. A mailto: or file: URL parses, but it is refused here.
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return fail("仅支持 HTTP 或 HTTPS 外部链接", ErrorCode::Error);
  // The opener gets the URL as the parser wrote it back, never the raw text.
  auto opened = ctx.host().open_url(parsed->serialized);
  // An opener failure is wrapped as an internal error carrying the opener's message.
  if (!opened) return fail(AppError::internal(fmt::format("打开链接失败: {}", opened.error().message)));
  return OJson(nullptr);
}

Result<OJson> close_workspace(CommandContext& ctx) {
  // The session is removed from the application state by the id the page sends.
  TRY(ctx.state().remove_session(ctx.text("sessionId")));
  return OJson(nullptr);
}

}  // namespace

CommandTable shell_commands() {
  // None of these rows has arg_guard(). close_workspace takes the state through arg_state(), and
  // open_external takes the host through arg_handle().
  static const std::vector<CommandSpec> rows = {
      {.name = "close_workspace",
       .args = {arg_state(), arg(ArgKind::Text, "sessionId")},
       .at_once = true,
       .body = close_workspace},
      {.name = "open_external",
       .args = {arg_handle(), arg(ArgKind::Text, "url")},
       .at_once = true,
       .body = open_external},
      {.name = "ping", .args = {}, .at_once = true, .body = ping},
  };
  return rows;
}

}  // namespace drawlark
