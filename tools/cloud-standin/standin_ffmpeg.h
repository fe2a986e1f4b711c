// The stand-in's videos, made with /usr/bin/ffmpeg in a private temporary folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace drawlark::standin {

// Runs ffmpeg with the arguments `arguments(in, out)` answers, where `in` is the path of a file
// holding `input` (none is written when it is empty) and `out` the path ffmpeg is to write; answers
// the bytes written there, or empty when ffmpeg could not be started or failed. The folder is
// removed before this returns.
std::string make_with_ffmpeg(
    std::string_view input,
    const std::function<std::vector<std::string>(const std::string& in, const std::string& out)>& arguments);

}  // namespace drawlark::standin
