/*
 * Builds what a replacement submission sends with its video: role cues and the record of uploaded
 * person-image addresses. plan_role_cues walks the shots in order, taking each shot's start from
 * the previous shot's end. For each overlap with the window it keeps one mark per track, placed by
 * its box or by a tracked position. write_upload_record writes the same record form that
 * reusable_upload reads, so a record is offered back only while its request id and image count
 * match.
 */
#include "services/replacement/replacement_uploads.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <limits>

#include "services/replacement/replacement_folders.h"

namespace drawlark {

namespace {

using models::Mark;
using models::RoleCueTarget;
using models::RoleCueWindow;

// Only tracks 1 to 5 get a cue; kept[track − 1] holds the mark chosen for each one.
constexpr std::size_t kTracks = 5;

// A mark without its own track counts under its person number.
std::uint64_t track_of(const Mark& mark) { return mark.track.value_or(mark.person); }

// (a + b) × 50, rounded half away from zero, clamped to 0 … 2^32 − 1.
std::uint32_t percent_centre(double a, double b) {
  // Box edges 0.2 and 0.6 give round(0.8 × 50) = 40; a NaN fails the next test and gives 0.
  const double v = std::round((a + b) * 50.0);
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Distance of frame outside the inclusive range [a, last], 0 inside it, so a mark in the overlap
// beats any mark outside it.
std::uint32_t distance_to(std::uint32_t frame, std::uint32_t a, std::uint32_t last) {
  if (frame < a) return a - frame;
  if (frame > last) return frame - last;
  return 0;
}

}  // namespace

std::vector<RoleCueWindow> plan_role_cues(const std::vector<models::ShotSelection>& shots, std::uint32_t w0,
                                          std::uint32_t w1, const std::vector<models::TrackedPosition>& positions) {
  std::vector<RoleCueWindow> windows;
  std::uint32_t shot_start = 0;
  for (const models::ShotSelection& shot : shots) {
    const std::uint32_t s = shot_start;
    shot_start = shot.end;
    // With w0 = 100, w1 = 200 and shot ends 80, 150, 260: the first shot is skipped, the next two
    // give overlaps [100, 150) and [150, 200), and the loop stops since 260 ≥ w1.
    if (shot.end <= w0) continue;
    const std::uint32_t a = std::max(s, w0);
    const std::uint32_t b = std::min(shot.end, w1);
    if (a < b) {
      const std::uint32_t last = b - 1;
      std::array<const Mark*, kTracks> kept{};
      for (const Mark& mark : shot.marks) {
        const std::uint64_t track = track_of(mark);
        if (track < 1 || track > kTracks) continue;
        const Mark*& slot = kept[track - 1];
        // Strict < keeps the earlier mark of a tie.
        if (!slot || distance_to(mark.frame, a, last) < distance_to(slot->frame, a, last)) slot = &mark;
      }
      RoleCueWindow window{a - w0, b - w0, {}};
      for (const Mark* m : kept) {
        if (!m) continue;
        const std::uint32_t f = std::clamp(m->frame, a, last);
        std::uint32_t frame = m->frame;
        std::uint32_t x = percent_centre(m->box[0], m->box[2]);
        std::uint32_t y = percent_centre(m->box[1], m->box[3]);
        if (m->frame < a || m->frame > last) {
          frame = f;
          const std::uint64_t track = track_of(*m);
          // The scan stops at the first position at or past b, so it relies on positions ascending
          // by frame; on equal gaps the earlier position wins.
          const auto first = std::ranges::find_if(positions, [&](const auto& p) { return p.frame >= a; });
          const models::TrackedPosition* best = nullptr;
          for (auto it = first; it != positions.end() && it->frame < b; ++it) {
            if (it->track != track) continue;
            const auto gap = [&](std::uint32_t v) { return v > f ? v - f : f - v; };
            if (!best || gap(it->frame) < gap(best->frame)) best = &*it;
          }
          if (best) {
            frame = best->frame;
            x = best->x;
            y = best->y;
          }
        }
        // Targets come out in track order 1 to 5; frame ≥ a ≥ w0, so frame − w0 cannot underflow.
        window.targets.push_back(RoleCueTarget{m->person, frame - w0, x, y});
      }
      if (!window.targets.empty()) windows.push_back(std::move(window));
    }
    if (shot.end >= w1) break;
  }
  return windows;
}

std::optional<std::vector<std::string>> reusable_upload(const std::filesystem::path& path, const Uuid& request_id,
                                                        std::size_t people) {
  const std::optional<std::string> text = read_clip_file_if_there(path);
  if (!text) return std::nullopt;
  const auto record = models::read_person_upload(*text);
  if (!record || record->request_id != request_id) return std::nullopt;
  std::vector<std::string> urls;
  if (const auto* many = std::get_if<models::PersonUploadUrls>(&record->images))
    urls = many->urls;
  else
    urls = {std::get<models::LegacyPersonUploadUrl>(record->images).url};
  if (urls.size() != people) return std::nullopt;
  return urls;
}

Result<void> write_upload_record(const std::filesystem::path& path, const Uuid& request_id,
                                 const std::vector<std::string>& urls, DbPool* ledger) {
  // The temporary file sits beside path, so the rename stays in one folder and path only ever
  // receives a fully written record.
  auto temp = create_temp_file(path.parent_path(), {}, ledger);
  if (!temp) return fail(replacement_file_error(temp.error()));
  ClipTempFile guard(*temp, ledger);
  const std::string text = models::write_person_upload({request_id, models::PersonUploadUrls{urls}});
  bool written = false;
  {
    std::ofstream out(*temp, std::ios::binary | std::ios::trunc);
    written = out && out.write(text.data(), static_cast<std::streamsize>(text.size())) && out.flush();
  }
  std::error_code ec;
  if (!written) return fail("无法保存人物参考图上传记录，请重试", ErrorCode::Error);
  std::filesystem::rename(*temp, path, ec);
  if (ec) return fail(replacement_file_error(ec));
  // Set only after the rename succeeded; every earlier return leaves keep unset.
  guard.keep = true;
  return {};
}

}  // namespace drawlark
