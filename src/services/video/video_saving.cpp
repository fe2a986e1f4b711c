/*
 * Builds the file names offered when saving a video project's output and runs the two exports.
 * Each export reads its row joined to the project through with_db, turns an absent row or a failed
 * check into an AppError, and only then hands the stored file's path and the proposed name to
 * save_export_as. A segment export also requires status "done" and a storage key that opens as a
 * file. The finished video export trusts save_export_as to refuse a missing file. Both names come
 * from video_file_stem, and segment names also use segment_number.
 */
#include "services/video/video_saving.h"

#include <filesystem>
#include <limits>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/file_beneath.h"
#include "base/text_codec.h"
#include "db/pool.h"
#include "db/row.h"
#include "db/sql.h"
#include "services/runtime/save_as.h"
#include "services/runtime/sessions.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;

// The stem returned when no character of the project name is kept.
constexpr std::string_view kUnnamed = "未命名";

// A separator is the space, one of the nine listed punctuation characters, or any character
// is_white_space accepts.
bool is_name_separator(char32_t c) {
  switch (c) {
    case U' ':
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      return is_white_space(c);
  }
}

// Fields in the order of the segment query's columns; storage_key is optional because the column
// can be NULL.
struct SegmentLookup {
  std::string type;
  std::string name;
  std::int64_t group_index = 0;
  std::string status;
  std::optional<std::string> storage_key;
};

// Reads the current row by column name, so the order of the SELECT list does not matter.
SegmentLookup read_segment_lookup(SQLite::Statement& q) {
  const db::Row row(q);
  return SegmentLookup{.type = row.text("type"),
                       .name = row.text("name"),
                       .group_index = row.i64("group_index"),
                       .status = row.text("status"),
                       .storage_key = row.opt_text("storage_key")};
}

struct ClipLookup {
  std::string storage_key;
  std::string name;
};

// Unlike the segment lookup, storage_key is read as plain text here.
ClipLookup read_clip_lookup(SQLite::Statement& q) {
  const db::Row row(q);
  return ClipLookup{.storage_key = row.text("storage_key"), .name = row.text("name")};
}

// The group's position from 1; the last index has no successor in 64 bits, so it is written apart.
std::string segment_number(std::int64_t group_index) {
  // Adding 1 to the largest int64 would overflow, so its successor's decimal text is returned
  // directly. Otherwise the number is padded to two digits: 0 gives "01", 9 gives "10", 99 gives
  // "100".
  if (group_index == std::numeric_limits<std::int64_t>::max()) return "9223372036854775808";
  return fmt::format("{:02}", group_index + 1);
}

}  // namespace

// Separators only arm pending_space; a space is written just before the next kept character.
// Leading runs are dropped because stem is still empty, and trailing runs are dropped because
// nothing follows them. Example: " 我的 / 片 " gives "我的 片".
std::string video_file_stem(std::string_view name) {
  std::string stem;
  stem.reserve(name.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len = 0;
    const char32_t c = decode_utf8_at(name, i, len);
    if (is_name_separator(c)) {
      // An empty stem means a leading run, which must not produce a space.
      pending_space = !stem.empty();
    } else {
      if (pending_space) stem += ' ';
      pending_space = false;
      stem.append(name.substr(i, len));  // as it came, bytes that are no UTF-8 included
    }
    i += len;
  }
  return stem.empty() ? std::string(kUnnamed) : stem;
}

std::string segment_file_name(std::string_view project_name, std::int64_t group_index) {
  // Example: project "我的 片" with group 0 gives "我的 片-第01段.mp4".
  return fmt::format("{}-第{}段.mp4", video_file_stem(project_name), segment_number(group_index));
}

std::string finished_video_file_name(std::string_view project_name) {
  return fmt::format("{}-成片.mp4", video_file_stem(project_name));
}

Result<std::optional<std::string>> export_video_segment(HostHandle& host, const WorkspaceSession& workspace,
                                                        std::string_view project_id, std::string_view segment_id) {
  const auto found = TRY(with_db(*workspace.pool, "查询视频分段失败", [&](SQLite::Database& db) {
    // Both the segment id and the project id must match, so another project's segment reads as not
    // found.
    return query_row(db,
                     "SELECT p.type, p.name, s.group_index, s.status, s.storage_key FROM video_segments s "
                     "JOIN projects p ON p.id = s.project_id WHERE s.id = ? AND s.project_id = ?",
                     read_segment_lookup, std::string(segment_id), std::string(project_id));
  }));
  if (!found) return fail("视频分段不存在", ErrorCode::NotFound);
  if (found->type != "video") return fail("仅视频项目可下载视频分段", ErrorCode::Error);
  if (found->status != "done") return fail("该视频分段尚未生成完成，请完成后再下载", ErrorCode::Error);
  std::optional<fs::path> file;
  // A NULL or blank storage key skips the check and ends as the missing-file error.
  if (found->storage_key && !is_blank(*found->storage_key)) {
    // Only a regular file reached without a link counts (the guarded open of every stored file).
    const fs::path candidate = workspace.storage_dir / *found->storage_key;
    // The opened handle is only tested and then discarded; the path given to save_export_as is
    // built separately from the same key.
    if (FileBeneath::open(workspace.storage_dir, *found->storage_key).is_open()) file = candidate;
  }
  if (!file) return fail("分段视频文件缺失，请重新生成该分段后再下载", ErrorCode::Error);
  return save_export_as(host, *file, segment_file_name(found->name, found->group_index), "保存视频分段",
                        workspace.pool.get());
}

Result<std::optional<std::string>> export_video_clip(HostHandle& host, const WorkspaceSession& workspace,
                                                     std::string_view project_id) {
  const auto found = TRY(with_db(*workspace.pool, "查询成片失败", [&](SQLite::Database& db) {
    // Newest by created_at; an unknown project and a project without clips both come back as no
    // row.
    return query_row(db,
                     "SELECT c.storage_key, p.name FROM video_clips c JOIN projects p ON p.id = c.project_id "
                     "WHERE c.project_id = ? ORDER BY c.created_at DESC LIMIT 1",
                     read_clip_lookup, std::string(project_id));
  }));
  if (!found) return fail("还没有成片，请先合并导出", ErrorCode::Error);
  // The path is passed on unchecked; this is the only export that does not test the file first.
  return save_export_as(host, workspace.storage_dir / found->storage_key, finished_video_file_name(found->name),
                        "导出成片", workspace.pool.get());
}

}  // namespace drawlark
