// The segment plans of tests/fixtures/replacement-plans.json, which the front end's planner must
// produce, against the native check of a stored document: a batch laid out as a plan of the table is
// accepted, and the same batch spoilt in the ways a faulty planner would spoil it is refused. The
// front end's test reads the same table, so the two sides cannot drift apart unnoticed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/replacement_draft.h"
#include "services/replacement/replacement_checks.h"
#include "support/build_paths.h"

namespace drawlark {
namespace {

using models::Mark;
using models::ProjectDraft;
using models::ReplacementSegment;
using models::ShotSelection;
using models::Submission;

const AppError kBadBatch = AppError::make("长视频的生成记录无效，请重新导入视频", "error");

struct PlannedShot {
  std::uint32_t end = 0;
  bool marked = false;
};

struct PlannedSegment {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool generate = false;
  std::uint32_t duration = 0;  // seconds asked of a generating window
};

struct PlanCase {
  std::string name;
  std::vector<PlannedShot> shots;
  std::vector<PlannedSegment> plan;
};

std::vector<PlanCase> read_table() {
  const auto path = build_paths::source_dir() / "tests" / "fixtures" / "replacement-plans.json";
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  const auto doc = nlohmann::json::parse(in);
  std::vector<PlanCase> cases;
  for (const auto& c : doc.at("cases")) {
    PlanCase out{c.at("name").get<std::string>(), {}, {}};
    for (const auto& shot : c.at("shots")) out.shots.push_back({shot.at("end"), shot.at("marked")});
    for (const auto& seg : c.at("plan"))
      out.plan.push_back({seg.at("start"), seg.at("end"), seg.at("generate"), seg.value("duration", 0u)});
    cases.push_back(std::move(out));
  }
  return cases;
}

// max(5, ceil(frames / 24)): the seconds a window of `frames` frames asks.
std::uint32_t seconds_for(std::uint32_t frames) { return std::max<std::uint32_t>(5, (frames + 23) / 24); }

Submission request(std::uint32_t duration) { return Submission{Uuid::random_v4(), duration, 10, {}}; }

// The document of a case: one mark on the first frame of every marked shot, and the batch as the
// page lays it out from `plan`.
ProjectDraft draft_for(const PlanCase& c, const std::vector<PlannedSegment>& plan) {
  ProjectDraft d;
  std::uint32_t start = 0;
  for (const PlannedShot& shot : c.shots) {
    ShotSelection selection{shot.end, {}};
    if (shot.marked) selection.marks.push_back(Mark{start, 1, 1, true, {0.1, 0.1, 0.5, 0.5}});
    d.shots.push_back(std::move(selection));
    start = shot.end;
  }
  d.clip = models::ImportedClip{"c", "a.mp4", start, 640, 360, {}};
  d.people.push_back(models::ReplacementPerson{Uuid::random_v4(), "人物", {}});
  d.duration = 10;
  std::vector<ReplacementSegment> segments;
  for (const PlannedSegment& seg : plan) {
    std::optional<Submission> req;
    if (seg.generate) req = request(seg.duration);
    segments.push_back(ReplacementSegment{seg.start, seg.end, req, {}, {}, {}});
  }
  d.batch = models::ReplacementBatch{Uuid::random_v4(), std::move(segments), false};
  return d;
}

bool shot_end(const PlanCase& c, std::uint32_t frame) {
  return std::ranges::any_of(c.shots, [&](const PlannedShot& s) { return s.end == frame; });
}

TEST(ReplacementPlanTable, EveryPlanOfTheTableIsAccepted) {
  const auto cases = read_table();
  ASSERT_GE(cases.size(), 10u);
  for (const PlanCase& c : cases) {
    for (const PlannedSegment& seg : c.plan) {
      if (seg.generate) {
        EXPECT_EQ(seg.duration, seconds_for(seg.end - seg.start)) << c.name;
      }
    }
    const auto r = validate_project_draft(draft_for(c, c.plan));
    EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message);
  }
}

// The ways a planner can go wrong, each applied to every case where it can be.
TEST(ReplacementPlanTable, SpoiltPlansAreRefused) {
  struct Spoiler {
    const char* why;
    // Changes the plan; false when the case has nothing this spoiler can change.
    std::function<bool(const PlanCase&, std::vector<PlannedSegment>&)> spoil;
  };
  const std::vector<Spoiler> spoilers = {
      {"the first two windows joined into one of more than 360 frames",
       [](const PlanCase&, std::vector<PlannedSegment>& plan) {
         if (plan.size() < 2) return false;
         PlannedSegment joined{plan[0].start, plan[1].end, plan[0].generate || plan[1].generate, 0};
         EXPECT_GT(joined.end - joined.start, 360u);
         joined.duration = seconds_for(joined.end - joined.start);
         plan.erase(plan.begin(), plan.begin() + 2);
         plan.insert(plan.begin(), joined);
         return true;
       }},
      {"a gap of one frame before the second window",
       [](const PlanCase&, std::vector<PlannedSegment>& plan) {
         if (plan.size() < 2) return false;
         plan[1].start += 1;
         return true;
       }},
      {"a boundary one frame before a shot end that the window could hold",
       [](const PlanCase& c, std::vector<PlannedSegment>& plan) {
         for (std::size_t i = 0; i + 1 < plan.size(); ++i) {
           if (!shot_end(c, plan[i].end)) continue;
           plan[i].end -= 1;
           plan[i + 1].start -= 1;
           plan[i].duration = seconds_for(plan[i].end - plan[i].start);
           plan[i + 1].duration = seconds_for(plan[i + 1].end - plan[i + 1].start);
           return true;
         }
         return false;
       }},
      {"a request on a window without marks",
       [](const PlanCase&, std::vector<PlannedSegment>& plan) {
         for (PlannedSegment& seg : plan) {
           if (seg.generate) continue;
           seg.generate = true;
           seg.duration = seconds_for(seg.end - seg.start);
           return true;
         }
         return false;
       }},
      {"no request on a window with marks",
       [](const PlanCase&, std::vector<PlannedSegment>& plan) {
         if (std::ranges::count_if(plan, &PlannedSegment::generate) < 2) return false;
         std::ranges::find_if(plan, &PlannedSegment::generate)->generate = false;
         return true;
       }},
      {"a window asking one second more",
       [](const PlanCase&, std::vector<PlannedSegment>& plan) {
         std::ranges::find_if(plan, &PlannedSegment::generate)->duration += 1;
         return true;
       }},
      {"the last window left out",
       [](const PlanCase&, std::vector<PlannedSegment>& plan) {
         if (plan.size() < 2) return false;
         plan.pop_back();
         return std::ranges::any_of(plan, &PlannedSegment::generate);
       }},
  };
  for (const Spoiler& spoiler : spoilers) {
    int applied = 0;
    for (const PlanCase& c : read_table()) {
      std::vector<PlannedSegment> plan = c.plan;
      if (!spoiler.spoil(c, plan)) continue;
      ++applied;
      const auto r = validate_project_draft(draft_for(c, plan));
      ASSERT_FALSE(r) << spoiler.why << " in " << c.name;
      EXPECT_EQ(r.error(), kBadBatch) << spoiler.why << " in " << c.name;
    }
    EXPECT_GE(applied, 3) << spoiler.why << ": the table holds too few cases for it";
  }
}

}  // namespace
}  // namespace drawlark
