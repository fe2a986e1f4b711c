/*
 * Every call fails with ErrorCode::Error, whatever the context holds.
 */
#include "commands/unfinished.h"

namespace drawlark {

Result<OJson> unfinished(CommandContext&) { return fail("该功能尚未提供", ErrorCode::Error); }

}  // namespace drawlark
