// Reading command bodies in their object and array forms, and writing views.
#include <gtest/gtest.h>

#include "models/record.h"

namespace drawlark::records {
namespace {

const RecordSpec kPlacement{"ShotPlacement",
                            {{"shot_id", FieldType::Text},
                             {"target_shot_id", FieldType::Text},
                             {"after", FieldType::Bool}}};

// A record with one field of each kind the bodies use.
const RecordSpec kSample{"SampleBody",
                         {{"name", FieldType::Text},
                          {"script", FieldType::OptText},
                          {"seed", FieldType::OptI64},
                          {"strength", FieldType::OptF64},
                          {"only_pending", FieldType::OptBool},
                          {"camera", FieldType::ThreeStateText, true},
                          {"shot_ids", FieldType::TextList, true},
                          {"params", FieldType::OptJsonValue, true},
                          {"placement", FieldType::OptNested, true, &kPlacement}}};

struct Case {
  const char* why;
  Json body;
  const char* error;  // nullptr: reads
};

TEST(RecordReader, ObjectAndArrayForms) {
  const std::vector<Case> cases = {
      {"a string is no record", "abc", "invalid type: string \"abc\", expected struct SampleBody"},
      {"null is no record", nullptr, "invalid type: null, expected struct SampleBody"},
      {"a number is no record", 5, "invalid type: integer `5`, expected struct SampleBody"},
      {"required field given", {{"name", "n"}}, nullptr},
      {"unknown keys are skipped unread", {{"name", "n"}, {"zzz", {{"deep", 1}}}, {"Name", 5}}, nullptr},
      {"required field missing", {{"script", "s"}}, "missing field `name`"},
      {"required text as null", {{"name", nullptr}}, "invalid type: null, expected a string"},
      {"optional text as null", {{"name", "n"}, {"script", nullptr}}, nullptr},
      {"optional text as a number", {{"name", "n"}, {"script", 1}}, "invalid type: integer `1`, expected a string"},
      {"faults of present keys in byte order before missing fields", {{"seed", "x"}, {"camera", 3}},
       "invalid type: integer `3`, expected a string"},
      {"a seed with a fraction", {{"name", "n"}, {"seed", 1.0}}, "invalid type: floating point `1.0`, expected i64"},
      {"a seed with an exponent", {{"name", "n"}, {"seed", Json::parse("1e3")}},
       "invalid type: floating point `1000.0`, expected i64"},
      {"a seed above the signed range", {{"name", "n"}, {"seed", 9223372036854775808ULL}},
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"a negative seed", {{"name", "n"}, {"seed", -5}}, nullptr},
      {"a float field takes an integer", {{"name", "n"}, {"strength", 1}}, nullptr},
      {"a float field refuses text", {{"name", "n"}, {"strength", "1"}}, "invalid type: string \"1\", expected f64"},
      {"a boolean refuses a number", {{"name", "n"}, {"only_pending", 1}},
       "invalid type: integer `1`, expected a boolean"},
      {"a list of text refuses a string", {{"name", "n"}, {"shot_ids", "a"}},
       "invalid type: string \"a\", expected a sequence"},
      {"a list of text refuses a number element", {{"name", "n"}, {"shot_ids", {"a", 2}}},
       "invalid type: integer `2`, expected a string"},
      {"a nested record in object form", {{"name", "n"}, {"placement", {{"shot_id", "a"}, {"target_shot_id", "b"}, {"after", true}}}},
       nullptr},
      {"a nested record in array form", {{"name", "n"}, {"placement", {"a", "b", false}}}, nullptr},
      {"a nested record's fault ends the outer read unchanged", {{"name", "n"}, {"placement", {{"shot_id", "a"}}}},
       "missing field `target_shot_id`"},
      {"a nested record of the wrong type", {{"name", "n"}, {"placement", 5}},
       "invalid type: integer `5`, expected struct ShotPlacement"},
      {"array form, every field", {"n", "s", 1, 0.5, true, "c", {"x"}, {{"k", 1}}, {"a", "b", true}}, nullptr},
      {"array form, shorter where defaults remain", {"n", "s", 1, 0.5, true}, nullptr},
      {"array form, an optional field without default cannot be left off", {"n", "s"},
       "invalid length 2, expected struct SampleBody with 9 elements"},
      {"array form, empty", Json::array(), "invalid length 0, expected struct SampleBody with 9 elements"},
      {"array form, one element too many", {"n", "s", 1, 0.5, true, "c", {"x"}, nullptr, nullptr, "extra"},
       "invalid length 10, expected fewer elements in array"},
      {"array form, elements checked from the first", {5, "s", "bad"}, "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = read_record(kSample, c.body);
    if (c.error) {
      ASSERT_FALSE(r) << c.why;
      EXPECT_EQ(r.error(), c.error) << c.why;
    } else {
      EXPECT_TRUE(r) << c.why << ": " << (r ? "" : r.error());
    }
  }
}

TEST(RecordReader, ThreeStatesStayApart) {
  const Json bodies[] = {Json{{"name", "n"}}, Json{{"name", "n"}, {"camera", nullptr}},
                         Json{{"name", "n"}, {"camera", "wide"}}, Json{"n", nullptr, nullptr, nullptr, nullptr}};
  auto absent = read_record(kSample, bodies[0]);
  auto null = read_record(kSample, bodies[1]);
  auto value = read_record(kSample, bodies[2]);
  auto left_off = read_record(kSample, bodies[3]);
  ASSERT_TRUE(absent && null && value && left_off);
  EXPECT_EQ((*absent)[5].presence, Presence::Absent);
  EXPECT_EQ((*null)[5].presence, Presence::Null);
  EXPECT_EQ((*value)[5].presence, Presence::Value);
  EXPECT_EQ((*value)[5].text(), "wide");
  EXPECT_EQ((*left_off)[5].presence, Presence::Absent);
  EXPECT_EQ(text_list((*absent)[6]), std::vector<std::string>{});
}

TEST(RecordReader, RepeatedKeyKeepsItsLastValue) {
  auto body = Json::parse(R"({"name":"first","name":"last"})");
  auto r = read_record(kSample, body);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].text(), "last");
}

TEST(RecordReader, TypedValues) {
  const Json body{{"name", "n"}, {"seed", -5}, {"strength", 1}, {"only_pending", false}};
  auto r = read_record(kSample, body);
  ASSERT_TRUE(r);
  EXPECT_EQ(opt_i64((*r)[2]), -5);
  EXPECT_EQ(opt_f64((*r)[3]), 1.0);
  EXPECT_EQ(opt_bool((*r)[4]), false);
  EXPECT_EQ(opt_text((*r)[1]), std::nullopt);
}

TEST(ViewWriter, CompactOrderedUnescaped) {
  OJson view = OJson::object();
  view["id"] = "a";
  view["name"] = "分镜 一";
  view["style_id"] = nullptr;
  view["shot_ids"] = OJson::array();
  view["count"] = 3;
  view["created_at"] = "2026-01-02T03:04:05.678Z";
  EXPECT_EQ(write_json(view),
            R"({"id":"a","name":"分镜 一","style_id":null,"shot_ids":[],"count":3,"created_at":"2026-01-02T03:04:05.678Z"})");
}

}  // namespace
}  // namespace drawlark::records
