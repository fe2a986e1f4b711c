// The row readers of the records: each reads the current row of a statement that selected its
// record's named column list (kProjectColumns and the like). Only the database code of db/ and
// services/ includes this header: the layers above see records, never statements.
#pragma once

#include <SQLiteCpp/Statement.h>

namespace drawlark::models {

// The records, each declared in its own header (models/<record>.h), which the reader's caller
// includes.
struct ActShot;
struct Character;
struct CharacterImage;
struct ImageProjectOutput;
struct Project;
struct Shot;
struct ShotCharacterRef;
struct ShotImage;
struct Style;
struct VideoClip;
struct VideoSegment;

// Each throws db::RowError (see db/row.h).
Character read_character(SQLite::Statement& row);
CharacterImage read_character_image(SQLite::Statement& row);
ShotCharacterRef read_shot_character_ref(SQLite::Statement& row);
ImageProjectOutput read_image_project_output(SQLite::Statement& row);
Project read_project(SQLite::Statement& row);
Shot read_shot(SQLite::Statement& row);
ShotImage read_shot_image(SQLite::Statement& row);
ActShot read_act_shot(SQLite::Statement& row);
Style read_style(SQLite::Statement& row);
VideoSegment read_video_segment(SQLite::Statement& row);
VideoClip read_video_clip(SQLite::Statement& row);

}  // namespace drawlark::models
