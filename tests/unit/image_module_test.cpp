// Loading the image module: each folder that has no usable module is passed over with its reason,
// and the first usable one is taken.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "providers/image_module.h"
#include "providers/reference_images.h"
#include "support/core_fixture.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;

// The build's own module lives in the folder above the test program.
fs::path build_folder() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

TEST(ImageModule, FoldersWithoutAUsableModuleArePassedOverWithTheirReason) {
  testing::TempDir temp;
  const fs::path empty = temp.path() / "empty";
  const fs::path not_a_library = temp.path() / "text";
  const fs::path other_library = temp.path() / "other";
  for (const fs::path& folder : {empty, not_a_library, other_library}) fs::create_directories(folder);
  std::ofstream(not_a_library / kImageModuleFile) << "not a shared object";
  fs::copy_file("/lib/x86_64-linux-gnu/libz.so.1", other_library / kImageModuleFile);

  const Result<void> none = probe_image_module({empty, not_a_library, other_library});
  ASSERT_FALSE(none.has_value());
  const std::string& text = none.error().message;
  EXPECT_EQ(none.error().code, ErrorCode::Error);
  EXPECT_TRUE(text.starts_with("无法加载图片处理模块 " + std::string(kImageModuleFile) + ": ")) << text;
  EXPECT_NE(text.find((empty / kImageModuleFile).string() + " (not found)"), std::string::npos) << text;
  EXPECT_NE(text.find((not_a_library / kImageModuleFile).string() + " ("), std::string::npos) << text;
  EXPECT_NE(text.find((other_library / kImageModuleFile).string() + " (no entry)"), std::string::npos) << text;

  EXPECT_TRUE(probe_image_module({empty, not_a_library, build_folder()}).has_value());
  EXPECT_FALSE(probe_image_module({}).has_value());
}

}  // namespace
}  // namespace drawlark
