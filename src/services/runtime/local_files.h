// Files that the desktop's pickers hand over, as paths on this computer. A picker answers a local
// path or a URL; only an absolute path, or a file URL naming this machine, denotes a local file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"

namespace drawlark {

// An absolute path is taken as it is. A file URL is taken when its host is empty or localhost: its
// path percent-decoded (it is absolute by then). Anything else, and any path holding a NUL, is
// AppError("请选择本机文件", "error"). Looks at no file.
Result<std::filesystem::path> resolve_local_file_path(std::string_view picked);

struct LocalFileEntry {
  std::filesystem::path path;
  std::string name;  // the path's last component as UTF-8 text; empty when it has none
};

// Every picked file resolved, in the picked order; the first refusal is the answer.
Result<std::vector<LocalFileEntry>> resolve_local_files(const std::vector<std::string>& picked);

// A path as UTF-8 text for the page: bytes that are no UTF-8 become U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);

}  // namespace drawlark
