// Every download of the program against a service of our own on loopback that offers far more than
// the download may take (2 GiB, generated as it goes, never stored): announced in Content-Length,
// and running until the connection closes. Each download answers its own error, leaves no part
// file and no stored file behind, and ends the transfer once past its bound (announced: before the
// body).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/uuid_text.h"
#include "host/updater.h"
#include "models/replacement_draft.h"
#include "providers/cloud.h"
#include "providers/cloud_video.h"
#include "providers/image_generation.h"
#include "providers/mxapi_upload.h"
#include "services/replacement/replacement_download.h"
#include "services/replacement/replacement_segments.h"
#include "support/core_fixture.h"
#include "support/hostile_server.h"
#include "support/test_files.h"
#include "support/workspace_fixture.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HostileServer;

constexpr std::uint64_t kOffered = 2ull << 30;
// What the server may have written past a download's bound before the client hung up: the socket
// buffers of both ends and a piece in flight.
constexpr std::uint64_t kSlack = 64ull << 20;
constexpr std::string_view kToken = "bound-token";

// The first bytes of an MP4 file, so that a video download reads on past them.
const std::string kMp4Head(
    "\x00\x00\x00\x18"
    "ftypisom\x00\x00\x02\x00"
    "isomiso2",
    24);

std::string message_of(const auto& result) { return result ? std::string() : result.error().message; }

// Every file and folder under `root`, as paths relative to it.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    names.insert(fs::relative(it->path(), root).string());
  return names;
}

class DownloadBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    // A clip folder with its source, and a replacement project whose batch has one completed task.
    clip_dir = fx.workspace().video_replacement_dir / clip_id;
    fs::create_directories(clip_dir);
    models::ProjectDraft draft;
    draft.clip = {clip_id, "a.mp4", 48, 320, 240, {}};
    testing::write_file(clip_dir / "clip.json", models::write_imported_clip(draft.clip));
    testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=320x240:r=24", "-f", "lavfi", "-i", "sine=frequency=220",
                         "-frames:v", "48", "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                         (clip_dir / "source.mp4").string()});
    models::ReplacementSegment segment;
    segment.start = 0;
    segment.end = 48;
    segment.request = models::Submission{Uuid::random_v4(), 5, 100, std::nullopt};
    segment.task = models::ProjectTask{task, "completed", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    draft.batch = models::ReplacementBatch{batch_id, {segment}, false};
    // Made by the first caching: there from the start, so that only what a download leaves shows.
    fs::create_directories(clip_dir / ("batch-" + batch_id.str()));
    fx.exec("INSERT INTO projects (id, name, type, replacement_draft) VALUES ('" + project_id +
            "', 'p', 'replacement', '" + models::write_project_draft(draft) + "')");
  }

  // What the downloads may write to: the storage folder, the replacement folders, and the temporary
  // folder (the updater's).
  std::set<std::string> written() const {
    std::set<std::string> all;
    for (const fs::path& root : {fx.workspace().storage_dir, fx.workspace().video_replacement_dir, temp.path()})
      for (const std::string& name : tree(root)) all.insert(root.filename().string() + "/" + name);
    return all;
  }

  testing::WorkspaceFixture fx;
  testing::TempDir temp;
  std::string clip_id = Uuid::random_v4().str();
  fs::path clip_dir;
  Uuid task = Uuid::random_v4();
  Uuid batch_id = Uuid::random_v4();
  std::string project_id = Uuid::random_v4().str();
};

TEST_F(DownloadBounds, EachDownloadEndsPastItsBoundLeavingNothing) {
  struct Path {
    const char* name;
    std::uint64_t bound;
    std::string content_type;
    std::string leading;  // the body's first bytes, past the download's own checks of the format
    std::function<std::string(const std::string& base)> run;  // the error message; "" when it succeeded
    std::string error;
  };
  const std::vector<Path> paths = {
      {"a segment's video into the storage folder", kVideoDownloadLimit, "video/mp4", kMp4Head,
       [&](const std::string& base) {
         AuthSession auth;
         return message_of(download_task_video(base, auth, kToken, task.str(), fx.workspace().storage_dir,
                                               Uuid::random_v4().str() + ".mp4"));
       },
       "视频下载网络异常"},
      {"a replacement result", kVideoDownloadLimit, "video/mp4", kMp4Head,
       [&](const std::string& base) {
         return message_of(download_replacement_video(
             fx.workspace(), {clip_id, task.str(), false, std::string(kToken), std::nullopt}, base));
       },
       "视频下载网络异常"},
      {"a replacement batch segment", kVideoDownloadLimit, "video/mp4", kMp4Head,
       [&](const std::string& base) {
         return message_of(cache_replacement_segment(
             fx.workspace(), {project_id, batch_id.str(), 0, std::string(kToken), std::nullopt}, base));
       },
       "视频下载网络异常"},
      {"the updater's package", updater::kDefaultMaxPackageBytes, "application/zip", "PK\x03\x04",
       [&](const std::string& base) {
         updater::UpdaterConfig config;
         config.current_version = "1.0.0";
         const auto package = updater::download(config, base + "/package.zip");
         return package ? std::string() : package.error();
       },
       "the package is larger than " + std::to_string(updater::kDefaultMaxPackageBytes) + " bytes"},
      {"a generated image", kPictureAnswerLimit, "image/png", "\x89PNG\r\n\x1a\n",
       [&](const std::string& base) {
         ImageRequest request;
         request.prompt = "a cat";
         return message_of(generate_cloud_image(kToken, request, ImageGenerationSettings{base, 600s, {}}));
       },
       std::string(kImageOperation.network_message)},
      {"the answer to a person image's upload", kMxapiAnswerLimit, "application/json", "{\"code\":200,",
       [&](const std::string& base) { return message_of(upload_person_images(base, {"\xff\xd8\xff"})); },
       std::string(kMxapiUploadFailed)},
  };
  // The updater's package folder is made in the system's temporary folder: here, one of our own.
  const char* old_temp = std::getenv("TMPDIR");
  const std::string saved_temp = old_temp ? old_temp : "";
  ::setenv("TMPDIR", temp.path().c_str(), 1);
  for (const Path& path : paths) {
    for (const bool announce : {true, false}) {
      SCOPED_TRACE(std::string(path.name) + (announce ? ", announced" : ", until the connection closes"));
      const std::set<std::string> before = written();
      HostileServer server(HostileServer::huge(kOffered, announce, path.content_type, path.leading));
      EXPECT_EQ(path.run(server.base_url()), path.error);
      EXPECT_EQ(server.requests(), 1);
      // Announced past the bound: refused before the body. Else read up to the bound, no further.
      EXPECT_LE(server.bytes_sent(), (announce ? 0 : path.bound) + kSlack);
      EXPECT_EQ(written(), before);
    }
  }
  if (old_temp)
    ::setenv("TMPDIR", saved_temp.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace drawlark
