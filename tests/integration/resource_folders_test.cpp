// Where the resources shipped with the program are looked for when a resource folder is set, on the
// build's real model package and image module: the package in that folder alone, the image module
// there first and then beside the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "providers/model_runtime.h"
#include "providers/reference_images.h"
#include "support/core_fixture.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(ResourceFolders, ASetFolderIsTheModelPackagesOnlyPlaceAndTheImageModulesFirst) {
  TempDir empty;
  const std::optional<fs::path> set = empty.path();

  const auto missing = find_model_package(model_package_folders(set));
  ASSERT_FALSE(missing.has_value()) << "the package was found in " << missing->string();
  EXPECT_EQ(missing.error().message, kModelMissing);
  EXPECT_EQ(missing.error().code, ErrorCode::Error);
  const auto unset = find_model_package(model_package_folders(std::nullopt));
  EXPECT_TRUE(unset.has_value()) << "without a resource folder the build's own package is found";

  EXPECT_FALSE(probe_image_module({empty.path()}).has_value()) << "the empty folder holds no image module";
  const auto module = probe_image_module(resource_folders(set));
  EXPECT_TRUE(module.has_value()) << module.error().message;
}

}  // namespace
}  // namespace drawlark
