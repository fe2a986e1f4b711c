// The character commands that start or end a reference sheet: creating a person or a product,
// saving a character whose sheet is ready, asking for a new sheet; and the readers of the stored
// source pictures.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "models/character.h"
#include "providers/image_generation.h"
#include "services/library/reference_inputs.h"

namespace drawlark {

class DbPool;
class PermitLine;
class TaskPool;
struct WorkspaceSession;

// Where sheet runs go and how they reach the image service.
struct SheetStarter {
  TaskPool& tasks;
  PermitLine& line;  // the core's line of character sheets
  ImageGenerationSettings image_settings;
  UploadDecoders& decoders;  // the source pictures of a create
};

// create_character: the rules in their order (kind, cross-kind, person or product rules, style,
// login), the source pictures normalised before any transaction, the row (generating, its own id
// as generation id) and its source pictures in one transaction, then the sheet run is queued and
// the new character answered.
Result<models::CharacterView> create_character_body(const SheetStarter& starter, const WorkspaceSession& ws,
                                                    const models::CharacterCreate& body,
                                                    const std::optional<std::string>& token);

// finalize_character: a pending character whose main sheet file is there becomes active.
Result<models::CharacterView> finalize_character(DbPool& pool, const std::filesystem::path& storage_dir,
                                                 std::string_view character_id);

// regenerate_character_image: a character that is not generating is marked generating under a new
// generation id (an active one keeps its sheets and returns to active if the run fails), and a run
// is queued.
Result<models::CharacterView> regenerate_character_image(const SheetStarter& starter, const WorkspaceSession& ws,
                                                         const std::string& character_id,
                                                         const std::optional<std::string>& token);

// list_clothing_sources / list_product_sources: the stored pictures of a person / a product.
Result<std::vector<std::string>> list_character_sources(DbPool& pool, std::string_view character_id,
                                                        ReferenceSourceKind kind);

}  // namespace drawlark
