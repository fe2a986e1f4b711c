#include "commands/characters.h"

#include "commands/unfinished.h"
#include "models/character.h"

namespace drawlark {

CommandTable character_commands() {
  static const std::vector<CommandSpec> rows = {
      {.name = "create_character",
       .args = {arg_record("body", "CharacterCreate", models::read_character_create), arg(ArgKind::OptText, "token"),
                arg_guard()},
       .body = unfinished},
      {.name = "delete_character", .args = {arg(ArgKind::Text, "characterId"), arg_guard()}, .body = unfinished},
      {.name = "delete_character_image",
       .args = {arg(ArgKind::Text, "characterId"), arg(ArgKind::Text, "imageId"), arg_guard()},
       .body = unfinished},
      {.name = "finalize_character", .args = {arg(ArgKind::Text, "characterId"), arg_guard()}, .body = unfinished},
      {.name = "get_character", .args = {arg(ArgKind::Text, "characterId"), arg_guard()}, .body = unfinished},
      {.name = "list_character_images", .args = {arg(ArgKind::Text, "characterId"), arg_guard()}, .body = unfinished},
      {.name = "list_characters", .args = {arg_guard()}, .body = unfinished},
      {.name = "list_clothing_sources", .args = {arg(ArgKind::Text, "characterId"), arg_guard()}, .body = unfinished},
      {.name = "list_product_sources", .args = {arg(ArgKind::Text, "characterId"), arg_guard()}, .body = unfinished},
      {.name = "regenerate_character_image",
       .args = {arg(ArgKind::Text, "characterId"), arg(ArgKind::OptText, "token"), arg_guard()},
       .body = unfinished},
      {.name = "set_primary_character_image",
       .args = {arg(ArgKind::Text, "characterId"), arg(ArgKind::Text, "imageId"), arg_guard()},
       .body = unfinished},
      {.name = "update_character",
       .args = {arg(ArgKind::Text, "characterId"), arg_record("body", "CharacterUpdate", models::read_character_update),
                arg_guard()},
       .body = unfinished},
  };
  return rows;
}

}  // namespace drawlark
