/*
 * Generates one picture for an image project and stores it. generate_project_image holds the
 * project lock throughout, checks the prompt, the token and the reference version, saves the draft
 * and probes the storage folder before making any request. generate_image runs with no connection
 * held. store_file_with_rows then writes the bytes, and within the same transaction record_output
 * inserts the output row and makes its key the project's cover. Failures after the picture returns
 * carry kRecordFailed or the store_failed message.
 */
#include "services/projects/image_project_generation.h"

#include <cerrno>
#include <cstdint>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "base/text_codec.h"
#include "base/uuid_text.h"
#include "db/sql.h"
#include "models/rows.h"
#include "services/projects/image_project_lock.h"
#include "services/projects/image_projects.h"
#include "services/runtime/pending_files.h"
#include "services/runtime/private_files.h"
#include "services/runtime/sessions.h"

namespace drawlark {

namespace {

constexpr std::string_view kRecordFailed = "生成图片已返回，但保存项目失败：";  // "…：<database text>"

constexpr const char* kInsertOutput =
    "INSERT INTO image_project_outputs (id, project_id, storage_key, prompt, aspect_ratio)\n"
    "             VALUES (?, ?, ?, ?, ?) RETURNING id, storage_key, prompt, aspect_ratio, created_at";
// The newest output becomes the cover, and updated_at is written in SQL as a UTC timestamp with
// fractional seconds.
constexpr const char* kSetCover =
    "UPDATE projects SET cover_storage_key = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')\n"
    "             WHERE id = ?";

AppError unwritable(const std::error_code& ec) {
  return AppError::internal(fmt::format("无法写入本地工作区：{}", ec.message()));
}

AppError store_failed(const std::string& reason) {
  return AppError::internal(fmt::format("生成图片已返回，但保存到本地失败：{}", reason));
}

// The output row and the new cover, inside the transaction that also settles the stored file.
Result<models::ImageProjectOutput> record_output(DbTx& tx, const std::string& project_id, const std::string& key,
                                                 const std::string& prompt, const std::string& aspect_ratio) {
  const std::string id = Uuid::random_v4().str();
  auto output = TRY(tx.step(kRecordFailed, [&](SQLite::Database& db) -> Result<models::ImageProjectOutput> {
    auto row =
        query_row(db, kInsertOutput, models::read_image_project_output, id, project_id, key, prompt, aspect_ratio);
    // An insert that returns no row counts as a failure, so a successful step always carries an
    // output.
    if (!row) return fail(db_failure(kRecordFailed, "the insert returned no row"));
    return std::move(*row);
  }));
  // The cover is set only after the insert; either failure fails the transaction, and with it the
  // stored file.
  TRY(tx.exec(kRecordFailed, kSetCover, key, project_id));
  return output;
}

}  // namespace

Result<void> probe_storage_writable(const std::filesystem::path& storage_dir) {
  // create_private_folders returns a nonzero error code on failure.
  if (auto ec = create_private_folders(storage_dir)) return fail(unwritable(ec));
  for (;;) {
    // The probe is created and then removed, with any removal error ignored; a name that already
    // exists makes the loop draw another, while any other error fails with errno's text.
    const auto probe = storage_dir / (".tmp" + random_hex_text(3));
    const int fd = create_private_file(probe);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // taken: draw another name
      return fail(unwritable(std::error_code(errno, std::generic_category())));
    }
    ::close(fd);
    std::error_code ignored;
    std::filesystem::remove(probe, ignored);
    return {};
  }
}

Result<models::ImageProjectOutput> generate_project_image(const WorkspaceSession& workspace,
                                                          std::string_view project_id,
                                                          const models::ImageProjectDraft& draft,
                                                          std::string_view reference_version,
                                                          const std::optional<std::string>& token,
                                                          const ImageGenerationSettings& settings) {
  // An id that is not a UUID is reported as a missing project before any lock is taken.
  const auto uuid = Uuid::parse(project_id);
  if (!uuid) return fail("图片项目不存在", ErrorCode::NotFound);
  // Held from here to the end, the cloud request included: one generation per project at a time,
  // and no reference save or deletion of the project meanwhile.
  const ImageProjectLock lock = TRY(lock_image_project(workspace.storage_dir, *uuid));

  // The trimmed prompt is both sent with the request and stored in the output row.
  const std::string prompt(trim_white_space(draft.prompt));
  if (prompt.empty()) return fail("请填写生图指令", ErrorCode::Error);
  if (!token || is_blank(*token)) return fail("请先登录后生成图片", ErrorCode::Unauthorized);

  DbPool& pool = *workspace.pool;
  std::vector<std::string> references = TRY(load_image_project_references(pool, project_id));
  // A stale reference version fails before the draft is saved.
  TRY(check_reference_version(references, reference_version));
  // Saved before anything is requested; it stays saved whatever follows.
  TRY(save_image_project_draft(pool, project_id, draft));
  // Run before the request, so an unwritable workspace fails before any image is generated.
  TRY(probe_storage_writable(workspace.storage_dir));

  ImageRequest request;
  request.prompt = prompt;
  request.aspect_ratio = draft.aspect_ratio;
  request.reference_images = std::move(references);
  request.kind = ImageKind::project(*uuid);
  // No connection is held while the picture is drawn.
  const GeneratedImage image = TRY(generate_image(token, request, settings));

  // The file and its rows come and go together: a row that does not commit takes the file with it.
  const std::string id(project_id);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(image.bytes.data());
  std::optional<models::ImageProjectOutput> output;
  auto stored = with_db(pool, kRecordFailed, [&](SQLite::Database& db) -> Result<std::string> {
    return store_file_with_rows(
        db, workspace.storage_dir, std::span(bytes, image.bytes.size()), image.extension, kRecordFailed,
        [&](DbTx& tx, const std::string& key) -> Result<void> {
          // output is assigned inside the transaction callback once record_output succeeds, and
          // the callback reports success only after that assignment.
          output = TRY(record_output(tx, id, key, prompt, draft.aspect_ratio));
          return {};
        },
        store_failed);
  });
  if (!stored) return fail(std::move(stored).error());
  return std::move(*output);
}

}  // namespace drawlark
