// People, frame pictures and result export of replacement projects, on real clip folders: pictures
// of every accepted format made by libvips, FFmpeg or by hand, a short clip made by FFmpeg, the
// commands through the dispatcher, and the headless host's raw answer over loopback HTTP.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <future>
#include <iterator>

#include <nlohmann/json.hpp>
#include <vips/vips8>

#include "base/uuid_text.h"
#include "providers/child_process.h"
#include "services/replacement/replacement_frames.h"
#include "services/replacement/replacement_people.h"
#include "services/runtime/file_dialogs.h"
#include "services/runtime/host_handle.h"
#include "support/fifo_waiters.h"
#include "support/program_process.h"
#include "support/standin_process.h"
#include "support/test_files.h"
#include "support/test_pictures.h"
#include "support/workspace_fixture.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using testing::CallResult;
using testing::read_file;
using testing::run_ffmpeg;
using testing::TempDir;
using testing::WorkspaceFixture;
using testing::write_file;

constexpr std::uint32_t kClipFrames = 72;  // 3 s at 24 frames a second
// The exact texts of the three picture refusals; the tests match them whole.
constexpr const char* kBadSides = "人物参考图的宽和高均需为 300–6000 像素";
constexpr const char* kBadRatio = "人物参考图的宽高比需大于 0.4 且小于 2.5";
constexpr const char* kBadFormat = "请提供有效的 JPEG、PNG、WebP、BMP、TIFF 或 GIF 图片";

// A picture of two colours (left half red, right half blue) in the format of `ext` (libvips' saver).
std::string vips_picture(int width, int height, const char* ext, int orientation = 0) {
  // The image library is started before the first VImage is made.
  ensure_image_library();
  vips::VImage left = vips::VImage::black(width / 2, height).new_from_image({220, 30, 30});
  // The right half takes the remainder, so an odd width such as 299 splits into 149 and 150 and
  // the picture keeps its full width.
  vips::VImage right = vips::VImage::black(width - width / 2, height).new_from_image({30, 30, 220});
  vips::VImage img = left.join(right, VIPS_DIRECTION_HORIZONTAL).cast(VIPS_FORMAT_UCHAR);
  // Casting to 8 bits and marking the three bands as sRGB makes the savers write the picture as
  // colour.
  img = img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  // The orientation is stored as metadata only; the pixels stay unturned, so the reader has to
  // apply it to get the right shape and colours.
  if (orientation) img.set("orientation", orientation);
  void* buffer = nullptr;
  std::size_t size = 0;
  // The suffix picks the saver. libvips allocates the buffer, which is released with g_free once
  // it has been copied.
  img.write_to_buffer(ext, &buffer, &size);
  std::string bytes(static_cast<const char*>(buffer), size);
  g_free(buffer);
  return bytes;
}

// Low byte first, as BMP stores its fields; put32 writes the low half first.
void put16(std::string& b, std::uint32_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& b, std::uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

// An uncompressed 24-bit BMP; without pixels, only the headers (a file that claims its size).
std::string bmp_picture(std::uint32_t width, std::uint32_t height, bool with_pixels = true) {
  // Each row is padded to a multiple of four bytes: a width of 299 needs 897 bytes and is stored
  // in 900.
  const std::uint32_t stride = (width * 3 + 3) / 4 * 4;
  std::string b = "BM";
  // The 14-byte file header comes first (total size, reserved, pixels at offset 54). The 40-byte
  // info header follows: width, a positive height for bottom-up rows, one plane, 24 bits per
  // pixel, no compression, and the size of the pixel data.
  put32(b, 54 + stride * height);
  put32(b, 0);
  put32(b, 54);
  put32(b, 40);
  put32(b, width);
  put32(b, height);
  put16(b, 1);
  put16(b, 24);
  put32(b, 0);
  put32(b, stride * height);
  put32(b, 2835);
  put32(b, 2835);
  put32(b, 0);
  put32(b, 0);
  // Without pixels the file ends after its 54 header bytes even though it claims a full size, so
  // any check of its size can only read the header.
  if (with_pixels) {
    std::string row(stride, '\0');
    for (std::uint32_t x = 0; x < width; ++x) {
      // Pixels are stored blue, green, red. Only blue and red are set, giving a red left half and
      // a blue right half, with green left at zero.
      row[x * 3] = static_cast<char>(x < width / 2 ? 30 : 220);      // B
      row[x * 3 + 2] = static_cast<char>(x < width / 2 ? 220 : 30);  // R
    }
    // Every row is the same, so the bottom-up order does not change the picture; only left and
    // right matter.
    for (std::uint32_t y = 0; y < height; ++y) b += row;
  }
  return b;
}

// One frame of an FFmpeg colour source; the .gif extension selects the GIF output.
std::string gif_picture(int width, int height) {
  TempDir dir;
  const fs::path out = dir.path() / "p.gif";
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=" + std::to_string(width) + "x" + std::to_string(height), "-frames:v",
              "1", out.string()});
  return read_file(out);
}

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// Checks the JPEG start marker, then decodes the picture to read its dimensions.
Size jpeg_size(const std::string& jpeg) {
  EXPECT_TRUE(jpeg.starts_with("\xff\xd8\xff"));
  ensure_image_library();
  vips::VImage img = vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "");
  return {img.width(), img.height()};
}

// The average of band `band` over the picture's top-left quarter.
double quarter_mean(const std::string& jpeg, int band) {
  ensure_image_library();
  vips::VImage img = vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "");
  // Band 0 is red and band 2 is blue; the top-left quarter lies inside the left half whatever the
  // width.
  return img.extract_area(0, 0, img.width() / 2, img.height() / 2).extract_band(band).avg();
}

// A host that answers the file picker and the folder picker from scripts.
class ScriptedHost final : public HostHandle, public FileDialogHost {
 public:
  std::optional<std::vector<fs::path>> picked;
  std::deque<FolderAnswer> folders;
  std::vector<OpenFileDialog> file_dialogs;

  void emit(std::string_view, const OJson&) override {}
  Result<void> open_url(const std::string&) override { return fail(AppError::internal("no opener")); }
  std::optional<std::vector<fs::path>> pick_files(const OpenFileDialog& dialog) override {
    file_dialogs.push_back(dialog);
    return picked;
  }
  // The file dialog ends without any answer (the page that showed it went away).
  bool ends_unanswered = false;
  FilesAnswer picked_or_cancelled(const OpenFileDialog& dialog) {
    auto files = pick_files(dialog);
    return files ? FilesAnswer::picked(std::move(*files)) : FilesAnswer::cancelled();
  }
  FilesAnswer open_files(const OpenFileDialog& dialog) override {
    if (!ends_unanswered) return picked_or_cancelled(dialog);
    file_dialogs.push_back(dialog);
    return FilesAnswer::undelivered();
  }
  std::optional<fs::path> save_file(const SaveFileDialog&) override { return std::nullopt; }
  std::optional<std::string> ask(const MessageDialog&) override { return std::nullopt; }
  FolderAnswer pick_folder(const FolderDialog&) override {
    // An empty queue answers as a cancel, so a folder dialog with nothing scripted is cancelled.
    if (folders.empty()) return FolderAnswer::cancelled();
    auto answer = folders.front();
    folders.pop_front();
    return answer;
  }
};

// ---- pictures ---------------------------------------------------------------------------------

TEST(PersonPicture, FormatsSizesAndRatios) {
  // A long side over 1536 is scaled to 1536, and the short side keeps the ratio, rounded up. 3000
  // × 1536 / 4000 = 1152, 2401 × 1536 / 6000 ≈ 614.7 becomes 615, and 1000 × 1536 / 1537 ≈ 999.3
  // still becomes 1000.
  struct Case {
    const char* why;
    std::string bytes;
    std::optional<Size> stored;  // none: refused with `message`
    std::string message;
  };
  // Sides of 300 and 6000 are allowed; 299 and 6001 are not. 1000 × 2500 is a ratio of exactly 0.4
  // and is refused, so the bounds are exclusive. The header-only BMPs are refused for their sides,
  // not their format, so sides are judged from the header before decoding. 800 × 600 passes that
  // check and then fails on its missing pixels.
  const std::vector<Case> cases = {
      {"the smallest square PNG is kept", vips_picture(300, 300, ".png"), Size{300, 300}, ""},
      {"a 4000 x 3000 JPEG is scaled to 1536 x 1152", vips_picture(4000, 3000, ".jpg"), Size{1536, 1152}, ""},
      {"6000 x 2401 WebP keeps 615 on the short side", vips_picture(6000, 2401, ".webp"), Size{1536, 615}, ""},
      {"1536 x 1000 TIFF is not scaled", vips_picture(1536, 1000, ".tif"), Size{1536, 1000}, ""},
      {"1537 x 1000 GIF becomes 1536 x 1000", gif_picture(1537, 1000), Size{1536, 1000}, ""},
      {"a tall BMP: the short side rounds up", bmp_picture(1000, 2499), Size{615, 1536}, ""},
      {"a small BMP is read through FFmpeg", bmp_picture(640, 480), Size{640, 480}, ""},
      {"a side below 300", vips_picture(299, 1000, ".png"), std::nullopt, kBadSides},
      {"a ratio of exactly 2.5", vips_picture(1000, 2500, ".png"), std::nullopt, kBadRatio},
      {"a side above 6000 from the header", vips_picture(6001, 3000, ".png"), std::nullopt, kBadSides},
      {"a BMP whose header claims 6001 pixels has no pixels to read", bmp_picture(6001, 3000, false), std::nullopt,
       kBadSides},
      {"a BMP below 300 from the header", bmp_picture(299, 1000, false), std::nullopt, kBadSides},
      {"a BMP cut short after its header", bmp_picture(800, 600, false), std::nullopt, kBadFormat},
      {"SVG is not read", R"(<svg xmlns="http://www.w3.org/2000/svg" width="400" height="400"/>)", std::nullopt,
       kBadFormat},
      {"a PNG cut short", vips_picture(400, 400, ".png").substr(0, 300), std::nullopt, kBadFormat},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Every case writes to the same name, so only the content can tell the formats apart.
    const fs::path path = dir.path() / "photo.jpg";  // the name says nothing: the bytes do
    write_file(path, c.bytes);
    auto jpeg = check_person_image(path);
    if (c.stored) {
      ASSERT_TRUE(jpeg) << jpeg.error().message;
      EXPECT_EQ(jpeg_size(*jpeg), *c.stored);
      // Every stored JPEG must fit within kPersonJpegLimit bytes.
      EXPECT_LE(jpeg->size(), kPersonJpegLimit);
    } else {
      ASSERT_FALSE(jpeg);
      EXPECT_EQ(jpeg.error().message, c.message);
      // Every refusal carries the InvalidImage code.
      EXPECT_EQ(jpeg.error().code, ErrorCode::InvalidImage);
    }
  }
}

TEST(PersonPicture, ColoursSurviveAndTheExifOrientationIsApplied) {
  TempDir dir;
  // Orientation 6: shown turned 90 degrees clockwise, so the left (red) half ends up on top.
  const fs::path turned = dir.path() / "turned.jpg";
  write_file(turned, vips_picture(4000, 3000, ".jpg", 6));
  auto jpeg = check_person_image(turned);
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  // Turned, the 4000 × 3000 picture is 3000 × 4000, and 1536 on the long side gives 1152 × 1536.
  EXPECT_EQ(jpeg_size(*jpeg), (Size{1152, 1536}));
  // The source's red is 220 and its blue 30; the margins allow for JPEG loss.
  EXPECT_GT(quarter_mean(*jpeg, 0), 180);  // top-left is red
  EXPECT_LT(quarter_mean(*jpeg, 2), 70);

  // The BMP's rows are stored bottom-up and BGR: the left half must still be red.
  const fs::path bmp = dir.path() / "p.bmp";
  // 800 × 600 is under the scaling size, so only the colours are in question here.
  write_file(bmp, bmp_picture(800, 600));
  auto from_bmp = check_person_image(bmp);
  ASSERT_TRUE(from_bmp) << from_bmp.error().message;
  EXPECT_GT(quarter_mean(*from_bmp, 0), 180);
  EXPECT_LT(quarter_mean(*from_bmp, 2), 70);
}

TEST(PersonPicture, ReadLimitAndUnreadableFiles) {
  TempDir dir;
  const fs::path at_limit = dir.path() / "a";
  write_file(at_limit, std::string(kPersonFileReadLimit, '\0'));
  // A file of exactly kPersonFileReadLimit bytes is refused by its size. One byte less passes that
  // step and then fails as no known format, so the limit is exclusive. A missing file gives the
  // unreadable-picture message.
  EXPECT_EQ(check_person_image(at_limit).error().message, "单张人物参考图必须小于 30 MB");
  const fs::path below = dir.path() / "b";
  write_file(below, std::string(kPersonFileReadLimit - 1, '\0'));
  EXPECT_EQ(check_person_image(below).error().message, kBadFormat);  // past the size step
  EXPECT_EQ(check_person_image(dir.path() / "missing.png").error().message, "无法读取图片，请重新选择");
}

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  // With no error_code this throws on a missing folder. The sort makes listings comparable
  // whatever the directory order.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PersonPicture, StoringIsAllOrNothing) {
  TempDir dir;
  const fs::path clip = dir.path() / "clip";
  fs::create_directories(clip);
  write_file(dir.path() / "a.png", vips_picture(400, 400, ".png"));
  write_file(dir.path() / "b.png", vips_picture(100, 400, ".png"));
  write_file(dir.path() / "c.png", vips_picture(500, 400, ".png"));
  std::vector<PersonSource> sources = {{dir.path() / "a.png", "甲", std::nullopt},
                                       {dir.path() / "b.png", "乙.png", std::nullopt},
                                       {dir.path() / "c.png", "丙", std::string("char-c")}};
  // b.png is 100 wide, below 300, so the whole call fails even though a.png comes first and is
  // valid.
  auto failed = store_person_images(clip, sources);
  ASSERT_FALSE(failed);
  // The message starts with the failing source's name and a full-width colon.
  EXPECT_EQ(failed.error().message, std::string("乙.png：") + kBadSides);
  EXPECT_EQ(failed.error().code, ErrorCode::InvalidImage);
  // Nothing is left in the folder, not even a.png's picture.
  EXPECT_TRUE(folder_names(clip).empty());

  sources.erase(sources.begin() + 1);
  // Without b.png both pictures are stored in source order, each with its own id, and the
  // character id is passed through.
  auto stored = store_person_images(clip, sources);
  ASSERT_TRUE(stored) << stored.error().message;
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].name, "甲");
  EXPECT_EQ((*stored)[1].character_id, std::optional<std::string>("char-c"));
  std::vector<std::string> expected;
  for (const auto& person : *stored) {
    const auto id = Uuid::parse(person.id);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->str(), person.id);
    // In the canonical 8-4-4-4-12 text the version digit sits at index 14.
    EXPECT_EQ(person.id[14], '4');  // version 4
    expected.push_back("person-" + person.id + ".jpg");
    // Widths of 400 and 500 are under 1536, so both pictures keep their size.
    EXPECT_EQ(jpeg_size(read_file(clip / expected.back())), (Size{person.name == "甲" ? 400 : 500, 400}));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folder_names(clip), expected);  // no temporary file left
}

// ---- a project with a clip folder ---------------------------------------------------------------

class ReplacementMedia : public ::testing::Test {
 protected:
  // Every test starts with a clip folder named clip_id that holds a 72-frame clip.json; source.mp4
  // exists only after make_source.
  ReplacementMedia() {
    fx.core().attach_host(&host);
    clip_dir = fx.workspace().video_replacement_dir / clip_id;
    fs::create_directories(clip_dir);
    write_file(clip_dir / "clip.json", clip_json(kClipFrames));
  }
  ~ReplacementMedia() override { fx.core().attach_host(nullptr); }

  // The record always has an empty list of cuts.
  std::string clip_json(std::uint32_t frames, const std::string& id) const {
    return R"({"id":")" + id + R"(","name":"a.mp4","frames":)" + std::to_string(frames) +
           R"(,"width":1280,"height":720,"cuts":[]})";
  }
  std::string clip_json(std::uint32_t frames) const { return clip_json(frames, clip_id); }

  // A clip folder of its own (a clip belongs to one stored document); the first is clip_id's.
  std::string next_clip() {
    if (!clip_taken) {
      clip_taken = true;
      last_clip_dir = clip_dir;
      return clip_id;
    }
    const std::string id = Uuid::random_v4().str();
    last_clip_dir = fx.workspace().video_replacement_dir / id;
    fs::create_directories(last_clip_dir);
    write_file(last_clip_dir / "clip.json", clip_json(kClipFrames, id));
    return id;
  }

  // The draft text is stored as given, so a test controls every field of the stored document.
  void insert_project(const std::string& id, const std::string& name, const std::string& draft) {
    auto db = fx.db();
    SQLite::Statement q(db, "INSERT INTO projects (id, name, type, replacement_draft) VALUES (?, ?, 'replacement', ?)");
    q.bind(1, id);
    q.bind(2, name);
    q.bind(3, draft);
    q.exec();
  }

  // A stored document on a clip folder of its own, with the given people, task and extra fields.
  std::string project(const std::string& name, const std::string& people = "[]", const std::string& task = "null",
                      const std::string& extra = "") {
    // The draft holds the clip's record, one shot ending at frame 72, the people and the task.
    // `extra` goes just before the closing brace, so it must start with a comma.
    const std::string id = Uuid::random_v4().str();
    const std::string clip = next_clip();
    insert_project(id, name,
                   R"({"clip":)" + clip_json(kClipFrames, clip) + R"(,"shots":[{"end":72,"marks":[]}],"people":)" +
                       people + R"(,"depthVersion":null,"duration":5,"submission":null,"task":)" + task + extra + "}");
    return id;
  }

  // Frame n of the source is a flat grey of luma (n * 37) mod 256 (every frame differs from its
  // neighbours), 1280 x 720, 24 frames a second, a key frame every 48 frames.
  void make_source() {
    // With lum=mod(N*37,256), frame 1 is 37, frame 6 is 222 and frame 7 is 259 − 256 = 3. With -g
    // 48, frames 0 and 48 are key frames, so frame 47 needs the most frames decoded before it.
    run_ffmpeg({"-f", "lavfi", "-i", "nullsrc=s=1280x720:r=24:d=3,geq=lum='mod(N*37,256)':cb=128:cr=128", "-c:v",
                "libx264", "-g", "48", "-pix_fmt", "yuv420p", (clip_dir / "source.mp4").string()});
  }

  // FFmpeg's own decode of frame n (every frame decoded from the start, no seek), scaled as the
  // grab scales it, as 8-bit grey.
  std::string reference_frame(std::uint32_t n) {
    // select=eq(n,N) passes only frame N, after decoding every frame before it. 'min(iw,960)':-2
    // keeps the ratio with an even height, so 1280 × 720 gives 960 × 540. The output is raw 8-bit
    // grey, one byte per pixel.
    return run_ffmpeg({"-i", (clip_dir / "source.mp4").string(), "-vf",
                       "select=eq(n\\," + std::to_string(n) + "),scale='min(iw,960)':-2", "-frames:v", "1", "-f",
                       "rawvideo", "-pix_fmt", "gray", "pipe:1"})
        .stdout_text;
  }

  // Members are destroyed in reverse order of declaration, so fx and its core go before the host.
  ScriptedHost host;  // outlives the core's tasks
  WorkspaceFixture fx;
  // clip_id gets its value at declaration, before the constructor body builds clip_dir from it.
  std::string clip_id = Uuid::random_v4().str();
  fs::path clip_dir;
  bool clip_taken = false;
  fs::path last_clip_dir;
};

double mean_abs_difference(const std::string& jpeg, const std::string& grey) {
  ensure_image_library();
  // The JPEG is turned into one grey band and compared byte by byte with the reference frame.
  vips::VImage img = vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "").colourspace(VIPS_INTERPRETATION_B_W);
  std::size_t size = 0;
  auto* pixels = static_cast<std::uint8_t*>(img.extract_band(0).cast(VIPS_FORMAT_UCHAR).write_to_memory(&size));
  // A size mismatch fails the expectation, and only the common part is compared. An empty picture
  // returns 1e9, so any "less than" check fails.
  EXPECT_EQ(size, grey.size());
  double total = 0;
  for (std::size_t i = 0; i < std::min(size, grey.size()); ++i)
    total += std::abs(static_cast<int>(pixels[i]) - static_cast<int>(static_cast<std::uint8_t>(grey[i])));
  g_free(pixels);
  return size ? total / static_cast<double>(size) : 1e9;
}

std::string binary_answer(const CallResult& r) {
  const OJson answer = testing::ok(r);
  EXPECT_TRUE(answer.is_binary()) << answer.dump();
  // An answer that is not binary fails the expectation and gives an empty string, which callers
  // check for.
  if (!answer.is_binary()) return {};
  const auto& bytes = answer.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

TEST(ReplacementFrameArguments, SeekToTheSecondThenSelectInIt) {
  struct Case {
    std::uint32_t frame;
    const char* seconds;
    const char* filter;
  };
  // The grab seeks to the whole second frame / 24 and then selects frame mod 24 within it: 47
  // gives second 1 and frame 23, and 50 gives second 2 and frame 2.
  for (const Case& c : std::vector<Case>{{0, "0", "select=eq(n\\,0),scale='min(iw,960)':-2"},
                                         {47, "1", "select=eq(n\\,23),scale='min(iw,960)':-2"},
                                         {50, "2", "select=eq(n\\,2),scale='min(iw,960)':-2"}}) {
    const auto args = frame_grab_arguments("/clip/source.mp4", c.frame);
    // Audio is dropped, and one MJPEG frame at quality 3 goes to standard output.
    const std::vector<std::string> expected = {
        "-loglevel",  "error",   "-threads", "4",         "-ss", c.seconds, "-i", "/clip/source.mp4",
        "-an",        "-vf",     c.filter,   "-frames:v", "1",   "-q:v",    "3",  "-f",
        "image2pipe", "-vcodec", "mjpeg",    "pipe:1"};
    EXPECT_EQ(args, expected) << c.frame;
  }
}

TEST_F(ReplacementMedia, FramesMatchFfmpegsOwnDecode) {
  make_source();
  // 0 and 48 are key frames, 23 and 47 lie after one, and 71 is the last frame.
  for (std::uint32_t frame : {0u, 23u, 47u, 48u, kClipFrames - 1}) {
    SCOPED_TRACE(frame);
    const std::string jpeg = binary_answer(fx.call("replacement_frame", {{"draftId", clip_id}, {"frame", frame}}));
    ASSERT_FALSE(jpeg.empty());
    EXPECT_EQ(jpeg_size(jpeg), (Size{960, 540}));
    // The grab must be within 4 grey levels on average of FFmpeg's own frame. A neighbour differs
    // by 37 levels mod 256, so a grab one frame off exceeds 20.
    EXPECT_LT(mean_abs_difference(jpeg, reference_frame(frame)), 4.0);
    // ... and not the frame next to it (37 grey levels apart).
    const std::uint32_t other = frame == 0 ? 1 : frame - 1;
    EXPECT_GT(mean_abs_difference(jpeg, reference_frame(other)), 20.0);
  }
  // The id may come in another form of the same UUID.
  std::string upper = clip_id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // An upper-case id still finds the folder, so the id is parsed as a UUID rather than matched as
  // text.
  EXPECT_FALSE(binary_answer(fx.call("replacement_frame", {{"draftId", upper}, {"frame", 1}})).empty());
}

TEST_F(ReplacementMedia, FrameRefusals) {
  struct Case {
    const char* why;
    std::function<void()> arrange;
    std::string draft_id;
    std::uint32_t frame;
    std::string message;
    ErrorCode code;
  };
  const std::string missing = Uuid::random_v4().str();
  // The cases share one fixture and run in order, so their arrange steps add up: the source is
  // made in the first case and removed in the fourth, and clip.json is rewritten only in the last.
  // Frame 72 equals the frame count, one past the last frame. A record without cuts is refused
  // even though its frames and sides are present.
  const std::vector<Case> cases = {
      {"past the last frame", [this] { make_source(); }, clip_id, kClipFrames, "请选择参考视频范围内的画面",
       ErrorCode::Error},
      {"not a UUID", [] {}, "../" + clip_id, 0, "视频换人任务不存在", ErrorCode::NotFound},
      {"no folder", [] {}, missing, 0, "本地参考视频已丢失，请重新选择", ErrorCode::NotFound},
      {"source.mp4 gone", [this] { fs::remove(clip_dir / "source.mp4"); }, clip_id, 0, "无法读取所选画面，请选择其它帧",
       ErrorCode::Error},
      {"clip.json without cuts",
       [this] { write_file(clip_dir / "clip.json", R"({"frames":72,"width":1,"height":1})"); }, clip_id, 0,
       "参考视频信息损坏，请重新选择", ErrorCode::Error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    c.arrange();
    const AppError e = testing::error_of(fx.call("replacement_frame", {{"draftId", c.draft_id}, {"frame", c.frame}}));
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.code, c.code);
  }
}

// ---- people through the command ------------------------------------------------------------------

TEST_F(ReplacementMedia, PeopleFromSavedCharacters) {
  // Two people whose pictures differ in shape, a product character, and a person with no picture,
  // for the refusals below.
  const std::string alice = fx.add_character("阿丽");
  fx.add_character_image(alice, fx.store(vips_picture(900, 600, ".png")), true, "2024-01-01T00:00:00Z");
  const std::string bob = fx.add_character("阿博");
  fx.add_character_image(bob, fx.store(vips_picture(600, 900, ".jpg"), "jpg"), true, "2024-01-01T00:00:00Z");
  const std::string product = fx.add_character("杯子", "a", "product");
  fx.add_character_image(product, fx.store(vips_picture(600, 600, ".png")), true, "2024-01-01T00:00:00Z");
  const std::string bare = fx.add_character("无图");

  const std::string id = project("p");
  const OJson people =
      testing::ok(fx.call("select_replacement_people", {{"projectId", id}, {"characterIds", {alice, bob}}}));
  ASSERT_EQ(people.size(), 2u);
  EXPECT_EQ(people[0]["name"], "阿丽");
  EXPECT_EQ(people[0]["characterId"], alice);
  EXPECT_EQ(people[1]["characterId"], bob);
  // A person's keys come in the order id, name, characterId.
  EXPECT_EQ(std::vector<std::string>({"id", "name", "characterId"}),
            (std::vector<std::string>{people[0].items().begin().key(), std::next(people[0].items().begin()).key(),
                                      std::next(people[0].items().begin(), 2).key()}));
  // Each character's picture is stored as person-<id>.jpg in the clip folder; 900 × 600 and 600 ×
  // 900 are not scaled.
  EXPECT_EQ(jpeg_size(read_file(clip_dir / ("person-" + people[0]["id"].get<std::string>() + ".jpg"))),
            (Size{900, 600}));
  EXPECT_EQ(jpeg_size(read_file(clip_dir / ("person-" + people[1]["id"].get<std::string>() + ".jpg"))),
            (Size{600, 900}));

  struct Case {
    const char* why;
    std::string project_id;
    nlohmann::json ids;
    std::string message;
    ErrorCode code;
  };
  const std::string missing = Uuid::random_v4().str();
  const std::string three = R"([{"id":null,"name":"a","characterId":null},{"id":null,"name":"b","characterId":null},)"
                            R"({"id":null,"name":"c","characterId":null}])";
  const std::string with_alice = R"([{"id":null,"name":"a","characterId":")" + alice +
                                 R"("},)"
                                 R"({"id":null,"name":"b","characterId":null}])";
  // Six ids are refused by their count before any lookup, so ids that name no character still give
  // the count message. With three people stored, 5 − 3 = 2 more may be added. A product character
  // is refused with InvalidCharacter even though it has a picture. Each project() call makes a new
  // document on a clip folder of its own.
  const std::vector<Case> cases = {
      {"six ids fail before any character is read",
       id,
       {missing, missing, missing, missing, missing, missing},
       "人物参考图最多 5 张",
       ErrorCode::InvalidImage},
      {"an unknown character", id, {missing}, "角色不存在", ErrorCode::NotFound},
      {"a product", id, {product}, "请选择已保存的人物角色", ErrorCode::InvalidCharacter},
      {"a person without pictures", id, {bare}, "该人物没有可用的参考图", ErrorCode::InvalidImage},
      {"the same character twice", id, {alice, alice}, "该角色已添加", ErrorCode::InvalidCharacter},
      {"a character already among the people",
       project("p", with_alice),
       {alice},
       "该角色已添加",
       ErrorCode::InvalidCharacter},
      {"three people and three new",
       project("p", three),
       {alice, bob, alice},
       "人物参考图最多 5 张，本次还可添加 2 张",
       ErrorCode::InvalidImage},
      {"a project of another id", missing, nlohmann::json::array(), "视频换人项目不存在", ErrorCode::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const AppError e =
        testing::error_of(fx.call("select_replacement_people", {{"projectId", c.project_id}, {"characterIds", c.ids}}));
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.code, c.code);
  }
}

TEST_F(ReplacementMedia, PeopleWaitForRunningWork) {
  const std::string alice = fx.add_character("阿丽");
  fx.add_character_image(alice, fx.store(vips_picture(400, 400, ".png")), true, "2024-01-01T00:00:00Z");
  const std::string task_id = Uuid::random_v4().str();
  const auto task = [&](const char* status) {
    return R"({"id":")" + task_id + R"(","status":")" + status + R"(","error":null})";
  };
  const std::string submission = R"(,"submission":{"id":")" + task_id + R"(","duration":5,"price":1})";
  struct Case {
    const char* why;
    std::string project_id;
    bool refused;
  };
  // Running and queued tasks, in the object form or the array form, and a batch that is not paused
  // block the command. Completed or failed tasks and a paused batch let it add one person.
  const std::vector<Case> cases = {
      {"a running task", project("p", "[]", task("running")), true},
      {"a task in the array form", project("p", "[]", R"([")" + task_id + R"(","queued",null,false,false,0])"), true},
      {"a completed task", project("p", "[]", task("completed")), false},
      {"a failed task", project("p", "[]", task("failed")), false},
      {"a running batch",
       project("p", "[]", "null", R"(,"batch":{"id":")" + task_id + R"(","segments":[],"paused":false})"), true},
      {"a paused batch",
       project("p", "[]", "null", R"(,"batch":{"id":")" + task_id + R"(","segments":[],"paused":true})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = fx.call("select_replacement_people", {{"projectId", c.project_id}, {"characterIds", {alice}}});
    if (c.refused) {
      EXPECT_EQ(testing::error_of(r).message, "请等待当前生成任务结束");
    } else {
      EXPECT_EQ(testing::ok(r).size(), 1u);
    }
  }
  // A submission: the document's submission key (the project helper writes null; put one in).
  const std::string id = Uuid::random_v4().str();
  const std::string clip = next_clip();
  // This document has no task and no batch, only a submission, and it is still refused.
  insert_project(id, "p",
                 R"({"clip":)" + clip_json(kClipFrames, clip) + R"(,"shots":[],"duration":5)" + submission + "}");
  EXPECT_EQ(
      testing::error_of(fx.call("select_replacement_people", {{"projectId", id}, {"characterIds", {alice}}})).message,
      "请等待当前生成任务结束");
}

TEST_F(ReplacementMedia, PeopleFromPickedFiles) {
  TempDir pictures;
  const fs::path png = pictures.path() / "甲.png";
  const fs::path bmp = pictures.path() / "乙.bmp";
  const fs::path bad = pictures.path() / "丙.webp";
  write_file(png, vips_picture(1000, 800, ".png"));
  write_file(bmp, bmp_picture(700, 500));
  write_file(bad, vips_picture(100, 100, ".webp"));

  // The legacy single person's picture is gone: the document counts as having no people, so five
  // more fit.
  const std::string legacy = project("p", R"([{"id":null,"name":"旧","characterId":null}])");
  // The same file may be picked several times; each pick becomes a person of its own.
  host.picked = std::vector<fs::path>{png, bmp, png, png, png};
  const OJson people = testing::ok(fx.call("select_replacement_people", {{"projectId", legacy}}));
  ASSERT_EQ(people.size(), 5u);
  // A picked person is named by the file name with its extension and has no character id.
  EXPECT_EQ(people[0]["name"], "甲.png");
  EXPECT_EQ(people[1]["name"], "乙.bmp");
  EXPECT_TRUE(people[1]["characterId"].is_null());
  ASSERT_EQ(host.file_dialogs.size(), 1u);
  EXPECT_EQ(host.file_dialogs[0].title, "选择新人物参考图");
  // The people picker allows several files and filters by eight extensions.
  EXPECT_TRUE(host.file_dialogs[0].multiple);
  ASSERT_EQ(host.file_dialogs[0].filters.size(), 1u);
  EXPECT_EQ(host.file_dialogs[0].filters[0].name, "人物参考图");
  EXPECT_EQ(host.file_dialogs[0].filters[0].extensions,
            (std::vector<std::string>{"jpg", "jpeg", "png", "webp", "bmp", "tiff", "tif", "gif"}));
  // The BMP is stored as a 700 × 500 JPEG.
  EXPECT_EQ(jpeg_size(read_file(clip_dir / ("person-" + people[1]["id"].get<std::string>() + ".jpg"))),
            (Size{700, 500}));

  // With that person's picture present, one person stays and five more are too many.
  write_file(clip_dir / "person.jpg", vips_picture(400, 400, ".jpg"));
  // The legacy person now counts as one, so 5 − 1 = 4 may be added, and the five paths still in
  // `picked` are refused.
  EXPECT_EQ(testing::error_of(fx.call("select_replacement_people", {{"projectId", legacy}})).message,
            "人物参考图最多 5 张，本次还可添加 4 张");

  // A new document on its own clip folder; its listing is compared before and after the call.
  const std::string other = project("p");
  const auto before = folder_names(last_clip_dir);
  host.picked = std::vector<fs::path>{png, bad};
  const AppError e = testing::error_of(fx.call("select_replacement_people", {{"projectId", other}}));
  // The 100 × 100 WebP fails the side check. The message names that file, and the valid PNG picked
  // before it is not stored either.
  EXPECT_EQ(e.message, std::string("丙.webp：") + kBadSides);
  EXPECT_EQ(folder_names(last_clip_dir), before);  // no new person file, no temporary file

  // A cancelled picker answers [] at once, even for a project that does not exist.
  host.picked = std::nullopt;
  // A cancel answers an empty array before the project is looked up.
  EXPECT_EQ(testing::ok(fx.call("select_replacement_people", {{"projectId", "nope"}})), OJson::array());

  // A picker that ends without any answer is no cancel: it fails, and adds no one.
  host.ends_unanswered = true;
  const auto unanswered_before = folder_names(last_clip_dir);
  // The same document as before, so its folder listing shows that nobody was added.
  const AppError unanswered = testing::error_of(fx.call("select_replacement_people", {{"projectId", other}}));
  EXPECT_EQ(unanswered.message, "无法打开文件选择器");
  EXPECT_EQ(unanswered.code, ErrorCode::Error);
  EXPECT_EQ(folder_names(last_clip_dir), unanswered_before);
}

// A picked path that is no regular file is refused before anything is read from it, as the import
// refuses one: a FIFO with no writer is not waited on, a device is not read.
TEST_F(ReplacementMedia, PickedPathsThatAreNoFilesAreRefusedAtOnce) {
  TempDir pictures;
  const fs::path fifo = pictures.path() / "管道.png";
  ASSERT_TRUE(testing::make_fifo(fifo));
  const fs::path zeros = pictures.path() / "零.png";
  // A link to a device, which must be refused without reading from it.
  fs::create_symlink("/dev/zero", zeros);
  const fs::path folder = pictures.path() / "目录.png";
  fs::create_directories(folder);
  const std::string id = project("p");
  struct Case {
    const char* why;
    fs::path picked;
  };
  const std::vector<Case> cases = {
      {"a FIFO", fifo},
      {"a link to a device", zeros},
      {"a folder", folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto before = folder_names(last_clip_dir);
    host.picked = std::vector<fs::path>{c.picked};
    // The call runs on a thread of its own, so the test can wait for it with a time limit.
    auto call = std::async(std::launch::async, [&] {
      return fx.call("select_replacement_people", {{"projectId", id}});
    });
    // Generous: the refusal needs no reading at all.
    EXPECT_TRUE(testing::answered_within(call, std::chrono::seconds(60), {fifo})) << "the call waited";
    const AppError e = testing::error_of(call.get());
    // The message names the picked file and uses the unreadable-picture text, with InvalidImage.
    EXPECT_EQ(e.message, c.picked.filename().string() + "：无法读取图片，请重新选择");
    EXPECT_EQ(e.code, ErrorCode::InvalidImage);
    EXPECT_EQ(folder_names(last_clip_dir), before);
  }
}

// ---- export ----------------------------------------------------------------------------------------

TEST_F(ReplacementMedia, ExportsTheResultOfTheDocumentsTask) {
  const std::string task_id = Uuid::random_v4().str();
  const std::string task = R"({"id":")" + task_id + R"(","status":"completed","error":null})";
  // The project's name, space included, becomes the start of the saved file's name.
  const std::string id = project("我的 项目", "[]", task);
  TempDir target;
  // Every export made through this helper queues one folder answer; a call made without it finds
  // the queue empty and is cancelled.
  const auto export_call = [&](const std::string& draft, const std::string& task_text) {
    host.folders.push_back(FolderAnswer::picked(target.path().string()));
    return fx.call("export_replacement_video", {{"projectId", id}, {"draftId", draft}, {"taskId", task_text}});
  };
  // The file is named after the project with a fixed suffix, in the chosen folder.
  const fs::path saved = target.path() / "我的 项目-成片.mp4";

  // Neither file yet; then the marker with a trailing line feed does not count.
  EXPECT_EQ(testing::error_of(export_call(clip_id, task_id)).message, "请先下载当前换人成片");
  write_file(clip_dir / "result.mp4", "downloaded");
  write_file(clip_dir / "result-task", task_id + "\n");
  // The marker is compared with the task id exactly, so the trailing line feed makes it not match.
  EXPECT_EQ(testing::error_of(export_call(clip_id, task_id)).message, "请先下载当前换人成片");

  // The exact marker: result.mp4 is saved (the task id may be given in upper case).
  write_file(clip_dir / "result-task", task_id);
  std::string upper = task_id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The answer is the saved path, and the file is a copy of result.mp4.
  EXPECT_EQ(testing::ok(export_call(clip_id, upper)), saved.string());
  EXPECT_EQ(read_file(saved), "downloaded");
  // Removed so that the next export writes a new file.
  fs::remove(saved);

  // An assembled result of that id wins over the downloaded one.
  write_file(clip_dir / ("result-" + task_id + ".mp4"), "assembled");
  EXPECT_EQ(testing::ok(export_call(clip_id, task_id)), saved.string());
  EXPECT_EQ(read_file(saved), "assembled");

  // Cancelled save-as: null.
  EXPECT_TRUE(
      testing::ok(fx.call("export_replacement_video", {{"projectId", id}, {"draftId", clip_id}, {"taskId", task_id}}))
          .is_null());

  struct Case {
    const char* why;
    std::string project_id;
    std::string draft_id;
    std::string task_id;
    std::string message;
    ErrorCode code;
  };
  // A result file of another task sits in the folder; it must still not be exported for this
  // document.
  const std::string other_task = Uuid::random_v4().str();
  write_file(clip_dir / ("result-" + other_task + ".mp4"), "other");
  // The draft id must match the document's clip id as text: braces make it another form and it is
  // refused, although the frame command accepts upper case. A task id that is no UUID gives the
  // task-not-found refusal, and an unknown project the project-not-found one.
  const std::vector<Case> cases = {
      {"a task the document does not name, though its file exists", id, clip_id, other_task, "当前项目没有这段换人成片",
       ErrorCode::NotFound},
      {"a project without a task", project("p"), clip_id, task_id, "当前项目没有这段换人成片", ErrorCode::NotFound},
      {"another clip", id, Uuid::random_v4().str(), task_id, "当前项目没有这段换人成片", ErrorCode::NotFound},
      {"the clip id in another form is not the document's", id, "{" + clip_id + "}", task_id,
       "当前项目没有这段换人成片", ErrorCode::NotFound},
      {"a task id that is no UUID", id, clip_id, "../result", "视频换人任务不存在", ErrorCode::NotFound},
      {"no such project", Uuid::random_v4().str(), clip_id, task_id, "视频换人项目不存在", ErrorCode::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const AppError e = testing::error_of(fx.call(
        "export_replacement_video", {{"projectId", c.project_id}, {"draftId", c.draft_id}, {"taskId", c.task_id}}));
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.code, c.code);
  }
}

// ---- the headless host -------------------------------------------------------------------------

TEST(ReplacementFrameOverHttp, TheHeadlessHostAnswersTheJpegAsItIs) {
  // The cloud process and the program run as separate processes. The program's cloud address
  // points at the cloud process, which issues tokens for its default user.
  testing::StandinProcess cloud;
  testing::ProgramOptions options;
  options.env["NEXT_PUBLIC_CLOUD_API_BASE"] = cloud.base_url();
  testing::ProgramProcess program(options);
  const auto tokens = cloud.issue_tokens(testing::StandinProcess::kDefaultUserId);
  auto client = program.client();
  // Sixty seconds allows for the frame grab, which runs FFmpeg.
  client.set_read_timeout(60, 0);
  const nlohmann::json open = {{"token", tokens.access_token},
                               {"expectedUserId", testing::StandinProcess::kDefaultUserId}};
  // Opening the workspace over HTTP gives the session id that the later call needs.
  auto opened = client.Post("/invoke/open_workspace", open.dump(), "application/json");
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->status, 200) << opened->body;
  const std::string session = nlohmann::json::parse(opened->body)["session_id"];

  const std::string clip_id = Uuid::random_v4().str();
  // The clip folder is made directly in the program's data folder under the default user's
  // account.
  const fs::path clip_dir =
      program.data_dir() / "accounts" / testing::StandinProcess::kDefaultUserId / "video-replacement" / clip_id;
  fs::create_directories(clip_dir);
  // A 24-frame, 640 × 360 record, matching the one-second, 24-frames-a-second source made below.
  write_file(clip_dir / "clip.json", R"({"frames":24,"width":640,"height":360,"cuts":[]})");
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=640x360:r=24:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p",
              (clip_dir / "source.mp4").string()});

  const nlohmann::json args = {{"workspaceSession", session}, {"draftId", clip_id}, {"frame", 5}};
  auto res = client.Post("/invoke/replacement_frame", args.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // A binary answer is sent with the octet-stream type, and its body is the JPEG itself.
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(jpeg_size(res->body), (Size{640, 360}));  // 640 wide stays 640

  // A refusal is still the JSON error.
  const nlohmann::json past = {{"workspaceSession", session}, {"draftId", clip_id}, {"frame", 24}};
  auto refused = client.Post("/invoke/replacement_frame", past.dump(), "application/json");
  ASSERT_TRUE(refused);
  // Frame 24 is one past the last frame; the refusal comes back as status 422.
  EXPECT_EQ(refused->status, 422);
  EXPECT_NE(refused->body.find("请选择参考视频范围内的画面"), std::string::npos) << refused->body;
}

}  // namespace
}  // namespace drawlark
