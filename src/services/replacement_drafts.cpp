/*
 * Reads a replacement project's stored JSON document only far enough to get the clip id, the
 * submission and the batch pause flag, and refuses some text that a plain parse would accept. A
 * SAX pass through DraftTextCheck catches deep nesting and keys given twice in the records read,
 * and a DOM parse then supplies the values. load_replacement_draft fetches the column through
 * with_db and query_row, and hide_storage_failure sends database failures to the log while the
 * page gets a generic message. ReplacementLock hands out turns in arrival order through tickets.
 * remove_import_dir deletes a clip folder named by the parsed UUID.
 */
#include "services/replacement_drafts.h"

#include <exception>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/json_errors.h"
#include "base/uuid_text.h"
#include "db/pool.h"
#include "db/sql.h"
#include "services/sessions.h"

namespace drawlark {
namespace {

constexpr std::string_view kLog = "services.replacement_drafts";
constexpr std::size_t kMaxDepth = 128;        // this many levels of nesting or more are refused
constexpr std::size_t kDraftArrayFields = 9;  // fields of the document's array form
// These positions must stay in step with the "[0]", "[6]" and "[8]" paths that
// DraftTextCheck::open checks; if one moved without the other, duplicate keys in that record would
// pass unchecked.
constexpr std::size_t kClipPosition = 0;
constexpr std::size_t kSubmissionPosition = 6;
constexpr std::size_t kBatchPosition = 8;

// The type is bound as well as the id, so a project of another type finds no row and is reported
// as not found.
constexpr char kSelectDraft[] = "SELECT replacement_draft FROM projects WHERE id = ? AND type = ?";
constexpr std::string_view kStorageFailed = "视频换人项目存储失败";

// A failure of the project's storage reaches the log ("<action>: <database error>"), never the page.
AppError hide_storage_failure(const AppError& failure) {
  spdlog::warn("[{}] {}", kLog, failure.message);
  return AppError::make("暂时无法读取或保存视频换人项目，请重试", ErrorCode::Error);
}

// Checks what a JSON parse alone lets through: nesting depth, and keys given twice in the records
// this reader reads (the document, its clip, submission and batch, in either form).
class DraftTextCheck : public nlohmann::json_sax<Json> {
 public:
  // Holds the first fault found; sax_parse stops as soon as any handler returns false.
  std::optional<std::string> fault;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  // Duplicates are looked for only in checked frames. The key is kept as pending_key so that the
  // value after it gets the path "<parent>/<key>".
  bool key(string_t& key) override {
    Frame& frame = frames_.back();
    if (frame.checked && !frame.keys.insert(key).second) {
      fault = duplicate_field(key);
      return false;
    }
    frame.pending_key = key;
    return true;
  }
  // Keeps the library's own description so that read_project_draft can pass it on for the log.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    fault = e.what();
    return false;
  }

 private:
  // One frame per open object or array. path is "" for the root, "/clip" for a root member, or
  // "[6]" for a root array element. keys are the keys seen so far, and next_index is the position
  // the next array element takes.
  struct Frame {
    bool object;
    bool checked;
    std::string path;
    std::set<std::string> keys;
    std::string pending_key;
    std::size_t next_index = 0;
  };

  // The path of the value that starts now, moving the parent array's position on.
  std::string child_path() {
    // An empty stack means the root value, whose path is "". Example: in the array form, the
    // seventh root element gets "[6]"; in the object form, the member after key "clip" gets
    // "/clip".
    if (frames_.empty()) return "";
    Frame& parent = frames_.back();
    if (parent.object) return parent.path + "/" + parent.pending_key;
    return parent.path + "[" + std::to_string(parent.next_index++) + "]";
  }
  bool value() {
    // Scalars still call child_path so that array positions advance. Without it, an object after
    // three numbers in the root array would be numbered "[0]" and checked by mistake.
    child_path();
    return true;
  }
  bool open(bool object) {
    // The root container arrives with an empty stack (0 + 1 < 128). The container that would be
    // the 128th open level finds 127 frames and is refused, so at most 127 levels pass.
    if (frames_.size() + 1 >= kMaxDepth) {
      fault = "recursion limit exceeded";
      return false;
    }
    std::string path = child_path();
    static const std::set<std::string> kRecords = {"", "/clip", "[0]", "/submission", "[6]", "/batch", "[8]"};
    // Only objects can hold keys, so an array found at one of these paths is never checked.
    const bool checked = object && kRecords.contains(path);
    frames_.push_back(Frame{object, checked, std::move(path), {}, {}, 0});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
};

// Answers a pointer into `object`, or null when the key is absent; the pointer lives only as long
// as the document.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Only id is read and it must be a string; any other clip fields are ignored.
std::expected<ImportedClip, std::string> read_clip(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct ImportedClip"));
  const Json* id = member(value, "id");
  if (!id) return std::unexpected(missing_field("id"));
  if (!id->is_string()) return std::unexpected(invalid_type(*id, "a string"));
  return ImportedClip{id->get<std::string>()};
}

std::expected<std::optional<ReplacementBatch>, std::string> read_batch(const Json* value) {
  // An absent batch and a JSON null both mean that there is no batch.
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_array()) return ReplacementBatch{};  // paused cannot be told here: not paused
  if (!value->is_object()) return std::unexpected(invalid_type(*value, "struct ReplacementBatch"));
  ReplacementBatch batch;
  if (const Json* paused = member(*value, "paused")) {
    if (!paused->is_boolean()) return std::unexpected(invalid_type(*paused, "a boolean"));
    batch.paused = paused->get<bool>();
  }
  return batch;
}

}  // namespace

// Each caller draws the next ticket and sleeps until serving_ reaches it. Example: with tickets 0,
// 1 and 2 drawn, the holder of 1 runs only after ticket 0 is released.
void ReplacementLock::lock() {
  std::unique_lock guard(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(guard, [&] { return serving_ == ticket; });
}

// No owner is recorded; releasing just moves serving_ on, which is why any thread may unlock.
void ReplacementLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    ++serving_;
  }
  // notify_all is needed because each waiter waits for its own ticket; notify_one could wake a
  // thread whose turn has not come.
  turn_.notify_all();
}

bool ReplacementLock::try_lock() {
  std::lock_guard guard(mutex_);
  if (serving_ != next_ticket_) return false;  // held, or others wait before us
  // serving_ equals next_ticket_, so the ticket drawn here is already being served and the lock is
  // held at once.
  ++next_ticket_;
  return true;
}

// A function-local static gives one instance per process, built on the first call.
ReplacementLock& replacement_file_lock() {
  static ReplacementLock lock;
  return lock;
}

ReplacementLock& replacement_draft_lock() {
  static ReplacementLock lock;
  return lock;
}

std::expected<ProjectDraft, std::string> read_project_draft(std::string_view text) {
  // Text with this leading prefix is refused before parsing, with the message a parse would give
  // at its first character.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
  DraftTextCheck check;
  // strict mode also refuses anything after the single value, other than whitespace.
  if (!Json::sax_parse(text, &check, Json::input_format_t::json, /*strict=*/true))
    return std::unexpected(check.fault.value_or("unreadable JSON"));
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected(std::string("unreadable JSON"));

  const Json* clip = nullptr;
  const Json* submission = nullptr;
  const Json* batch = nullptr;
  if (doc.is_object()) {
    clip = member(doc, "clip");
    if (!clip) return std::unexpected(missing_field("clip"));
    submission = member(doc, "submission");
    batch = member(doc, "batch");
  } else if (doc.is_array()) {
    // Fewer than nine elements are accepted, and the missing positions count as absent. Example: a
    // seven-element array has a submission at [6] and no batch.
    if (doc.size() > kDraftArrayFields) return std::unexpected(std::string("trailing elements in array"));
    if (doc.empty())
      return std::unexpected(invalid_length(0, fmt::format("struct ProjectDraft with {} elements", kDraftArrayFields)));
    clip = &doc[kClipPosition];
    if (doc.size() > kSubmissionPosition) submission = &doc[kSubmissionPosition];
    if (doc.size() > kBatchPosition) batch = &doc[kBatchPosition];
  } else {
    return std::unexpected(invalid_type(doc, "struct ProjectDraft"));
  }

  ProjectDraft draft;
  auto read = read_clip(*clip);
  if (!read) return std::unexpected(read.error());
  draft.clip = std::move(*read);
  // The submission is kept as raw JSON; a null counts as none.
  if (submission && !submission->is_null()) draft.submission = *submission;
  auto read_b = read_batch(batch);
  if (!read_b) return std::unexpected(read_b.error());
  draft.batch = *read_b;
  return draft;
}

Result<std::optional<ProjectDraft>> decode_project_draft(const std::optional<std::string>& text) {
  if (!text) return std::optional<ProjectDraft>();
  auto draft = read_project_draft(*text);
  // The reader's description is dropped here; the page gets only the fixed message.
  if (!draft) return fail("视频换人项目的数据无法读取", ErrorCode::Error);
  return std::optional<ProjectDraft>(std::move(*draft));
}

Result<std::optional<std::string>> load_replacement_draft(DbPool& pool, std::string_view project_id) {
  // Outer: a row; inner: the column.
  auto found = with_db(pool, kStorageFailed, [&](SQLite::Database& db) {
    const auto read_draft = [](SQLite::Statement& q) {
      const SQLite::Column column = q.getColumn(0);
      return column.isNull() ? std::nullopt : std::optional<std::string>(column.getString());
    };
    // query_row answers an empty optional when there is no row, and read_draft answers an empty
    // optional for a NULL column, which gives the two levels of found.
    return query_row(db, kSelectDraft, read_draft, std::string(project_id), "replacement");
  });
  if (!found) return fail(hide_storage_failure(found.error()));
  if (!*found) return fail("视频换人项目不存在", ErrorCode::NotFound);
  return std::move(**found);
}

AppError draft_storage_error(std::string_view failure) {
  return hide_storage_failure(db_failure(kStorageFailed, failure));
}

void remove_import_dir(const WorkspaceSession& session, std::string_view clip_id) {
  // The folder path is built from the parsed UUID's str(), not from the raw text, so a clip id
  // that does not parse touches nothing.
  const auto id = Uuid::parse(clip_id);
  if (!id || session.video_replacement_dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(session.video_replacement_dir / id->str(), ec);
  // The error_code overload reports failures through ec, so this function never fails; a folder
  // that is already gone is not worth a warning.
  if (ec && ec != std::errc::no_such_file_or_directory)
    spdlog::warn("[{}] 删除视频换人素材失败: {}", kLog, ec.message());
}

}  // namespace drawlark
