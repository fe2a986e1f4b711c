// Job records: the snapshot, the item outcome and the ticket as the page receives them, and the
// bodies of generate_batch and split_storyboard.
#include <gtest/gtest.h>

#include "models/job.h"
#include "models/record.h"
#include "support/body_fault.h"

namespace drawlark::models {
namespace {

// One row of a body test: a label, the JSON handed to the reader, and the exact error text
// expected.
struct BodyCase {
  const char* why;
  Json body;
  const char* error;  // nullptr: reads
};

// Every BatchGenerateIn field has a default, so an empty object and an empty array both read. A
// missing only_pending defaults to true, but an explicit null is refused. seed must fit in i64, so
// 4.2 and 18446744073709551615 are both refused. Arrays hold at most four positions.
TEST(ModelsJobBodies, BatchGenerateIn) {
  const BodyCase cases[] = {
      {"empty object", Json::object(), nullptr},
      {"empty array", Json::array(), nullptr},
      {"only_pending null", {{"only_pending", nullptr}}, "invalid type: null, expected a boolean"},
      {"only_pending a number", {{"only_pending", 0}}, "invalid type: integer `0`, expected a boolean"},
      {"seed 4.2", {{"seed", 4.2}}, "invalid type: floating point `4.2`, expected i64"},
      {"seed u64 max",
       {{"seed", 18446744073709551615ULL}},
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"five elements",
       {nullptr, true, nullptr, nullptr, nullptr},
       "invalid length 5, expected fewer elements in array"},
      {"a string", "x", "invalid type: string \"x\", expected struct BatchGenerateIn"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fault_of<read_batch_generate_in>(c.body), c.error ? std::optional<std::string>(c.error) : std::nullopt)
        << c.why;

  auto defaults = read_batch_generate_in(Json::object());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->aspect_ratio, std::nullopt);
  EXPECT_TRUE(defaults->only_pending);
  EXPECT_EQ(defaults->seed, std::nullopt);
  EXPECT_EQ(defaults->ref_strength, std::nullopt);

  // seed accepts negatives, and an integer ref_strength of 1 is widened to 1.0.
  auto given = read_batch_generate_in({{"only_pending", false}, {"seed", -1}, {"ref_strength", 1}});
  ASSERT_TRUE(given);
  EXPECT_FALSE(given->only_pending);
  EXPECT_EQ(given->seed, -1);
  EXPECT_EQ(given->ref_strength, 1.0);

  // Array positions map in order to aspect_ratio, only_pending and seed.
  auto array = read_batch_generate_in(Json{"16:9", false, 42});
  ASSERT_TRUE(array);
  EXPECT_EQ(array->aspect_ratio, "16:9");
  EXPECT_FALSE(array->only_pending);
  EXPECT_EQ(array->seed, 42);
}

// SplitIn has one optional script field, so arrays may have 0 or 1 element. A null body is refused
// outright, not taken as empty.
TEST(ModelsJobBodies, SplitIn) {
  const BodyCase cases[] = {
      {"empty object", Json::object(), nullptr},
      {"empty array", Json::array(), nullptr},
      {"one element", {"剧本"}, nullptr},
      {"two elements", {"a", "b"}, "invalid length 2, expected fewer elements in array"},
      {"script a number", {{"script", 1}}, "invalid type: integer `1`, expected a string"},
      {"null body", nullptr, "invalid type: null, expected struct SplitIn"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fault_of<read_split_in>(c.body), c.error ? std::optional<std::string>(c.error) : std::nullopt) << c.why;
  auto none = read_split_in(Json::array());
  auto given = read_split_in({{"script", "剧本"}});
  ASSERT_TRUE(none && given);
  EXPECT_EQ(none->script, std::nullopt);
  EXPECT_EQ(given->script, "剧本");
}

// With group_index unset and no target shots, both keys are left out of the text. error is still
// written as null, and an empty results map is written as {}.
TEST(ModelsJobViews, JobText) {
  Job bare{.id = "j",
           .type = std::string(job_kind::kSplit),
           .status = std::string(job_status::kRunning),
           .total = 1,
           .done = 0,
           .failed = 0,
           .results = {},
           .error = std::nullopt,
           .created_at = "2024-05-01T08:30:12Z",
           .group_index = std::nullopt,
           .target_shot_ids = {}};
  EXPECT_EQ(records::write_json(write_view(bare)),
            R"({"id":"j","type":"split","status":"running","total":1,"done":0,"failed":0,"results":{},)"
            R"("error":null,"created_at":"2024-05-01T08:30:12Z"})");

  Job video = bare;
  video.type = job_kind::kVideoGenerate;
  video.status = job_status::kFailed;
  video.error = "失败";
  video.group_index = 0;
  video.target_shot_ids = {"s1", "s2"};
  // results is keyed by string. Within a GenerationResult, fields left as nullopt are omitted, not
  // written as null.
  video.results["0"] = GenerationResult{"error", std::nullopt, "超时"};
  EXPECT_EQ(records::write_json(write_view(video)),
            R"({"id":"j","type":"video_generate","status":"failed","total":1,"done":0,"failed":0,)"
            R"("results":{"0":{"status":"error","error":"超时"}},"error":"失败","created_at":"2024-05-01T08:30:12Z",)"
            R"("group_index":0,"target_shot_ids":["s1","s2"]})");

  Job batch = bare;
  batch.results["a"] = GenerationResult{"ok", "media://a.png", std::nullopt};
  batch.results["b"] = GenerationResult{"error", std::nullopt, "x"};
  // Two distinct keys give two entries. write_views turns a list of jobs into a JSON array.
  const OJson written = write_view(batch);
  EXPECT_EQ(written["results"].size(), 2u);
  EXPECT_EQ(records::write_json(written["results"]["a"]), R"({"status":"ok","image_url":"media://a.png"})");
  EXPECT_EQ(records::write_json(write_views({bare, batch})).front(), '[');
}

TEST(ModelsJobViews, ResultAndTicketText) {
  // Pairs each result with its exact text. Keys come in the order status, image_url, error, and
  // each optional key is dropped when unset.
  const std::pair<GenerationResult, const char*> results[] = {
      {{"ok", std::nullopt, std::nullopt}, R"({"status":"ok"})"},
      {{"ok", "u", std::nullopt}, R"({"status":"ok","image_url":"u"})"},
      {{"error", std::nullopt, "e"}, R"({"status":"error","error":"e"})"},
      {{"error", "u", "e"}, R"({"status":"error","image_url":"u","error":"e"})"},
  };
  for (const auto& [result, text] : results) EXPECT_EQ(records::write_json(write_view(result)), text);

  // An empty project_id is still written, while a group_index of nullopt drops the key.
  EXPECT_EQ(records::write_json(write_view(JobTicket{"j", "split", "pending", 0, "", std::nullopt})),
            R"({"id":"j","type":"split","status":"pending","total":0,"project_id":""})");
  EXPECT_EQ(records::write_json(write_view(JobTicket{"j", "video_generate", "pending", 5, "p", 2})),
            R"({"id":"j","type":"video_generate","status":"pending","total":5,"project_id":"p","group_index":2})");
}

}  // namespace
}  // namespace drawlark::models
