// People of replacement projects: new people from saved person characters or from picked picture
// files, each with one reference picture stored in the clip folder as person-<id>.jpg.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "base/file_beneath.h"

namespace drawlark {

class HostHandle;
struct WorkspaceSession;

inline constexpr std::size_t kMaxReplacementPeople = 5;
inline constexpr std::size_t kPersonFileReadLimit = 30'000'000;  // bytes; a file this long is refused
inline constexpr std::size_t kPersonJpegLimit = 2'097'152;       // bytes of the stored JPEG

// One picture to become a person, gathered before any file is written.
struct PersonSource {
  std::filesystem::path path;
  std::string name;
  std::optional<std::string> character_id;
  // A character's stored picture, opened by the guarded open and held while it is read (`path` is
  // then its descriptor's path, or empty when the stored file was refused).
  std::shared_ptr<const FileBeneath> stored;
};

// A new person of the document: {"id", "name", "characterId"} with characterId null for a picked file.
struct NewReplacementPerson {
  std::string id;  // lowercase hyphenated UUID text (version 4)
  std::string name;
  std::optional<std::string> character_id;
};

OJson new_person_json(const NewReplacementPerson& person);

// The normalised JPEG of a picture file: read (at most 30,000,000 bytes), recognised by its first
// bytes (JPEG, PNG, WebP, BMP, TIFF or GIF), size and ratio checked from the header, turned upright,
// scaled once and encoded. Refusals have code invalid_image. BMP goes through FFmpeg's decoder in
// a child process and is then read as PNG.
Result<std::string> check_person_image(const std::filesystem::path& path);

// Checks every source, writes each JPEG to a temporary file of the clip folder, then renames them
// all to person-<id>.jpg; a failure at any step leaves no new person file and no temporary file.
// Blocking.
Result<std::vector<NewReplacementPerson>> store_person_images(const std::filesystem::path& clip_dir,
                                                              const std::vector<PersonSource>& sources);

// The command: sources from the characters (a list, possibly empty) or, when there is no list,
// from the file picker (a cancel answers an empty list at once); then, under the clip-folder lock,
// the project's stored document decides whether and how many people may still be added.
Result<std::vector<NewReplacementPerson>> select_replacement_people(
    HostHandle& host, const WorkspaceSession& session, std::string_view project_id,
    const std::optional<std::vector<std::string>>& character_ids);

}  // namespace drawlark
