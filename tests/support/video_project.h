// A video project in a real account workspace, arranged with SQL: its shots (with or without an
// act), characters with a stored picture and a voice, and the segment rows of a full run.
#pragma once

#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <optional>
#include <string>
#include <vector>

#include "base/uuid_text.h"
#include "db/pool.h"
#include "db/sql.h"
#include "services/storyboard/storyboard.h"
#include "services/video/video_segment_rows.h"
#include "support/test_pictures.h"
#include "support/workspace_fixture.h"

namespace drawlark::testing {

// A video project in a workspace, with its shots, characters and pictures.
class VideoProject {
 public:
  explicit VideoProject(WorkspaceFixture& ws) : ws_(ws), id_(Uuid::random_v4().str()) {
    ws_.exec("INSERT INTO projects (id, name, type, aspect_ratio) VALUES ('" + id_ + "', '视频', 'video', '16:9')");
  }
  const std::string& id() const { return id_; }

  std::string shot(int index, std::optional<int> act, const std::string& audio = "") {
    const std::string shot_id = Uuid::random_v4().str();
    auto db = ws_.db();
    SQLite::Statement insert(db,
                             "INSERT INTO shots (id, project_id, \"index\", content, act_index, act_title, audio) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?)");
    bind_all(insert, shot_id, id_, index, "镜头画面 " + std::to_string(index),
             act ? std::optional<std::int64_t>(*act) : std::nullopt,
             act ? std::optional<std::string>("第一幕") : std::nullopt,
             audio.empty() ? std::nullopt : std::optional<std::string>(audio));
    insert.exec();
    return shot_id;
  }

  // A character with a stored picture, and a voice when given.
  std::string character(const std::string& name, const std::string& kind, std::optional<std::string> voice,
                        bool picture = true) {
    const std::string c = ws_.add_character(name, "外貌", kind);
    if (voice) ws_.exec("UPDATE characters SET voice_id = '" + *voice + "' WHERE id = '" + c + "'");
    if (picture) ws_.add_character_image(c, ws_.store(png_bytes(40, 30)), true, "2024-01-01T00:00:00Z");
    return c;
  }

  // The storyboard and the rows of a full run.
  struct Prepared {
    std::vector<StoryboardShot> storyboard;
    std::vector<SegmentRun> runs;
  };
  Prepared prepare() {
    Prepared p;
    auto storyboard = load_storyboard(*ws_.workspace().pool, id_);
    EXPECT_TRUE(storyboard);
    p.storyboard = std::move(*storyboard);
    auto rows = prepare_segment_rows(*ws_.workspace().pool, id_, ws_.storage(),
                                     plan_video_segments(p.storyboard, std::nullopt));
    EXPECT_TRUE(rows) << rows.error().message;
    p.runs = std::move(rows->runs);
    return p;
  }

 private:
  WorkspaceFixture& ws_;
  std::string id_;
};

}  // namespace drawlark::testing
