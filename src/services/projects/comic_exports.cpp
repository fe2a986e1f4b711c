/*
 * Exports a comic project's selected shot images as a single picture or as an archive.
 * export_inputs loads the project name first and then the images, refusing a project with none.
 * export_comic_strip and export_zip each pass a writer to write_export_temporary, which picks a
 * random name in the exports folder, records it as a leftover before writing, and drops that
 * record if writing fails. The page then calls save_export_file with the returned names; it checks
 * them, runs the save-as flow, deletes the temporary file and forgets the leftover.
 */
#include "services/projects/comic_exports.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/text_codec.h"
#include "base/uuid_text.h"
#include "db/sql.h"
#include "providers/comic_strip.h"
#include "providers/export_zip.h"
#include "services/runtime/leftovers.h"
#include "services/runtime/save_as.h"

namespace drawlark {

namespace fs = std::filesystem;

namespace {

// The LEFT JOIN yields one row per shot in index order; a shot without a selected image gives
// NULL, which collect_export_images skips.
constexpr const char* kExportImagesSql =
    "SELECT si.storage_key\n"
    "           FROM shots s\n"
    "           LEFT JOIN shot_images si ON si.id = s.selected_image_id\n"
    "           WHERE s.project_id = ?\n"
    "           ORDER BY s.\"index\"";

// Keeps "-", ".", "_", the full-width full stop, any alphabetic code point and decimal, letter or
// other numbers; spaces, slashes, other punctuation and symbols are dropped.
bool keeps_in_export_name(UChar32 c) {
  if (c == '-' || c == '.' || c == '_' || c == 0xFF0E) return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// Project name and images, each refused as the page expects.
Result<std::vector<models::ExportImage>> export_inputs(const WorkspaceSession& workspace, const std::string& project_id,
                                                       std::string& name) {
  // The project is checked before its images, so a missing project is reported as not found, never
  // as having no images.
  name = TRY(load_project_name(*workspace.pool, project_id));
  auto images = TRY(collect_export_images(*workspace.pool, project_id));
  if (images.empty()) return fail("没有可导出的分镜图", ErrorCode::NoImages);
  return images;
}

}  // namespace

OJson export_temp_file_json(const ExportTempFile& file) {
  OJson out = OJson::object();
  out["filename"] = file.filename;
  out["temp_path"] = file.temp_path;
  return out;
}

Result<std::string> load_project_name(DbPool& pool, const std::string& project_id) {
  auto name = TRY(with_db(pool, "查询项目失败", [&](SQLite::Database& db) {
    return query_row(
        db, "SELECT name FROM projects WHERE id = ?",
        [](SQLite::Statement& row) { return row.getColumn(0).getString(); }, project_id);
  }));
  if (!name) return fail("项目不存在", ErrorCode::NotFound);
  return std::move(*name);
}

std::string export_key_extension(std::string_view storage_key) {
  // The last dot counts: "page.v2.JPG" gives "jpg".
  const auto dot = storage_key.rfind('.');
  if (dot == std::string_view::npos) return "png";
  return ascii_lower(storage_key.substr(dot + 1));
}

Result<std::vector<models::ExportImage>> collect_export_images(DbPool& pool, const std::string& project_id) {
  auto keys = TRY(with_db(pool, "查询分镜失败", [&](SQLite::Database& db) {
    return query_rows(
        db, kExportImagesSql,
        [](SQLite::Statement& row) -> std::optional<std::string> {
          const auto column = row.getColumn(0);
          if (column.isNull()) return std::nullopt;
          return column.getString();
        },
        project_id);
  }));
  std::vector<models::ExportImage> images;
  // The counter moves only for kept images, so numbering stays dense: images at shots 0, 2 and 3
  // get indices 0, 1 and 2.
  std::uint32_t counter = 0;
  for (auto& key : keys) {
    if (!key) continue;
    std::string extension = export_key_extension(*key);
    images.push_back({.storage_key = std::move(*key), .extension = std::move(extension), .index = counter++});
  }
  return images;
}

std::string export_base_name(std::string_view project_name) {
  std::string kept;
  // Walks the name one UTF-8 code point at a time. U8_NEXT gives a negative c for an ill-formed
  // sequence, which is dropped, and kept characters are copied as their original bytes. For
  // example, "My Comic/01" becomes "MyComic01".
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(project_name.data());
  const auto length = static_cast<std::int32_t>(project_name.size());
  std::int32_t at = 0;
  while (at < length) {
    const std::int32_t start = at;
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    if (c >= 0 && keeps_in_export_name(c)) kept.append(project_name.substr(start, at - start));
  }
  return kept.empty() ? std::string("comic") : kept;
}

Result<ExportTempTarget> new_export_temp_target(const fs::path& exports_dir, std::string_view extension) {
  // A v4 UUID without its hyphens gives 32 hex digits, so each export gets its own name.
  std::string digits = Uuid::random_v4().str();
  std::erase(digits, '-');
  std::string name = fmt::format("{}.{}", digits, extension);
  std::error_code ec;
  // create_directories reports no error when the folder already exists.
  fs::create_directories(exports_dir, ec);
  if (ec) return fail(fmt::format("创建导出临时目录失败: {}", ec.message()), ErrorCode::Error);
  fs::path path = exports_dir / name;
  return ExportTempTarget{std::move(name), std::move(path)};
}

namespace {

// A new export temporary, recorded as a leftover before it is written: until the page saves it
// (or the write fails) a kill leaves it to the next open's sweep. `write` makes the file.
template <class Write>
Result<ExportTempFile> write_export_temporary(const WorkspaceSession& workspace, const std::string& base_name,
                                              std::string_view extension, Write&& write) {
  auto target = TRY(new_export_temp_target(workspace.exports_dir, extension));
  // Recorded before anything is written, so a kill during the write still leaves a record for the
  // next sweep; a failed record stops here before any file exists.
  TRY(record_leftover(*workspace.pool, LeftoverKind::ExportTemporary, target.path));
  if (auto written = std::forward<Write>(write)(target.path); !written) {
    forget_leftover(*workspace.pool, LeftoverKind::ExportTemporary, target.path);  // the writer left nothing
    return fail(std::move(written).error());
  }
  // filename is the proposed download name; temp_path is only the bare temporary name, which
  // save_export_file resolves against the exports folder.
  return ExportTempFile{fmt::format("{}.{}", base_name, extension), std::move(target.name)};
}

}  // namespace

Result<ExportTempFile> export_comic_strip(const WorkspaceSession& workspace, const std::string& project_id,
                                          std::string_view mode) {
  std::string name;
  auto images = TRY(export_inputs(workspace, project_id, name));
  // The writer runs synchronously inside write_export_temporary, so capturing images by reference
  // is enough.
  return write_export_temporary(workspace, export_base_name(name), "png", [&](const fs::path& path) {
    return compose_comic_strip(images, mode, workspace.storage_dir, path);
  });
}

Result<ExportTempFile> export_zip(const WorkspaceSession& workspace, const std::string& project_id) {
  std::string name;
  auto images = TRY(export_inputs(workspace, project_id, name));
  return write_export_temporary(workspace, export_base_name(name), "zip", [&](const fs::path& path) {
    return write_export_zip(images, workspace.storage_dir, path);
  });
}

Result<std::optional<std::string>> save_export_file(HostHandle& host, const WorkspaceSession& workspace,
                                                    std::string_view filename, std::string_view temp_path) {
  // The extension is compared case-sensitively, so "comic.PNG" or a name with no dot is refused.
  const auto dot = filename.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : filename.substr(dot + 1);
  if (dot == std::string_view::npos || (extension != "zip" && extension != "png"))
    return fail("无效的漫画导出文件名", ErrorCode::Error);

  // A name that does not resolve, is not a regular file, or cannot be checked is reported as
  // missing.
  const auto path = resolve_export_temp_path(workspace.exports_dir, temp_path, extension);
  std::error_code ec;
  if (!path || !fs::is_regular_file(*path, ec) || ec) return fail("当前工作区的导出文件不存在", ErrorCode::NotFound);

  auto saved = save_export_as(host, *path, filename, "导出漫画", workspace.pool.get());
  // The error code is overwritten and not checked: a failed removal does not change the answer.
  fs::remove(*path, ec);  // whatever the flow answered; a file that stays changes nothing
  forget_leftover(*workspace.pool, LeftoverKind::ExportTemporary, *path);
  return saved;
}

}  // namespace drawlark
