// The two chat messages of a storyboard split: the system prompt that tells the model how to cut the
// story and which JSON shape to answer in (the shapes the answer readers try first), and the user
// message that carries the story. The prompt texts are the contract with the model: keep them byte
// for byte.
#pragma once

#include <string>
#include <string_view>

namespace drawlark {

// System prompt of a project whose type is exactly "video": a shot script of acts with at most five
// shots each. 36 lines, each ending with a line feed.
extern const std::string_view kShotScriptPrompt;
// System prompt of every other project type: the story cut, unchanged, into acts of one comic page
// each. 20 lines, each ending with a line feed.
extern const std::string_view kComicActPrompt;

// kShotScriptPrompt when project_type is exactly "video", otherwise kComicActPrompt.
std::string_view split_system_prompt(std::string_view project_type);
// "故事文本：\n" followed by the script unchanged (not trimmed).
std::string split_user_message(std::string_view script);

}  // namespace drawlark
