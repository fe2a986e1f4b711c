// The shot commands: the storyboard list, adding and deleting shots, and the images of a shot
// (uploading one of the user's own, selecting one, listing them).
#pragma once

#include "app/command.h"

namespace drawlark {

Result<OJson> list_shots(CommandContext& ctx);
Result<OJson> add_shot(CommandContext& ctx);
Result<OJson> delete_shot(CommandContext& ctx);
Result<OJson> upload_shot_image(CommandContext& ctx);
Result<OJson> select_shot_image(CommandContext& ctx);
Result<OJson> list_shot_images(CommandContext& ctx);

}  // namespace drawlark
