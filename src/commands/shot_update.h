// update_shot: saves the edit of one shot (texts, style, camera fields, act data, bound characters)
// in one transaction, carries an act title to every shot of the act, and in video projects refuses
// a character edit that takes the act (or batch of act-less shots) over its limits.
#pragma once

#include "app/command.h"

namespace drawlark {

Result<OJson> update_shot(CommandContext& ctx);

}  // namespace drawlark
