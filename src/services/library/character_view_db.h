// The character readers on a connection the caller holds. Used only inside services/.
#pragma once

#include <SQLiteCpp/Database.h>

#include "services/library/character_view.h"

namespace drawlark {

// As load_character(pool, character_id).
Result<models::Character> load_character(SQLite::Database& db, std::string_view character_id);

// Every character's view, most recently updated first, then most recently created, then insertion
// order, read in one statement on the caller's connection. SQLite errors are thrown.
std::vector<models::CharacterView> read_all_character_views(SQLite::Database& db);

}  // namespace drawlark
