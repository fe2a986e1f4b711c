// Saving a finished file where the user chooses: the proposed name is cleaned, a folder is picked,
// a clash with an existing file is settled (keep both or replace), and the copy lands under its
// final name only when it is whole.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/app_error.h"

namespace drawlark {

class DbPool;
class HostHandle;

// The saved file's path (the picked folder as the picker gave it, joined with the name used), or
// nullopt when the user cancelled. Blocks the calling task while the dialogs and the copy run.
// `ledger`, the workspace's pool when there is one, records the hidden copy in the user's folder
// while it exists (see leftovers.h), so that a kill mid-copy leaves nothing the next open misses.
Result<std::optional<std::string>> save_export_as(HostHandle& host, const std::filesystem::path& source,
                                                  std::string_view proposed_name, std::string_view title,
                                                  DbPool* ledger = nullptr);

// How a clash with an existing file of the proposed name is settled.
enum class ExportSaveMode {
  KeepBoth,  // never overwrite: the first free name of "stem.ext", "stem (2).ext", "stem (3).ext", ...
  Replace,   // write under "stem.ext", replacing a regular file of that name
};

// A failed file step of the copy: the system's error kind and the text the user reads.
struct ExportIoError {
  std::error_code code;
  std::string text;
};

// Control characters, bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069) and / \ : * ? " < > | become "_"; every other character stays. Same number of characters
// in as out.
std::string replace_unsafe_file_name_chars(std::string_view text);

// A stem that every desktop accepts as a file name: unsafe characters replaced, spaces and dots
// taken off both ends, "未命名" for nothing, and "_" put in front of a reserved device name
// ("con.backup" → "_con.backup").
std::string sanitize_export_stem(std::string_view stem);

// Candidate `n` (from 1) of a saved file's name: "stem.ext", then "stem (n).ext"; the stem is cut
// to whole characters so that the name stays within 240 bytes, and trailing dots and spaces go.
std::string export_candidate_name(std::string_view clean_stem, std::string_view extension, std::uint32_t n);

// Copies the open source (the descriptor is taken over and closed) into a new hidden file in
// `folder`, flushes it, and gives it its final name as `mode` says. The name used, or the failed
// step's error; nothing named ".vexa-export-…" is left behind either way. With a ledger, the hidden
// name is recorded there before the file is made and forgotten once it is gone. Blocking.
std::expected<std::string, ExportIoError> persist_export_copy(int source_fd, const std::filesystem::path& folder,
                                                              std::string_view clean_stem, std::string_view extension,
                                                              ExportSaveMode mode, DbPool* ledger = nullptr);

// The user's message for a failed copy.
AppError export_write_error(const ExportIoError& error, ExportSaveMode mode);

// The exports folder joined with `name` when `name` is 32 hexadecimal digits, ".", `extension`;
// else nullopt. Looks at no file.
std::optional<std::filesystem::path> resolve_export_temp_path(const std::filesystem::path& exports_dir,
                                                              std::string_view name, std::string_view extension);

}  // namespace drawlark
