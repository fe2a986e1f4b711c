// The character library's own commands: listing, reading, editing and deleting characters, and
// working on their reference sheets (listing, choosing the main sheet, deleting one). Creation and
// sheet generation live in their own files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "models/character.h"

namespace drawlark {

class DbPool;
class UploadDecoders;
struct WorkspaceSession;

// Every character, most recently updated first, then most recently created, then insertion order;
// each with its view. "查询角色列表失败: {}" when the list cannot be read.
Result<std::vector<models::CharacterView>> list_character_views(DbPool& pool);

// Deletes the character with its sheets, source pictures and shot bindings, then the sheets' files
// that no row names any more. A generating product, or a generating person with clothing
// pictures, is refused ("设定图生成中，请完成后再删除", invalid_character); a character that is gone
// meanwhile answers "角色不存在" (not_found).
Result<void> remove_character(const WorkspaceSession& session, std::string_view character_id);

// The write-locked part of remove_character: deletes the rows and answers the keys of the files
// that may go (the stored keys that no remaining row names).
Result<std::vector<std::string>> delete_character_rows(DbPool& pool, std::string_view character_id);

// Edits a character that is not generating, by its kind's rules; never starts a generation and
// never changes the status or the sheets. New source pictures are normalised (on `decoders`) before
// the transaction. Answers the view read back after the commit.
Result<models::CharacterView> edit_character(DbPool& pool, UploadDecoders& decoders, std::string_view character_id,
                                             const models::CharacterUpdate& update);

// The character's sheets, the main sheet first, then the others oldest first.
Result<std::vector<models::CharacterImageView>> list_sheets_of_character(DbPool& pool, std::string_view character_id);

// Makes the image the character's only main sheet, while it still belongs to the character (else
// "图片不存在", not_found, and nothing changes). Answers the image read back.
// The write-locked part of choose_main_sheet: the flags of every sheet of the character, while the
// image is still one of them; answers the image as it was committed.
Result<models::CharacterImage> set_main_sheet_flag(DbPool& pool, std::string_view character_id,
                                                   std::string_view image_id);

Result<models::CharacterImageView> choose_main_sheet(DbPool& pool, std::string_view character_id,
                                                     std::string_view image_id);

// Deletes one sheet (a saved product keeps at least one, a generating product none can be
// deleted); when it was the main sheet the oldest remaining one takes its place. Its file goes
// after the commit when no row names it any more.
Result<void> remove_sheet(const WorkspaceSession& session, std::string_view character_id, std::string_view image_id);

}  // namespace drawlark
