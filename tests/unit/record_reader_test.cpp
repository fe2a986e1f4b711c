// Reading command bodies in their object and array forms, and writing views.
#include <gtest/gtest.h>

#include "models/record.h"
#include "models/three_state.h"

namespace drawlark::records {
namespace {

// Every field here lacks a default, so a nested object that gives only shot_id fails with "missing
// field `target_shot_id`". That message passes through the outer read unchanged.
const RecordSpec kPlacement{
    "ShotPlacement", {{"shot_id", FieldType::Text}, {"target_shot_id", FieldType::Text}, {"after", FieldType::Bool}}};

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

// The same record declared once with the members it fills.
struct Placement {
  std::string shot_id;
  std::string target_shot_id;
  bool after = false;
};

// Members follow kSample's field order one for one. The index-based checks below, such as
// fields[8] for placement and (*r)[5] for camera, depend on that order, so reorder both or
// neither.
struct SampleBody {
  std::string name;
  std::optional<std::string> script;
  std::optional<std::int64_t> seed;
  std::optional<double> strength;
  std::optional<bool> only_pending;
  // Three separate states can be seen: left out (is_absent), given as null (is_null), or given a
  // string (ThreeState::of).
  models::ThreeState camera;
  std::vector<std::string> shot_ids{"kept"};  // a left-out field keeps the member's default
  std::optional<Json> params;
  std::optional<Placement> placement;
};

// Its spec() is the object that kSampleRecord's placement field points to.
// TypedRecordDeclaresTheSameFields compares that by address.
const Record<Placement> kPlacementRecord{
    "ShotPlacement",
    {{"shot_id", &Placement::shot_id}, {"target_shot_id", &Placement::target_shot_id}, {"after", &Placement::after}}};

// kHasDefault marks the same four trailing fields that kSample flags with true. The array form may
// stop after the fifth element only because those four can be left off.
const Record<SampleBody> kSampleRecord{"SampleBody",
                                       {{"name", &SampleBody::name},
                                        {"script", &SampleBody::script},
                                        {"seed", &SampleBody::seed},
                                        {"strength", &SampleBody::strength},
                                        {"only_pending", &SampleBody::only_pending},
                                        {"camera", &SampleBody::camera, kHasDefault},
                                        {"shot_ids", &SampleBody::shot_ids, kHasDefault},
                                        {"params", &SampleBody::params, kHasDefault},
                                        {"placement", &SampleBody::placement, kPlacementRecord, kHasDefault}}};

// With error set to nullptr the body must read. Otherwise the untyped read, the typed read and
// check must each give exactly this message.
struct Case {
  const char* why;
  Json body;
  const char* error;  // nullptr: reads
};

// In the byte-order case, the keys are visited in byte order, so "camera" is checked before
// "seed". Its fault is reported even though "name" is also missing. The seed of
// 9223372036854775808 is 2^63, one past the largest i64, so it is an invalid value rather than an
// invalid type.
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
      {"faults of present keys in byte order before missing fields",
       {{"seed", "x"}, {"camera", 3}},
       "invalid type: integer `3`, expected a string"},
      {"a seed with a fraction", {{"name", "n"}, {"seed", 1.0}}, "invalid type: floating point `1.0`, expected i64"},
      {"a seed with an exponent",
       {{"name", "n"}, {"seed", Json::parse("1e3")}},
       "invalid type: floating point `1000.0`, expected i64"},
      {"a seed above the signed range",
       {{"name", "n"}, {"seed", 9223372036854775808ULL}},
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"a negative seed", {{"name", "n"}, {"seed", -5}}, nullptr},
      {"a float field takes an integer", {{"name", "n"}, {"strength", 1}}, nullptr},
      {"a float field refuses text", {{"name", "n"}, {"strength", "1"}}, "invalid type: string \"1\", expected f64"},
      {"a boolean refuses a number",
       {{"name", "n"}, {"only_pending", 1}},
       "invalid type: integer `1`, expected a boolean"},
      {"a list of text refuses a string",
       {{"name", "n"}, {"shot_ids", "a"}},
       "invalid type: string \"a\", expected a sequence"},
      {"a list of text refuses a number element",
       {{"name", "n"}, {"shot_ids", {"a", 2}}},
       "invalid type: integer `2`, expected a string"},
      {"a nested record in object form",
       {{"name", "n"}, {"placement", {{"shot_id", "a"}, {"target_shot_id", "b"}, {"after", true}}}},
       nullptr},
      {"a nested record in array form", {{"name", "n"}, {"placement", {"a", "b", false}}}, nullptr},
      {"a nested record's fault ends the outer read unchanged",
       {{"name", "n"}, {"placement", {{"shot_id", "a"}}}},
       "missing field `target_shot_id`"},
      {"a nested record of the wrong type",
       {{"name", "n"}, {"placement", 5}},
       "invalid type: integer `5`, expected struct ShotPlacement"},
      {"array form, every field", {"n", "s", 1, 0.5, true, "c", {"x"}, {{"k", 1}}, {"a", "b", true}}, nullptr},
      {"array form, shorter where defaults remain", {"n", "s", 1, 0.5, true}, nullptr},
      {"array form, an optional field without default cannot be left off",
       {"n", "s"},
       "invalid length 2, expected struct SampleBody with 9 elements"},
      {"array form, empty", Json::array(), "invalid length 0, expected struct SampleBody with 9 elements"},
      {"array form, one element too many",
       {"n", "s", 1, 0.5, true, "c", {"x"}, nullptr, nullptr, "extra"},
       "invalid length 10, expected fewer elements in array"},
      {"array form, elements checked from the first", {5, "s", "bad"}, "invalid type: integer `5`, expected a string"},
  };
  // All three readers see every body, so a new case checks that read_record, Record::read and
  // Record::check agree on both acceptance and the exact text.
  for (const auto& c : cases) {
    auto r = read_record(kSample, c.body);
    auto typed = kSampleRecord.read(c.body);
    if (c.error) {
      ASSERT_FALSE(r) << c.why;
      EXPECT_EQ(r.error(), c.error) << c.why;
      ASSERT_FALSE(typed) << c.why;
      EXPECT_EQ(typed.error(), c.error) << c.why << " (typed read)";
      // check returns only the first error, or nullopt, without filling a SampleBody.
      EXPECT_EQ(kSampleRecord.check(c.body), std::optional<std::string>(c.error)) << c.why;
    } else {
      EXPECT_TRUE(r) << c.why << ": " << (r ? "" : r.error());
      EXPECT_TRUE(typed) << c.why << ": " << (typed ? "" : typed.error());
      EXPECT_EQ(kSampleRecord.check(c.body), std::nullopt) << c.why;
    }
  }
}

// The typed record derives its RecordSpec from its member pointers. This test pins that derived
// spec to the hand-written kSample: name, count, and each field's type, default flag and whether
// it nests.
TEST(RecordReader, TypedRecordDeclaresTheSameFields) {
  const auto& declared = kSampleRecord.spec();
  EXPECT_EQ(declared.name, kSample.name);
  ASSERT_EQ(declared.fields.size(), kSample.fields.size());
  for (std::size_t i = 0; i < declared.fields.size(); ++i) {
    const FieldSpec& got = declared.fields[i];
    const FieldSpec& want = kSample.fields[i];
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.type, want.type) << want.name;
    EXPECT_EQ(got.has_default, want.has_default) << want.name;
    EXPECT_EQ(got.nested != nullptr, want.nested != nullptr) << want.name;
  }
  // Field 8 is placement. Its nested pointer must be kPlacementRecord's own spec, not an equal
  // copy.
  EXPECT_EQ(declared.fields[8].nested, &kPlacementRecord.spec());
}

TEST(RecordReader, TypedRecordFillsItsMembers) {
  // Every member is given here. The integer strength must widen to 1.0, and placement is in array
  // form inside an object-form body.
  auto object = kSampleRecord.read({{"name", "n"},
                                    {"script", nullptr},
                                    {"seed", -5},
                                    {"strength", 1},
                                    {"only_pending", false},
                                    {"camera", nullptr},
                                    {"shot_ids", {"a", "b"}},
                                    {"params", {{"k", 1}}},
                                    {"placement", {"s", "t", true}}});
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->name, "n");
  EXPECT_EQ(object->script, std::nullopt);
  EXPECT_EQ(object->seed, -5);
  EXPECT_EQ(object->strength, 1.0);
  EXPECT_EQ(object->only_pending, false);
  EXPECT_TRUE(object->camera.is_null());
  EXPECT_EQ(object->shot_ids, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(object->params);
  EXPECT_EQ(*object->params, (Json{{"k", 1}}));
  ASSERT_TRUE(object->placement);
  EXPECT_EQ(object->placement->shot_id, "s");
  EXPECT_EQ(object->placement->target_shot_id, "t");
  EXPECT_TRUE(object->placement->after);

  // Only five elements are given, so fields 5 to 8 are left off. The null seed becomes nullopt,
  // camera stays absent, and shot_ids keeps its member default "kept".
  auto shortest = kSampleRecord.read(Json{"n", "s", nullptr, nullptr, true});
  ASSERT_TRUE(shortest) << shortest.error();
  EXPECT_EQ(shortest->script, "s");
  EXPECT_EQ(shortest->seed, std::nullopt);
  EXPECT_EQ(shortest->only_pending, true);
  EXPECT_TRUE(shortest->camera.is_absent());
  EXPECT_EQ(shortest->shot_ids, std::vector<std::string>{"kept"}) << "left off: the member's default";
  EXPECT_FALSE(shortest->params);
  EXPECT_EQ(shortest->placement, std::nullopt);

  // Null for an optional nested record or optional JSON value gives nullopt. Null for a ThreeState
  // field stays distinguishable from a string.
  auto valued = kSampleRecord.read({{"name", "n"}, {"camera", "wide"}, {"placement", nullptr}, {"params", nullptr}});
  ASSERT_TRUE(valued) << valued.error();
  EXPECT_EQ(valued->camera, models::ThreeState::of("wide"));
  EXPECT_EQ(valued->placement, std::nullopt);
  EXPECT_FALSE(valued->params) << "null is none for an optional JSON value";
}

// Index 5 is camera. A field left off the end of the array form counts as Absent, the same as a
// missing key, not as Null.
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
  // The untyped result has no member default, so an absent shot_ids (index 6) reads as an empty
  // list. The typed read keeps "kept" instead.
  EXPECT_EQ(text_list((*absent)[6]), std::vector<std::string>{});
}

// The parser keeps the later of two equal keys. The read sees one "name" and raises no duplicate
// error.
TEST(RecordReader, RepeatedKeyKeepsItsLastValue) {
  auto body = Json::parse(R"({"name":"first","name":"last"})");
  auto r = read_record(kSample, body);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].text(), "last");
}

// The accessors take fields by index: 1 script, 2 seed, 3 strength, 4 only_pending. A key left out
// yields nullopt from opt_text.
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
  EXPECT_EQ(
      write_json(view),
      R"({"id":"a","name":"分镜 一","style_id":null,"shot_ids":[],"count":3,"created_at":"2026-01-02T03:04:05.678Z"})");
}

}  // namespace
}  // namespace drawlark::records
