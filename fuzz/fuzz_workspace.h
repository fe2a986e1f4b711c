// A real account workspace for the fuzz targets: a temporary data folder with a core on it, one
// account opened (migrated database, storage folder), a stored picture and an imported clip, so
// inputs can name real ids. Inputs write them as placeholders, replaced before use:
//   @W  the workspace session id     @K  the stored picture's key     @I  the imported clip's id
// and, for the targets that add them, @P (a project id) and @S (a shot id).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/core.h"
#include "base/uuid_text.h"
#include "services/runtime/storage.h"
#include "services/runtime/workspace.h"

namespace drawlark::fuzzing {

class FuzzWorkspace {
 public:
  // The bytes of the clip's source.mp4: 5000 bytes, each its offset modulo 251, so a range's body
  // can be checked against its place in the file.
  static constexpr std::size_t kClipSize = 5000;
  static char clip_byte(std::size_t offset) { return static_cast<char>(offset % 251); }

  explicit FuzzWorkspace(CommandTable commands) {
    // Under $TMPDIR, which fuzz/run points at a folder it removes afterwards.
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/drawlark-fuzz-XXXXXX";
    if (!mkdtemp(folder.data())) throw std::runtime_error("no temporary folder");
    dir_ = folder;
    core_ = std::make_unique<Core>(dir_, commands);
    const Uuid user = Uuid::random_v4();
    auto opened = open_account_workspace(core_->state(), user, VerifiedUser{user.str(), "13900000000"},
                                         *core_->state().current_generation(), std::nullopt);
    if (!opened || !opened->session_id) throw std::runtime_error("the workspace did not open");
    session_ = *opened->session_id;
    const auto ws = *core_->state().find_session(*Uuid::parse(session_));

    const std::string picture = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'p');
    auto key = write_storage_file(
        ws.storage_dir, std::span(reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size()), "png");
    if (!key) throw std::runtime_error("the picture was not stored");
    ids_['K'] = *key;
    ids_['W'] = session_;
    const std::string clip = Uuid::random_v4().str();
    ids_['I'] = clip;
    const auto clip_dir = ws.video_replacement_dir / clip;
    std::filesystem::create_directories(clip_dir);
    std::ofstream source(clip_dir / "source.mp4", std::ios::binary);
    for (std::size_t i = 0; i < kClipSize; ++i) source.put(clip_byte(i));
    std::ofstream(clip_dir / "cover.jpg", std::ios::binary) << "\xff\xd8\xff cover";
  }

  Core& core() { return *core_; }
  const std::string& session() const { return session_; }
  const std::filesystem::path& dir() const { return dir_; }
  void set_id(char placeholder, std::string id) { ids_[placeholder] = std::move(id); }
  const std::string& id(char placeholder) { return ids_[placeholder]; }

  // Replaces the placeholders with the ids they stand for.
  std::string expand(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '@' && i + 1 < text.size()) {
        if (auto it = ids_.find(text[i + 1]); it != ids_.end()) {
          out += it->second;
          ++i;
          continue;
        }
      }
      out += text[i];
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Core> core_;
  std::string session_;
  std::map<char, std::string> ids_;
};

}  // namespace drawlark::fuzzing
