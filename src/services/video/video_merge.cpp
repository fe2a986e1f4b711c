/*
 * Joins a video project's finished segments into one mp4 and records it as the project's only
 * clip. merge_finished_video reads the segments and the planned groups in one read transaction,
 * refuses a partial merge unless allowed, opens every mergeable file beneath the storage folder
 * and lets concat_segments join them inside a private work folder. The result is copied into
 * storage under a key reserved as pending. One write transaction then deletes the older clip rows,
 * inserts the new one and settles the pending record, and only after that are the old clips' files
 * removed.
 */
#include "services/video/video_merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "base/file_beneath.h"
#include "base/file_copy.h"
#include "base/settings.h"
#include "base/text_codec.h"
#include "base/uuid_text.h"
#include "db/pool.h"
#include "db/sql.h"
#include "models/rows.h"
#include "services/runtime/leftovers.h"
#include "services/runtime/pending_files.h"
#include "services/runtime/private_files.h"
#include "services/runtime/sessions.h"
#include "services/runtime/storage.h"
#include "services/storyboard/storyboard.h"
#include "services/storyboard/storyboard_db.h"

namespace drawlark {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "services.video_merge";
constexpr const char* kProjectType = "SELECT type FROM projects WHERE id = ?";
constexpr const char* kDeleteClip = "DELETE FROM video_clips WHERE id = ?";
constexpr const char* kInsertClip =
    "INSERT INTO video_clips (id, project_id, storage_key, duration, format, params) VALUES (?, ?, ?, ?, 'mp4', ?)";
constexpr std::string_view kReadAction = "读取合并分段失败";
constexpr std::string_view kSaveRowAction = "保存成片记录失败";
// Each merged segment counts as 15 seconds, so four merged segments are recorded as 60.0.
constexpr double kSegmentSeconds = 15.0;

// Built once on first use; it selects the same rows as the segment list: non-negative group
// indexes, in group order.
const std::string& segments_sql() {
  static const std::string sql = select_from(
      models::kVideoSegmentColumns, "video_segments WHERE project_id = ? AND group_index >= 0 ORDER BY group_index");
  return sql;
}

const std::string& clips_sql() {
  // All of the project's clips, unordered; every one read here is deleted when a new clip is
  // saved.
  static const std::string sql = select_from(models::kVideoClipColumns, "video_clips WHERE project_id = ?");
  return sql;
}

// Takes column 0 as text and is used by the project type query.
std::string read_text(SQLite::Statement& row) { return row.getColumn(0).getString(); }

AppError file_failure(const std::string& reason) {
  return AppError::internal(fmt::format("保存成片文件失败: {}", reason));
}

// An errno of zero is mapped to EIO so that a failure never becomes an empty error_code, which
// callers would read as success.
std::error_code errno_code(int err) { return {err ? err : EIO, std::generic_category()}; }

// The private working folder of one merge, removed with everything in it however the merge ends.
// Recorded in the workspace's ledger before it is made, so that a kill meanwhile leaves it to the
// next open's sweep.
class WorkFolder {
 public:
  // Up to 100 random names are tried. Each name is recorded in the ledger before mkdir and
  // forgotten if mkdir fails. EEXIST means a clash, and another name is tried; any other error
  // ends the attempt at once. After 100 clashes the attempt fails with the EEXIST message.
  static Result<WorkFolder> make(DbPool& ledger, const fs::path& root) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const fs::path path = root / ("drawlark-merge-" + random_hex_text(3));
      TRY(record_leftover(ledger, LeftoverKind::MergeFolder, path));
      if (::mkdir(path.c_str(), kPrivateFolderMode) == 0) {
        ::chmod(path.c_str(), kPrivateFolderMode);
        return WorkFolder(ledger, path);
      }
      const int error = errno;
      forget_leftover(ledger, LeftoverKind::MergeFolder, path);
      if (error != EEXIST)
        return fail(fmt::format("创建合成临时目录失败: {}", errno_code(error).message()), ErrorCode::Error);
    }
    return fail(fmt::format("创建合成临时目录失败: {}", errno_code(EEXIST).message()), ErrorCode::Error);
  }
  // The moved-from object keeps an empty path, so its destructor removes nothing.
  WorkFolder(WorkFolder&& other) noexcept : ledger_(other.ledger_), path_(std::exchange(other.path_, {})) {}
  WorkFolder& operator=(WorkFolder&&) = delete;
  // The ledger record is forgotten only after a full removal. If removal fails, the record stays
  // for the next open's sweep.
  ~WorkFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec)
      spdlog::warn("[{}] 合成临时目录未能删除: {}: {}", kLog, path_.string(), ec.message());
    else
      forget_leftover(*ledger_, LeftoverKind::MergeFolder, path_);
  }
  const fs::path& path() const { return path_; }

 private:
  WorkFolder(DbPool& ledger, fs::path path) : ledger_(&ledger), path_(std::move(path)) {}
  DbPool* ledger_;
  fs::path path_;
};

// Owns a descriptor and closes it on scope exit; -1 means there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies the file into the storage folder as <key>: written under the hidden temporary name that
// remove_storage_file_and_temporary knows, then renamed. A failure leaves nothing behind.
std::error_code copy_into_storage(const fs::path& source, const fs::path& folder, const std::string& key) {
  if (auto ec = create_private_folders(folder)) return ec;
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return errno_code(errno);
  // The temporary name is the key with a leading dot and a ".part" suffix, in the same folder, so
  // the later rename stays within one folder.
  const fs::path temp = folder / ("." + key + ".part");
  Fd out{create_private_file(temp)};
  if (out.fd < 0) return errno_code(errno);
  std::error_code ec;
  // copy_contents answers zero on success or an errno value.
  if (int err = copy_contents(in.fd, out.fd)) ec = errno_code(err);
  // The descriptor is taken out of `out` first so that Fd's destructor does not close it a second
  // time. A close error other than EINTR fails the copy.
  const int closed = ::close(std::exchange(out.fd, -1));
  if (!ec && closed != 0 && errno != EINTR) ec = errno_code(errno);
  // The rename happens only if both the copy and the close succeeded. On any error the temporary
  // file is removed, and errors from that removal are ignored.
  if (!ec) fs::rename(temp, folder / key, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
  }
  return ec;
}

// What the merge read in one state of the project.
struct MergeInput {
  std::vector<models::VideoSegment> segments;
  std::vector<std::int64_t> planned_groups;
};

// The checks run in this order: the project exists, it is a video project, it has at least one
// stored segment, and at least one segment is mergeable. Only then is the storyboard read for the
// planned group indexes.
Result<MergeInput> read_merge_input(DbPool& pool, const std::string& project_id) {
  return read_transaction(pool, kReadAction, [&](SQLite::Database& db) -> Result<MergeInput> {
    auto type = TRY(with_db(db, "查询项目失败",
                            [&](SQLite::Database& c) { return query_row(c, kProjectType, read_text, project_id); }));
    if (!type) return fail("项目不存在", ErrorCode::NotFound);
    if (*type != "video") return fail("仅视频项目可导出，请前往视频工作台使用", ErrorCode::Error);

    MergeInput input;
    input.segments = TRY(with_db(db, "查询视频分段失败", [&](SQLite::Database& c) {
      return query_rows(c, segments_sql(), models::read_video_segment, project_id);
    }));
    if (input.segments.empty()) return fail("还没有视频分段，请先生成视频", ErrorCode::Error);
    if (keep_mergeable_segments(input.segments).empty())
      return fail("还没有可合并的视频分段，请先生成成功至少一个分段", ErrorCode::Error);

    const auto shots = TRY(load_storyboard_shots(db, project_id));
    // The grouping alone: the style prompt changes prompts, never groups.
    for (const SegmentGroup& group : plan_segment_groups(shots)) input.planned_groups.push_back(group.group_index);
    return input;
  });
}

// ordered_json keeps "mode" before "segment_ids"; the ids follow the group order of merged, for
// example {"mode":…,"segment_ids":["a","b"]}.
std::string params_text(std::string_view mode, const std::vector<const models::VideoSegment*>& merged) {
  nlohmann::ordered_json params;
  params["mode"] = mode;
  params["segment_ids"] = nlohmann::ordered_json::array();
  for (const auto* segment : merged) params["segment_ids"].push_back(segment->id);
  return params.dump();
}

// Drops the new file and its pending record; without a connection the file goes and the record
// waits for the next open's sweep.
void drop_new_file(DbPool& pool, const fs::path& storage, const std::string& key) {
  if (auto lease = pool.acquire())
    drop_pending_file(lease->db(), storage, key);
  else
    remove_storage_file_and_temporary(storage, key);
}

}  // namespace

// A segment is mergeable when its status is "done" and its storage key is non-blank after trimming
// white space. The pointers point into the caller's segments, so they must not outlive that
// storage.
std::vector<const models::VideoSegment*> keep_mergeable_segments(std::span<const models::VideoSegment> segments) {
  std::vector<const models::VideoSegment*> kept;
  for (const models::VideoSegment& s : segments)
    if (s.status == "done" && s.storage_key && !trim_white_space(*s.storage_key).empty()) kept.push_back(&s);
  return kept;
}

// Unfinished stored rows plus planned groups with no row in any status. Example: rows at groups 0,
// 1 and 2 with only 0 and 2 done, and a plan of 0 to 3, give 1 unfinished plus 1 missing, which is
// 2. Unfinished rows beyond the plan are counted too.
std::int64_t merge_pending_count(std::span<const models::VideoSegment> segments,
                                 std::span<const std::int64_t> planned_groups) {
  const std::int64_t unfinished =
      std::int64_t(segments.size()) - std::int64_t(keep_mergeable_segments(segments).size());
  std::set<std::int64_t> stored;
  for (const models::VideoSegment& s : segments) stored.insert(s.group_index);
  std::int64_t missing = 0;
  for (std::int64_t group : planned_groups)
    if (!stored.contains(group)) ++missing;
  return unfinished + missing;
}

fs::path merge_temp_root() { return system_temp_folder(); }

Result<models::VideoClipView> merge_finished_video(const WorkspaceSession& session, std::string_view project_id_text,
                                                   bool allow_partial, const MergeOptions& options) {
  const std::string project_id(project_id_text);
  DbPool& pool = *session.pool;
  const fs::path& storage = session.storage_dir;

  const MergeInput input = TRY(read_merge_input(pool, project_id));
  const std::int64_t pending = merge_pending_count(input.segments, input.planned_groups);
  if (pending > 0 && !allow_partial)
    return fail(fmt::format("还有 {} 个分段未完成，请确认跳过后再合并已完成的分段", pending), ErrorCode::Error);

  // FFmpeg reads each stored segment through the descriptor the guarded open gave, never by its
  // path: a link, FIFO or device at a key is refused here, before any FFmpeg runs.
  const auto merged = keep_mergeable_segments(input.segments);
  // opened holds every file open until the function returns, which is past concat_segments;
  // concat_segments receives only the reopen paths in files.
  std::vector<FileBeneath> opened;
  std::vector<fs::path> files;
  opened.reserve(merged.size());
  files.reserve(merged.size());
  for (const auto* segment : merged) {
    FileBeneath file = FileBeneath::open(storage, *segment->storage_key);
    // The group index is shown plus one, so group 0 is reported as segment 1.
    if (!file.is_open())
      return fail(fmt::format("{}: 第 {} 段视频文件缺失或无法读取 ({})", kReadAction, segment->group_index + 1,
                              errno_code(file.error()).message()),
                  ErrorCode::Error);
    files.push_back(file.reopen_path());
    opened.push_back(std::move(file));
  }

  // The join and its working files live in the private folder; it goes on every way out.
  const WorkFolder work =
      TRY(WorkFolder::make(pool, options.temp_root.empty() ? merge_temp_root() : options.temp_root));
  // The output name uses the 32 hex digits of a fresh random UUID, with the dashes removed.
  std::string hex = Uuid::random_v4().str();
  std::erase(hex, '-');
  const fs::path output = work.path() / fmt::format("vexa-export-{}.mp4", hex);
  // concat_segments answers the join mode it used, which is stored in the clip's params.
  const std::string mode = TRY(concat_segments(files, output, options.concat));

  // The key is reserved as a pending file before anything is copied, so a copied file is always
  // covered by a pending record until it is settled or dropped.
  const std::string key = TRY(with_db(
      pool, "保存成片文件失败", [&](SQLite::Database& db) { return reserve_pending_file(db, "mp4", file_failure); }));
  if (auto ec = copy_into_storage(output, storage, key)) {
    drop_new_file(pool, storage, key);
    return fail(file_failure(ec.message()));
  }

  const std::string id = Uuid::random_v4().str();
  const double duration = double(merged.size()) * kSegmentSeconds;
  const std::string params = params_text(mode, merged);
  // This one lease serves both the write transaction and, on failure, the dropping of the new
  // file.
  auto lease = pool.acquire();
  if (!lease) {
    drop_new_file(pool, storage, key);
    return fail(db_failure(kSaveRowAction, lease.error().message));
  }
  // The older clips give way to the new one in one transaction: a failure keeps them.
  using OldClips = std::vector<models::VideoClip>;
  // The transaction reads the old clips, deletes each of them, inserts the new row and settles the
  // pending key. If any step fails, the whole transaction fails, the older clips stay and the new
  // file is dropped below.
  auto replaced = write_transaction(lease->db(), kSaveRowAction, [&](DbTx& tx) -> Result<OldClips> {
    auto old = TRY(tx.step("查询旧成片失败", [&](SQLite::Database& db) {
      return query_rows(db, clips_sql(), models::read_video_clip, project_id);
    }));
    for (const models::VideoClip& clip : old) TRY(tx.exec(kSaveRowAction, kDeleteClip, clip.id));
    TRY(tx.exec(kSaveRowAction, kInsertClip, id, project_id, key, duration, params));
    TRY(settle_pending_file(tx, kSaveRowAction, key));
    return old;
  });
  if (!replaced) {
    drop_pending_file(lease->db(), storage, key);
    return fail(std::move(replaced).error());
  }
  // Old files are removed only after the commit, so a failed save never leaves a clip row whose
  // file is gone. The answered old list matches the rows this transaction deleted.
  for (const models::VideoClip& clip : *replaced) remove_storage_file(storage, clip.storage_key);

  // created_at is left empty because the stored row's time is not read back.
  return models::VideoClipView{.id = id, .storage_key = key, .duration = duration, .format = "mp4", .created_at = ""};
}

}  // namespace drawlark
