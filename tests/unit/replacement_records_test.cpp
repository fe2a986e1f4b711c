// The records exchanged with the model worker, the image upload service and the cloud replacement
// service: what reads, what does not, and the bytes the writers give.
#include <gtest/gtest.h>

#include "models/replacement_records.h"

namespace drawlark::models {
namespace {

// Lowercase hyphenated UUID, the form that write_person_upload gives request_id.
constexpr std::string_view kId = "5b1c7a2e-8d4f-4e6a-9b3c-2d1e0f9a8b7c";

// read_clip takes an object, ignoring extra keys such as id and name, or a four-element array
// [frames, width, height, cuts]; cuts are required, numbers must be whole and not negative, and a
// trailing newline is allowed but other trailing text is not.
TEST(ReplacementWorkerRecords, ClipFromBothFormsOfClipJson) {
  struct Case {
    const char* why;
    std::string text;
    std::optional<Clip> clip;
  };
  const std::vector<Case> cases = {
      {"the worker's four keys", R"({"frames":240,"width":1280,"height":720,"cuts":[0,96]})",
       Clip{240, 1280, 720, {0, 96}}},
      {"written as an imported clip", R"({"id":"c","name":"a.mp4","frames":240,"width":1280,"height":720,"cuts":[]})",
       Clip{240, 1280, 720, {}}},
      {"array form", "[240,1280,720,[5]]\n", Clip{240, 1280, 720, {5}}},
      {"without cuts", R"({"frames":240,"width":1280,"height":720})", std::nullopt},
      {"frames 240.0", R"({"frames":240.0,"width":1280,"height":720,"cuts":[]})", std::nullopt},
      {"a cut of -1", R"({"frames":240,"width":1280,"height":720,"cuts":[-1]})", std::nullopt},
      {"frames given twice", R"({"frames":240,"frames":241,"width":1280,"height":720,"cuts":[]})", std::nullopt},
      {"array of five", "[240,1280,720,[],1]", std::nullopt},
      {"text after it", R"({"frames":240,"width":1280,"height":720,"cuts":[]} x)", std::nullopt},
  };
  // Both presence and the read value are compared.
  for (const Case& c : cases) {
    auto r = read_clip(c.text);
    EXPECT_EQ(r.has_value(), c.clip.has_value()) << c.why;
    if (r && c.clip) {
      EXPECT_EQ(*r, *c.clip) << c.why;
    }
  }
  // The same clip.json as an ImportedClip: without cuts it is unreadable both ways.
  EXPECT_FALSE(read_imported_clip(R"({"id":"c","name":"a","frames":1,"width":1,"height":1})"));
}

// write_progress always gives stage, frames and total in that order, whatever the input order,
// spacing or extra keys.
TEST(ReplacementWorkerRecords, ProgressLinesAndTheirPayload) {
  struct Case {
    const char* why;
    std::string line;
    std::optional<std::string> payload;  // none: not a progress report
  };
  // frames must fit a u32: 4294967295 is read, while 4294967296 and eleven digits are refused, as
  // are a leading zero and a sign.
  const std::vector<Case> cases = {
      {"three keys", R"({"stage":"track","frames":12,"total":96})", R"({"stage":"track","frames":12,"total":96})"},
      {"a fourth key is not passed on", R"({"message":"hi","total":96,"frames":12,"stage":"track"})",
       R"({"stage":"track","frames":12,"total":96})"},
      {"frames 12.5", R"({"stage":"track","frames":12.5,"total":96})", std::nullopt},
      {"no total", R"({"stage":"track","frames":12})", std::nullopt},
      {"plain text", "loading model", std::nullopt},
      // The worker's own compact lines are read on a short path; these pin that it agrees with the
      // full reader on every nearby form.
      {"keys in another order", R"({"frames":12,"stage":"track","total":96})",
       R"({"stage":"track","frames":12,"total":96})"},
      {"spaces", R"({ "stage": "track", "frames": 12, "total": 96 })", R"({"stage":"track","frames":12,"total":96})"},
      {"an escaped stage", R"({"stage":"tr\"ack","frames":1,"total":2})",
       R"({"stage":"tr\"ack","frames":1,"total":2})"},
      {"a stage in Chinese", R"({"stage":"跟踪","frames":1,"total":2})", R"({"stage":"跟踪","frames":1,"total":2})"},
      {"the largest u32", R"({"stage":"s","frames":4294967295,"total":0})",
       R"({"stage":"s","frames":4294967295,"total":0})"},
      {"one over u32", R"({"stage":"s","frames":4294967296,"total":0})", std::nullopt},
      {"eleven digits", R"({"stage":"s","frames":10000000000,"total":0})", std::nullopt},
      {"a leading zero", R"({"stage":"s","frames":012,"total":96})", std::nullopt},
      {"negative", R"({"stage":"s","frames":-1,"total":96})", std::nullopt},
      {"stage given twice", R"({"stage":"a","stage":"b","frames":1,"total":2})", std::nullopt},
      {"text after it", R"({"stage":"s","frames":1,"total":2}x)", std::nullopt},
      {"cut short", R"({"stage":"s","frames":1,"total":2)", std::nullopt},
  };
  // ASSERT, because the writer below dereferences r.
  for (const Case& c : cases) {
    auto r = read_progress(c.line);
    ASSERT_EQ(r.has_value(), c.payload.has_value()) << c.why;
    if (r) {
      EXPECT_EQ(write_progress(*r), *c.payload) << c.why;
    }
  }
}

TEST(ReplacementWorkerRecords, TrackPositionsManifestAndStartedAnswer) {
  // Positions may be objects or four-element arrays [frame, track, x, y], mixed in one list; an
  // empty list reads and a bare object does not.
  auto positions = read_tracked_positions(R"([{"frame":3,"track":2,"x":40,"y":60},[4,1,0,100]])");
  ASSERT_TRUE(positions) << positions.error();
  EXPECT_EQ(*positions, (std::vector<TrackedPosition>{{3, 2, 40, 60}, {4, 1, 0, 100}}));
  EXPECT_TRUE(read_tracked_positions("[]"));
  EXPECT_FALSE(read_tracked_positions(R"([{"frame":3,"track":2,"x":-1,"y":60}])")) << "a negative x";
  EXPECT_FALSE(read_tracked_positions(R"({"frame":3,"track":2,"x":1,"y":60})")) << "only a list";

  // Extra keys are ignored, but both revision and target are needed.
  auto manifest = read_runtime_manifest(R"({"revision":"ab","target":"t","extra":1})");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(*manifest, (RuntimeManifest{"ab", "t"}));
  EXPECT_FALSE(read_runtime_manifest(R"({"revision":"ab"})"));

  // status and id are needed and eta is ignored; Started holds the id first.
  auto started = read_started(R"({"status":"queued","id":"t1","eta":5})");
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, (Started{"t1", "queued"}));
  EXPECT_FALSE(read_started(R"({"id":"t1"})"));
}

// code must be a whole number from 0 to 65535; data that is null or absent reads as none, while
// data that is present must carry a url.
TEST(ReplacementWorkerRecords, UploadAnswers) {
  struct Case {
    const char* why;
    std::string body;
    std::optional<MxapiUploadResponse> read;
  };
  const std::vector<Case> cases = {
      {"code 200 with data", R"({"code":200,"data":{"url":"https://u/1.jpg"},"msg":"ok"})",
       MxapiUploadResponse{200, MxapiUploadData{"https://u/1.jpg"}}},
      {"data null", R"({"code":200,"data":null})", MxapiUploadResponse{200, std::nullopt}},
      {"data absent", R"({"code":500})", MxapiUploadResponse{500, std::nullopt}},
      {"code as a string", R"({"code":"200"})", std::nullopt},
      {"code above 65535", R"({"code":65536})", std::nullopt},
      {"code negative", R"({"code":-1})", std::nullopt},
      {"data without url", R"({"code":200,"data":{}})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = read_mxapi_upload_response(c.body);
    ASSERT_EQ(r.has_value(), c.read.has_value()) << c.why;
    if (r) {
      EXPECT_EQ(*r, *c.read) << c.why;
    }
  }
}

// request_id is read in uppercase hyphen-free form and written back lowercase and hyphenated; urls
// wins over url, url is used when urls is null, and request_id is written first.
TEST(ReplacementWorkerRecords, PersonUploadFilesInBothForms) {
  const std::string id(kId);
  const std::string upper = "5B1C7A2E8D4F4E6A9B3C2D1E0F9A8B7C";
  struct Case {
    const char* why;
    std::string text;
    std::optional<std::string> written;  // none: unreadable
  };
  const std::vector<Case> cases = {
      {"urls", R"({"urls":["a","b"],"request_id":")" + upper + R"("})",
       R"({"request_id":")" + id + R"(","urls":["a","b"]})"},
      {"both urls and url: Multiple", R"({"request_id":")" + id + R"(","url":"x","urls":["a"]})",
       R"({"request_id":")" + id + R"(","urls":["a"]})"},
      {"urls null with a url: Legacy", R"({"request_id":")" + id + R"(","urls":null,"url":"x"})",
       R"({"request_id":")" + id + R"(","url":"x"})"},
      {"neither", R"({"request_id":")" + id + R"("})", std::nullopt},
      {"an array", R"([")" + id + R"(",["a"]])", std::nullopt},
      {"request id not a UUID", R"({"request_id":"r","urls":[]})", std::nullopt},
      {"request id twice", R"({"request_id":")" + id + R"(","request_id":")" + id + R"(","urls":[]})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = read_person_upload(c.text);
    ASSERT_EQ(r.has_value(), c.written.has_value()) << c.why;
    if (r) {
      EXPECT_EQ(write_person_upload(*r), *c.written) << c.why;
    }
  }
}

TEST(ReplacementWorkerRecords, RoleCuesAreACompactList) {
  // Two windows of frames 0 to 48 and 48 to 96; each target lists image, frame, x and y.
  std::vector<RoleCueWindow> windows = {{0, 48, {{1, 0, 40, 60}, {2, 12, 10, 90}}}, {48, 96, {}}};
  // The writer adds no spaces and keeps the key order start, end, targets.
  EXPECT_EQ(
      write_role_cues(windows),
      R"([{"start":0,"end":48,"targets":[{"image":1,"frame":0,"x":40,"y":60},{"image":2,"frame":12,"x":10,"y":90}]},)"
      R"({"start":48,"end":96,"targets":[]}])");
  EXPECT_EQ(write_role_cues({}), "[]");
}

}  // namespace
}  // namespace drawlark::models
