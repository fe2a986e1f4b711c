/*
 * Turns pictures into stored person references for a replacement project.
 * select_replacement_people gathers sources, either saved person characters opened beneath the
 * storage folder or files picked in a dialog. Then, under the clip-folder lock, it refuses when
 * the stored draft has a job under way, when the five-person cap would be passed, or when a
 * character repeats, and hands the sources to store_person_images. That function runs
 * check_person_image on each source (bounded read, format sniff, BMP header check and FFmpeg
 * conversion, then the image module's JPEG), stages every JPEG in a temporary file, and renames
 * them only after all were written, so a failure leaves no new person file.
 */
#include "services/replacement/replacement_people.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/uuid_text.h"
#include "models/character.h"
#include "providers/ffmpeg.h"
#include "providers/image_module.h"
#include "providers/reference_images.h"
#include "services/library/character_view.h"
#include "services/library/character_view_db.h"
#include "services/replacement/replacement_drafts.h"
#include "services/replacement/replacement_folders.h"
#include "services/runtime/file_dialogs.h"
#include "services/runtime/host_handle.h"
#include "services/runtime/local_files.h"
#include "services/runtime/sessions.h"
#include "services/runtime/storage.h"

namespace drawlark {
namespace {

constexpr std::string_view kUnreadableFile = "无法读取图片，请重新选择";
constexpr std::string_view kBadFormat = "请提供有效的 JPEG、PNG、WebP、BMP、TIFF 或 GIF 图片";
constexpr std::string_view kTooLong = "单张人物参考图必须小于 30 MB";
constexpr std::string_view kBadSides = "人物参考图的宽和高均需为 300–6000 像素";
constexpr std::string_view kBadRatio = "人物参考图的宽高比需大于 0.4 且小于 2.5";
constexpr std::string_view kEncodeFailed = "无法处理人物参考图，请重新选择图片";

// Every picture refusal carries ErrorCode::InvalidImage; store_person_images relies on that code
// to tell picture refusals, which it prefixes with the person's name, from other errors it passes
// on unchanged.
AppError invalid_image(std::string_view message) { return AppError::make(message, ErrorCode::InvalidImage); }

// Reads at most `limit` bytes; nullopt when the file cannot be opened, an error text when a read fails.
struct ReadOutcome {
  // Set only once the descriptor is a regular file back in blocking mode; when read_failed is also
  // set, bytes may hold part of the file.
  bool opened = false;
  bool read_failed = false;
  std::string bytes;
};

// Only a regular file counts as opened: a FIFO or device is opened without waiting and refused as
// the import refuses it, before anything is read.
ReadOutcome read_limited(const std::filesystem::path& path, std::size_t limit) {
  ReadOutcome out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK lets open return at once on a FIFO; it is cleared again here so the reads of a
  // regular file below block normally.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return out;
  }
  out.opened = true;
  // One 1 MiB buffer is reused for every read.
  std::string buffer(1 << 20, '\0');
  while (out.bytes.size() < limit) {
    // Each read asks for no more than what is left below `limit`, so bytes never grows past it;
    // reaching exactly `limit` is how the caller detects a file that is too long.
    const std::size_t want = std::min(buffer.size(), limit - out.bytes.size());
    const ssize_t got = ::read(fd, buffer.data(), want);
    if (got < 0) {
      // A read interrupted by a signal is retried, not counted as a failure.
      if (errno == EINTR) continue;
      out.read_failed = true;
      break;
    }
    if (got == 0) break;
    out.bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

// Little-endian readers; they do no bounds check, so check_bmp_header first requires 26 bytes,
// which covers every offset it reads (up to byte 25).
std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8);
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

// The size checks on a picture's sides, in the order of the person picture rules.
Result<void> check_sides(std::uint64_t width, std::uint64_t height) {
  if (width > kPersonMaxSide || height > kPersonMaxSide) return fail(invalid_image(kBadSides));
  if (width < kPersonMinSide || height < kPersonMinSide) return fail(invalid_image(kBadSides));
  // Ratio bounds are kept exclusive in integer arithmetic: 1000×2500 gives 5000 ≥ 5000 and is
  // refused, while 1000×2499 gives 4998 and passes.
  if (2 * std::max(width, height) >= 5 * std::min(width, height)) return fail(invalid_image(kBadRatio));
  return {};
}

// A BMP's sides from its header (the 12-byte core header or a 40-byte and later one); a header
// that cannot be read is the format message.
Result<void> check_bmp_header(std::string_view b) {
  if (b.size() < 26) return fail(invalid_image(kBadFormat));
  const std::uint32_t info_size = le32(b, 14);
  std::int64_t width = 0;
  std::int64_t height = 0;
  // The 12-byte core header stores unsigned 16-bit sides at offsets 18 and 20; the longer headers
  // store signed 32-bit sides at 18 and 22.
  if (info_size == 12) {
    width = le16(b, 18);
    height = le16(b, 20);
  } else if (info_size >= 40 && b.size() >= 26) {
    width = static_cast<std::int32_t>(le32(b, 18));
    height = static_cast<std::int32_t>(le32(b, 22));
    if (height < 0) height = -height;  // rows top-down
  } else {
    return fail(invalid_image(kBadFormat));
  }
  // Zero or negative widths, and a zero height, are refused with the format message before any
  // side check.
  if (width <= 0 || height <= 0) return fail(invalid_image(kBadFormat));
  return check_sides(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
}

// Replaces the value after `flag` in an FFmpeg argument vector.
void set_flag_value(std::vector<std::string>& argv, std::string_view flag, std::string value) {
  auto it = std::find(argv.begin(), argv.end(), flag);
  // A flag that is absent, or that ends the vector, is left alone and nothing is added.
  if (it != argv.end() && it + 1 != argv.end()) *(it + 1) = std::move(value);
}

// FFmpeg's BMP decoder, run as a child process on the bytes, answers them as one PNG picture.
Result<std::string> bmp_to_png(const std::string& bytes) {
  ChildOptions options = TRY(ffmpeg_command());
  // Narrows the hardened start to the BMP demuxer and caps decoded pixels at the largest allowed
  // side squared, if those flags are present in what ffmpeg_command returns.
  set_flag_value(options.argv, "-format_whitelist", "bmp_pipe");
  set_flag_value(options.argv, "-max_pixels", std::to_string(kPersonMaxSide * kPersonMaxSide));
  options.argv.insert(options.argv.end(), {"-loglevel", "error", "-f", "bmp_pipe", "-i", "pipe:0", "-frames:v", "1",
                                           "-f", "image2pipe", "-vcodec", "png", "pipe:1"});
  options.stdin_bytes = bytes;
  options.timeout = std::chrono::seconds(60);
  auto run = run_child(options);
  // A failed start, a nonzero exit or a timeout, and empty output all read as an unrecognised
  // format.
  if (!run || !run->succeeded() || run->stdout_text.empty()) return fail(invalid_image(kBadFormat));
  return std::move(run->stdout_text);
}

Result<std::string> person_jpeg(std::string_view bytes, PictureFormat format) {
  const ImageModule* api = TRY(image_module_api());
  auto jpeg = api->person_jpeg(bytes, format);
  if (jpeg) return std::move(*jpeg);
  // Side and ratio refusals from the image module map to the same messages check_sides uses;
  // Unreadable falls through to the format message.
  switch (jpeg.error()) {
    case PersonRefusal::SideOverLimit:
    case PersonRefusal::SideRange:
      return fail(invalid_image(kBadSides));
    case PersonRefusal::Ratio:
      return fail(invalid_image(kBadRatio));
    case PersonRefusal::EncodeFailed:
      return fail(invalid_image(kEncodeFailed));
    case PersonRefusal::Unreadable:
      break;
  }
  return fail(invalid_image(kBadFormat));
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

Result<std::vector<PersonSource>> character_sources(DbPool& pool, const WorkspaceSession& session,
                                                    const std::vector<std::string>& ids) {
  // The count is checked before any character is loaded.
  if (ids.size() > kMaxReplacementPeople) return fail(invalid_image("人物参考图最多 5 张"));
  std::vector<PersonSource> sources;
  for (const std::string& id : ids) {
    const models::CharacterView view = TRY(load_character_view(pool, id));
    if (view.kind != "person" || view.status != "active")
      return fail("请选择已保存的人物角色", ErrorCode::InvalidCharacter);
    if (!view.primary_image || !is_storage_key(view.primary_image->storage_key))
      return fail(invalid_image("该人物没有可用的参考图"));
    // A link, FIFO or device at the key reads as an unreadable picture, never opened itself.
    auto stored =
        std::make_shared<const FileBeneath>(FileBeneath::open(session.storage_dir, view.primary_image->storage_key));
    // When the guarded open refused the stored file the path stays empty, so the later read cannot
    // open it and the picture is reported as unreadable; the shared handle keeps the descriptor,
    // and so its reopen path, alive while the picture is read.
    std::filesystem::path path = stored->is_open() ? stored->reopen_path() : std::filesystem::path();
    sources.push_back({std::move(path), view.name, view.id, std::move(stored)});
  }
  return sources;
}

}  // namespace

OJson new_person_json(const NewReplacementPerson& person) {
  OJson out = OJson::object();
  out["id"] = person.id;
  out["name"] = person.name;
  // characterId is written as JSON null for a picked file.
  out["characterId"] = person.character_id ? OJson(*person.character_id) : OJson(nullptr);
  return out;
}

Result<std::string> check_person_image(const std::filesystem::path& path) {
  ReadOutcome read = read_limited(path, kPersonFileReadLimit);
  if (!read.opened) return fail(invalid_image(kUnreadableFile));
  if (read.read_failed) return fail(invalid_image(kBadFormat));
  // read_limited stops at the limit, so a size equal to it means the file is at least 30,000,000
  // bytes long; a file of exactly that size is refused.
  if (read.bytes.size() >= kPersonFileReadLimit) return fail(invalid_image(kTooLong));
  const PictureFormat format = sniff_picture_format(read.bytes);
  if (format == PictureFormat::Unknown) return fail(invalid_image(kBadFormat));
  if (format == PictureFormat::Bmp) {
    // The header check runs before FFmpeg, so a BMP with bad sides never reaches the child
    // process.
    TRY(check_bmp_header(read.bytes));
    const std::string png = TRY(bmp_to_png(read.bytes));
    return person_jpeg(png, PictureFormat::Png);
  }
  return person_jpeg(read.bytes, format);
}

Result<std::vector<NewReplacementPerson>> store_person_images(const std::filesystem::path& clip_dir,
                                                              const std::vector<PersonSource>& sources) {
  struct Staged {
    NewReplacementPerson person;
    std::filesystem::path temp;
  };
  std::vector<Staged> staged;
  const auto drop_temps = [&] {
    for (const Staged& s : staged) remove_quietly(s.temp);
  };
  for (const PersonSource& source : sources) {
    auto jpeg = check_person_image(source.path);
    if (!jpeg) {
      drop_temps();
      if (jpeg.error().code != ErrorCode::InvalidImage) return fail(jpeg.error());
      return fail(invalid_image(fmt::format("{}：{}", source.name, jpeg.error().message)));
    }
    // The normalised JPEG must be non-empty and at most 2,097,152 bytes.
    if (jpeg->empty() || jpeg->size() > kPersonJpegLimit) {
      drop_temps();
      return fail(invalid_image(fmt::format("{}：人物参考图压缩后仍过大", source.name)));
    }
    NewReplacementPerson person{Uuid::random_v4().str(), source.name, source.character_id};
    auto temp = create_temp_file(clip_dir);
    if (!temp) {
      drop_temps();
      return fail(replacement_file_error(temp.error()));
    }
    // Staged before writing, so drop_temps also removes this temporary file if the write below
    // fails.
    staged.push_back({std::move(person), *temp});
    const int fd = ::open(temp->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    bool written = fd >= 0;
    // Holds open's errno when open failed; otherwise it is replaced by the error of a failed write
    // or close.
    std::error_code failure(fd >= 0 ? 0 : errno, std::generic_category());
    for (std::size_t done = 0; written && done < jpeg->size();) {
      const ssize_t n = ::write(fd, jpeg->data() + done, jpeg->size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A zero-byte write is also treated as a failure, so the loop cannot spin without progress.
      if (n <= 0) {
        failure = std::error_code(errno, std::generic_category());
        written = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    // A close error counts only when every write succeeded; an earlier write error is kept.
    if (fd >= 0 && ::close(fd) != 0 && written) {
      failure = std::error_code(errno, std::generic_category());
      written = false;
    }
    if (!written) {
      drop_temps();
      return fail(replacement_file_error(failure));
    }
  }
  std::vector<NewReplacementPerson> people;
  for (std::size_t i = 0; i < staged.size(); ++i) {
    const std::filesystem::path final_path = clip_dir / ("person-" + staged[i].person.id + ".jpg");
    std::error_code ec;
    // Renames happen only after every JPEG was written, so an earlier failure never leaves a
    // person-<id>.jpg behind.
    std::filesystem::rename(staged[i].temp, final_path, ec);
    if (ec) {
      // Rollback: files already renamed are removed under their final names, and the failed one
      // and the rest under their temporary names.
      for (std::size_t j = 0; j < i; ++j) remove_quietly(clip_dir / ("person-" + staged[j].person.id + ".jpg"));
      for (std::size_t j = i; j < staged.size(); ++j) remove_quietly(staged[j].temp);
      return fail(replacement_file_error(ec));
    }
  }
  for (Staged& s : staged) people.push_back(std::move(s.person));
  return people;
}

Result<std::vector<NewReplacementPerson>> select_replacement_people(
    HostHandle& host, const WorkspaceSession& session, std::string_view project_id,
    const std::optional<std::vector<std::string>>& character_ids) {
  DbPool& pool = *session.pool;
  std::vector<PersonSource> sources;
  if (character_ids) {
    sources = TRY(character_sources(pool, session, *character_ids));
  } else {
    OpenFileDialog dialog{"选择新人物参考图",
                          {{"人物参考图", {"jpg", "jpeg", "png", "webp", "bmp", "tiff", "tif", "gif"}}},
                          /*multiple=*/true};
    FilesAnswer picked = open_files(host, dialog);
    if (picked.kind == FilesAnswer::Kind::Undelivered) return fail("无法打开文件选择器", ErrorCode::Error);
    // A cancel answers before the lock is taken or the draft is read.
    if (picked.kind == FilesAnswer::Kind::Cancelled) return std::vector<NewReplacementPerson>{};
    std::vector<std::string> texts;
    for (const auto& path : picked.paths) texts.push_back(path.string());
    for (LocalFileEntry& entry : TRY(resolve_local_files(texts)))
      sources.push_back({std::move(entry.path), std::move(entry.name), std::nullopt, nullptr});
  }

  // The lock is held through storing, so the draft checks and the written files match one state of
  // the clip folder.
  std::unique_lock files(replacement_file_lock(session));
  std::optional<ProjectDraft> draft = TRY(decode_project_draft(TRY(load_replacement_draft(pool, project_id))));
  // No decoded draft means no clip has been imported for this project yet.
  if (!draft) return fail("请先导入参考视频", ErrorCode::NotFound);
  const std::filesystem::path clip_dir = TRY(resolve_import_dir(session, draft->clip.id));
  TRY(reconcile_draft_files(session, *draft));

  // A task counts as running unless its status is "completed" or "failed".
  const bool task_running = draft->task && draft->task->status != "completed" && draft->task->status != "failed";
  if (draft->submission || (draft->batch && !draft->batch->paused) || task_running)
    return fail("请等待当前生成任务结束", ErrorCode::Error);
  const std::size_t present = draft->people.size();
  if (present + sources.size() > kMaxReplacementPeople) {
    // Example: 3 people present and 4 sources gives 7 > 5, so the message offers 2; the min keeps
    // this at 0 rather than wrapping if more than 5 are already present.
    const std::size_t left = kMaxReplacementPeople - std::min(kMaxReplacementPeople, present);
    return fail(invalid_image(fmt::format("人物参考图最多 {} 张，本次还可添加 {} 张", kMaxReplacementPeople, left)));
  }
  std::set<std::string> characters;
  for (const models::ReplacementPerson& person : draft->people)
    if (person.character_id) characters.insert(*person.character_id);
  // One set catches a character already in the draft as well as one repeated within this request.
  for (const PersonSource& source : sources)
    if (source.character_id && !characters.insert(*source.character_id).second)
      return fail("该角色已添加", ErrorCode::InvalidCharacter);

  return store_person_images(clip_dir, sources);
}

}  // namespace drawlark
