// The preview of a custom style, drawn in the background: one square picture from the style's
// prompt, stored in the workspace's storage folder, and the outcome written into the style's row
// (the success status with the new preview, or failed with the message). The page learns the
// outcome by listing the styles again.
//
// At most kStylePreviewPermits previews are drawn at once by one core, whatever workspace started
// them; the others wait in the core's line of style previews holding no thread and no connection. A run
// owns its pool handle, its storage folder and its token, so it finishes after its session is
// closed; it gives its permit back on every way out.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "providers/image_generation.h"

namespace drawlark {

class DbPool;
class PermitLine;
class TaskPool;
struct JobRuntime;

inline constexpr std::size_t kStylePreviewPermits = 10;

// Where preview runs are started and how they reach the image service.
struct StylePreviewStarter {
  TaskPool& tasks;
  PermitLine& line;  // with kStylePreviewPermits permits
  ImageGenerationSettings image_settings;
};
// The core's task pool and line of style previews, and the image settings of the program's settings.
StylePreviewStarter style_preview_starter(const JobRuntime& runtime);

// One preview run, as the starting command hands it over.
struct StylePreviewRun {
  std::shared_ptr<DbPool> pool;
  std::filesystem::path storage_dir;
  std::string style_id;
  std::string prompt;          // sent as it is, nothing added
  std::string success_status;  // "pending" or "active"
  std::optional<std::string> token;
  ImageGenerationSettings image_settings;
};

// The run itself, on the calling thread: a style deleted before it starts ends it at once (nothing
// drawn); else one picture ("1:1", kind shot), stored through the pending-file record and pointed
// at by the row in one transaction. A style deleted meanwhile keeps no file. A failed generation,
// or a picture that cannot be stored ("保存预览图失败: {}"), turns the row failed while it is still
// generating; a failure of that write is logged. Never throws.
void generate_style_preview(const StylePreviewRun& run);

// Puts the run in the starter's line; never waits.
void start_style_preview(const StylePreviewStarter& starter, StylePreviewRun run);

}  // namespace drawlark
