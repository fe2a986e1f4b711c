// The replacement hooks of the cloud stand-in that the page's browser tests script, driven as a real
// child process over loopback: a submission received and then cut off, tasks that fail with an
// error text (the next submissions, those of one duration, or one already received), the refusal of malformed scripts,
// and the result itself, compared with the grey reference it was made from through real FFmpeg.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid_text.h"
#include "support/standin_process.h"
#include "support/test_files.h"

namespace drawlark {
namespace {

using nlohmann::json;
using testing::SharedStandinTest;
using testing::StandinProcess;

constexpr int kWidth = 320;
constexpr int kHeight = 180;

// One decoded RGB picture of kWidth x kHeight.
struct Picture {
  std::string rgb;

  // The mean over the area [x0, x1) x [y0, y1) (in percent of the picture) of `value(r, g, b)`.
  template <typename F>
  double mean(int x0, int x1, int y0, int y1, F value) const {
    double sum = 0;
    int count = 0;
    for (int y = y0 * kHeight / 100; y < y1 * kHeight / 100; ++y)
      for (int x = x0 * kWidth / 100; x < x1 * kWidth / 100; ++x) {
        const auto at = static_cast<std::size_t>((y * kWidth + x) * 3);
        sum += value(static_cast<unsigned char>(rgb[at]), static_cast<unsigned char>(rgb[at + 1]),
                     static_cast<unsigned char>(rgb[at + 2]));
        ++count;
      }
    return sum / count;
  }
  // How far from grey the area is: the mean spread of its pixels' channels.
  double colour(int x0, int x1, int y0, int y1) const {
    return mean(x0, x1, y0, y1, [](int r, int g, int b) { return std::max({r, g, b}) - std::min({r, g, b}); });
  }
  double luma(std::size_t pixel) const {
    return 0.299 * static_cast<unsigned char>(rgb[pixel * 3]) + 0.587 * static_cast<unsigned char>(rgb[pixel * 3 + 1]) +
           0.114 * static_cast<unsigned char>(rgb[pixel * 3 + 2]);
  }
};

// The mean difference per channel of two pictures over the area, in percent as above.
double difference(const Picture& a, const Picture& b, int x0, int x1, int y0, int y1) {
  double sum = 0;
  int count = 0;
  for (int y = y0 * kHeight / 100; y < y1 * kHeight / 100; ++y)
    for (int x = x0 * kWidth / 100; x < x1 * kWidth / 100; ++x)
      for (int c = 0; c < 3; ++c) {
        const auto at = static_cast<std::size_t>((y * kWidth + x) * 3 + c);
        sum += std::abs(static_cast<unsigned char>(a.rgb[at]) - static_cast<unsigned char>(b.rgb[at]));
        ++count;
      }
  return sum / count;
}

// The correlation of the two pictures' brightness over the area, in percent as above: near 1 when
// one shows the other's picture through a tint.
double brightness_correlation(const Picture& a, const Picture& b, int x0, int x1, int y0, int y1) {
  std::vector<std::size_t> pixels;
  for (int y = y0 * kHeight / 100; y < y1 * kHeight / 100; ++y)
    for (int x = x0 * kWidth / 100; x < x1 * kWidth / 100; ++x)
      pixels.push_back(static_cast<std::size_t>(y * kWidth + x));
  double ma = 0, mb = 0;
  for (std::size_t i : pixels) {
    ma += a.luma(i);
    mb += b.luma(i);
  }
  ma /= static_cast<double>(pixels.size());
  mb /= static_cast<double>(pixels.size());
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i : pixels) {
    ab += (a.luma(i) - ma) * (b.luma(i) - mb);
    aa += (a.luma(i) - ma) * (a.luma(i) - ma);
    bb += (b.luma(i) - mb) * (b.luma(i) - mb);
  }
  return ab / std::sqrt(aa * bb);
}

// The frame `n` of the video at `path`, decoded by FFmpeg.
Picture frame_of(const std::filesystem::path& path, int n) {
  const auto run = testing::run_ffmpeg({"-i", path.string(), "-vf", "select=eq(n\\," + std::to_string(n) + ")",
                                        "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
  return {run.stdout_text};
}

class StandinReplacementTest : public SharedStandinTest {
 protected:
  void SetUp() override {
    SharedStandinTest::SetUp();
    token_ = cloud_->issue_tokens(StandinProcess::kDefaultUserId).access_token;
    cloud_->control("POST", "/__control/replacement", {{"complete_after_ms", 0}});
  }

  httplib::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }

  // A submission of `video` for 5 s with these role cues; answers the task id.
  std::string submit_video(const std::string& video, const std::optional<json>& role_cues) {
    httplib::MultipartFormDataItems items = {
        {"video", video, "reference.mp4", "video/mp4"},
        {"image_url", "http://127.0.0.1/tmp/uploads/a.jpeg", "", ""},
        {"image_url", "http://127.0.0.1/tmp/uploads/b.jpeg", "", ""},
    };
    if (role_cues) items.push_back({"role_cues", role_cues->dump(), "", ""});
    const auto res = cloud_->client().Post(
        "/api/v1/videos/replacement?client_request_id=" + Uuid::random_v4().str() + "&duration=5&expected_price=50",
        auth(), items);
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 201) << res->body;
    return json::parse(res->body)["id"];
  }

  // A submission of `seconds` at `price` (5 s at 50 by the default table) under `request_id`.
  httplib::Result submit(const std::string& request_id, int seconds = 5, int price = 50) {
    const httplib::MultipartFormDataItems items = {
        {"video", "not really a video", "reference.mp4", "video/mp4"},
        {"image_url", "http://127.0.0.1/tmp/uploads/a.jpeg", "", ""},
    };
    return cloud_->client().Post("/api/v1/videos/replacement?client_request_id=" + request_id + "&duration=" +
                                     std::to_string(seconds) + "&expected_price=" + std::to_string(price),
                                 auth(), items);
  }
  json get(const std::string& path) {
    auto res = cloud_->client().Get("/api/v1" + path, auth());
    EXPECT_TRUE(res) << path;
    if (!res) return json();
    return {{"status", res->status}, {"body", json::parse(res->body, nullptr, false)}};
  }
  httplib::Result configure(const json& body) {
    return cloud_->client().Post("/__control/replacement", body.dump(), "application/json");
  }
  json submissions() { return cloud_->control("GET", "/__control/replacement")["submissions"]; }

  std::string token_;
};

TEST_F(StandinReplacementTest, ACutOffSubmissionIsRecordedAndFoundAgainWithoutASecondTask) {
  ASSERT_EQ(configure({{"cut_off", 1}})->status, 200);
  const std::string request = Uuid::random_v4().str();
  const auto cut = submit(request);
  EXPECT_TRUE(!cut || cut->status < 200 || cut->status >= 300) << "the answer should never arrive";

  const json listed = submissions();
  ASSERT_EQ(listed.size(), 1u);
  const std::string task = listed[0]["task_id"];
  const json found = get("/videos/replacement/request/" + request);
  EXPECT_EQ(found["status"], 200);
  EXPECT_EQ(found["body"]["id"], task);
  EXPECT_EQ(found["body"]["status"], "completed");

  const auto again = submit(request);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << "the same request id answers the task it made";
  EXPECT_EQ(json::parse(again->body)["id"], task);
  EXPECT_EQ(submissions().size(), 1u);

  const auto next = submit(Uuid::random_v4().str());
  ASSERT_TRUE(next) << "one cut-off only";
  EXPECT_EQ(next->status, 201);
}

TEST_F(StandinReplacementTest, TheDefaultPricesChargeSecondsOutsideTheTableByTheSecond) {
  const json prices = get("/videos/replacement/prices")["body"];
  ASSERT_EQ(prices["per_second"], 10);
  const auto off_table = submit(Uuid::random_v4().str(), 13, 130);
  ASSERT_TRUE(off_table);
  EXPECT_EQ(off_table->status, 201) << off_table->body;
  const auto wrong = submit(Uuid::random_v4().str(), 13, 120);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 409);
}

TEST_F(StandinReplacementTest, ScriptedFailuresEndTheNextTasksFailedWithTheirError) {
  ASSERT_EQ(configure({{"fail", {{"error", "人物无法识别"}, {"times", 2}}}})->status, 200);
  std::vector<std::string> tasks;
  std::vector<std::string> requests;
  for (int i = 0; i < 3; ++i) {
    requests.push_back(Uuid::random_v4().str());
    const auto res = submit(requests.back());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201) << res->body;
    tasks.push_back(json::parse(res->body)["id"]);
  }
  for (int i = 0; i < 3; ++i) {
    const bool failed = i < 2;
    const json poll = get("/videos/task/" + tasks[i]);
    EXPECT_EQ(poll["status"], 200);
    EXPECT_EQ(poll["body"]["status"], failed ? "failed" : "completed") << i;
    EXPECT_EQ(poll["body"]["error"], failed ? json("人物无法识别") : json(nullptr)) << i;
    const json lookup = get("/videos/replacement/request/" + requests[i]);
    EXPECT_EQ(lookup["body"]["status"], poll["body"]["status"]) << i;
    EXPECT_EQ(lookup["body"]["error"], poll["body"]["error"]) << i;
    if (failed) {
      const json file = get("/videos/task/" + tasks[i] + "/file");
      EXPECT_EQ(file["status"], 409);
      EXPECT_EQ(file["body"]["code"], "task_failed");
    }
  }
  const json listed = submissions();
  EXPECT_EQ(listed[0]["status"], "failed");
  EXPECT_EQ(listed[0]["error"], "人物无法识别");
  EXPECT_EQ(listed[2]["error"], nullptr);
}

// A failure scripted for one duration waits for a submission of that duration: the other windows
// of a batch, sent before or after it, complete.
TEST_F(StandinReplacementTest, AFailureScriptedForADurationEndsOnlyTheNextTaskOfThatDuration) {
  ASSERT_EQ(configure({{"fail", {{"error", "人物遮挡过多"}, {"duration", 5}}}})->status, 200);
  struct Case {
    int seconds;
    int price;
    const char* status;
  };
  // 13 s first, then the 5 s one that fails, then 5 s again: the script was used once.
  const Case cases[] = {{13, 130, "completed"}, {5, 50, "failed"}, {13, 130, "completed"}, {5, 50, "completed"}};
  for (const Case& c : cases) {
    const auto res = submit(Uuid::random_v4().str(), c.seconds, c.price);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201) << res->body;
    const json poll = get("/videos/task/" + std::string(json::parse(res->body)["id"]))["body"];
    EXPECT_EQ(poll["status"], c.status) << c.seconds << " s";
    EXPECT_EQ(poll["error"], std::string(c.status) == "failed" ? json("人物遮挡过多") : json(nullptr)) << c.seconds;
  }
}

TEST_F(StandinReplacementTest, AReceivedTaskCanBeMadeToFail) {
  ASSERT_EQ(configure({{"complete_after_ms", 60000}})->status, 200);
  const auto res = submit(Uuid::random_v4().str());
  ASSERT_TRUE(res);
  const std::string task = json::parse(res->body)["id"];
  EXPECT_EQ(get("/videos/task/" + task)["body"]["status"], "queued");

  ASSERT_EQ(configure({{"fail", {{"error", "生成超时"}, {"task_id", task}}}})->status, 200);
  EXPECT_EQ(get("/videos/task/" + task)["body"]["status"], "queued") << "a task fails when it would have finished";
  ASSERT_EQ(configure({{"complete_after_ms", 0}})->status, 200);
  const json poll = get("/videos/task/" + task)["body"];
  EXPECT_EQ(poll["status"], "failed");
  EXPECT_EQ(poll["error"], "生成超时");

  EXPECT_EQ(configure({{"fail", {{"error", "x"}, {"task_id", Uuid::random_v4().str()}}}})->status, 404);
}

// The result is the received grey reference with the people the role cues place replaced by a
// coloured box for the frames of their window, or tinted as a whole when there are no cues: never
// the grey reference itself, always recognisably its picture, and as long as the seconds asked.
TEST_F(StandinReplacementTest, TheResultIsTheReceivedClipWithTheMarkedPeopleChanged) {
  const auto dir = std::filesystem::temp_directory_path() / ("standin-replacement-" + Uuid::random_v4().str());
  std::filesystem::create_directories(dir);
  // A grey reference of 4 s at 30 frames a second, as the program cuts them (shorter than asked).
  const auto reference = dir / "reference.mp4";
  testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=30:duration=4", "-vf", "hue=s=0", "-c:v",
                       "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", reference.string()});
  // Frame 60 at 24 frames a second is frame 75 at 30.
  const Picture grey = frame_of(reference, 75);
  ASSERT_EQ(grey.rgb.size(), std::size_t{kWidth} * kHeight * 3);
  ASSERT_LT(grey.colour(0, 100, 0, 100), 4.0) << "the reference is grey";

  struct Area {
    int x0, x1, y0, y1;
  };
  struct Case {
    const char* name;
    std::optional<json> role_cues;
    std::vector<Area> changed;    // coloured over the grey
    std::vector<Area> unchanged;  // the reference's picture
  };
  // Person 1 stands left of centre through the whole clip; person 2 right of centre, only for the
  // first 30 frames.
  const json two_people = json::array({
      {{"start", 0}, {"end", 120}, {"targets", json::array({{{"image", 1}, {"frame", 10}, {"x", 25}, {"y", 50}}})}},
      {{"start", 0}, {"end", 30}, {"targets", json::array({{{"image", 2}, {"frame", 5}, {"x", 75}, {"y", 50}}})}},
  });
  const Case cases[] = {
      {"two people, one of them gone by frame 60", two_people, {{15, 35, 30, 70}}, {{55, 95, 5, 95}, {0, 100, 0, 15}}},
      {"no role cues", std::nullopt, {{0, 100, 0, 100}}, {}},
      {"role cues that name no place",
       json::array({{{"start", 0}, {"end", 120}, {"targets", json::array()}}}),
       {{0, 100, 0, 100}},
       {}},
  };
  const std::string video = testing::read_file(reference);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = submit_video(video, c.role_cues);
    ASSERT_EQ(get("/videos/task/" + task)["body"]["status"], "completed");
    const auto res = cloud_->client().Get("/api/v1/videos/task/" + task + "/file", auth());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    ASSERT_NE(res->body, video);
    const auto result = dir / "result.mp4";
    testing::write_file(result, res->body);

    ChildOptions probe;
    probe.argv = {"/usr/bin/ffprobe",
                  "-v",
                  "error",
                  "-count_frames",
                  "-select_streams",
                  "v:0",
                  "-show_entries",
                  "stream=width,height,nb_read_frames,avg_frame_rate",
                  "-of",
                  "json",
                  result.string()};
    const auto probed = run_child(probe);
    ASSERT_TRUE(probed);
    ASSERT_TRUE(probed->succeeded()) << probed->stderr_tail;
    const json stream = json::parse(probed->stdout_text)["streams"][0];
    EXPECT_EQ(stream["width"], kWidth);
    EXPECT_EQ(stream["height"], kHeight);
    EXPECT_EQ(stream["avg_frame_rate"], "24/1");
    EXPECT_EQ(stream["nb_read_frames"], "120") << "5 s at 24 frames a second";

    const Picture made = frame_of(result, 60);
    ASSERT_EQ(made.rgb.size(), grey.rgb.size());
    for (const Area& a : c.changed) {
      EXPECT_GT(made.colour(a.x0, a.x1, a.y0, a.y1), 40.0) << "changed at " << a.x0 << "," << a.y0;
      EXPECT_GT(brightness_correlation(made, grey, a.x0, a.x1, a.y0, a.y1), 0.8)
          << "the reference's picture through the change at " << a.x0 << "," << a.y0;
    }
    for (const Area& a : c.unchanged) {
      EXPECT_LT(made.colour(a.x0, a.x1, a.y0, a.y1), 6.0) << "grey still at " << a.x0 << "," << a.y0;
      EXPECT_LT(difference(made, grey, a.x0, a.x1, a.y0, a.y1), 8.0) << "the reference at " << a.x0 << "," << a.y0;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST_F(StandinReplacementTest, MalformedScriptsAreRefusedAndResetForgetsThem) {
  for (const json& body :
       {json{{"cut_off", -1}}, json{{"cut_off", "1"}}, json{{"fail", "人物无法识别"}}, json{{"fail", {{"times", 1}}}},
        json{{"fail", {{"error", "x"}, {"times", 0}}}}, json{{"fail", {{"error", "x"}, {"task_id", 7}}}},
        json{{"fail", {{"error", "x"}, {"duration", 0}}}}, json{{"fail", {{"error", "x"}, {"duration", "5"}}}}}) {
    const auto res = configure(body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body.dump();
  }
  ASSERT_EQ(configure({{"cut_off", 2}, {"fail", {{"error", "x"}}}})->status, 200);
  cloud_->reset();
  cloud_->control("POST", "/__control/replacement", {{"complete_after_ms", 0}});
  const auto res = submit(Uuid::random_v4().str());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 201);
  EXPECT_EQ(get("/videos/task/" + std::string(json::parse(res->body)["id"]))["body"]["status"], "completed");
}

}  // namespace
}  // namespace drawlark
