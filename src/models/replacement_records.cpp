/*
 * Reads and writes the records of replacement_records.h. Each text reader parses the whole text
 * with parse_stored and passes it to read_record with one field table per record, so a record may
 * also be given as an array of its fields in table order. Progress lines first try a scanner that
 * takes only the worker's own compact spelling, falling back to the table reader. The person
 * upload is read by hand because it chooses between two shapes, and the writers append keys in
 * fixed orders through ObjectWriter.
 */
#include "models/replacement_records.h"

#include "models/replacement_json.h"

namespace drawlark::models {

using namespace replacement_json;

namespace {

// Parses without a list packer and reads as stored text, so a key given twice in any object the
// table reads is refused.
template <class R>
std::expected<R, std::string> read_text_record(const RecordRules<R>& rules, std::string_view text) {
  auto value = parse_stored(text);
  if (!value) return std::unexpected(std::move(value).error());
  return read_record(rules, *value, Family::Stored);
}

// Table order is also the array form of the record: [frames, width, height, cuts].
const RecordRules<Clip> kClip{
    "struct Clip",
    {
        {"frames", Need::Required, [](Clip& o, const Json& v, Family) { return read_u32(v, o.frames); }},
        {"width", Need::Required, [](Clip& o, const Json& v, Family) { return read_u32(v, o.width); }},
        {"height", Need::Required, [](Clip& o, const Json& v, Family) { return read_u32(v, o.height); }},
        {"cuts", Need::Required, [](Clip& o, const Json& v, Family) { return read_u32_list(v, o.cuts); }},
    }};

const RecordRules<Progress> kProgress{
    "struct Progress",
    {
        {"stage", Need::Required, [](Progress& o, const Json& v, Family) { return read_text(v, o.stage); }},
        {"frames", Need::Required, [](Progress& o, const Json& v, Family) { return read_u32(v, o.frames); }},
        {"total", Need::Required, [](Progress& o, const Json& v, Family) { return read_u32(v, o.total); }},
    }};

const RecordRules<TrackedPosition> kTrackedPosition{
    "struct TrackedPosition",
    {
        {"frame", Need::Required, [](TrackedPosition& o, const Json& v, Family) { return read_u32(v, o.frame); }},
        {"track", Need::Required, [](TrackedPosition& o, const Json& v, Family) { return read_u64(v, o.track); }},
        {"x", Need::Required, [](TrackedPosition& o, const Json& v, Family) { return read_u32(v, o.x); }},
        {"y", Need::Required, [](TrackedPosition& o, const Json& v, Family) { return read_u32(v, o.y); }},
    }};

const RecordRules<RuntimeManifest> kRuntimeManifest{
    "struct RuntimeManifest",
    {
        {"revision", Need::Required,
         [](RuntimeManifest& o, const Json& v, Family) { return read_text(v, o.revision); }},
        {"target", Need::Required, [](RuntimeManifest& o, const Json& v, Family) { return read_text(v, o.target); }},
    }};

const RecordRules<MxapiUploadData> kMxapiUploadData{
    "struct MxapiUploadData",
    {
        {"url", Need::Required, [](MxapiUploadData& o, const Json& v, Family) { return read_text(v, o.url); }},
    }};

const RecordRules<MxapiUploadResponse> kMxapiUploadResponse{
    "struct MxapiUploadResponse",
    {
        {"code", Need::Required, [](MxapiUploadResponse& o, const Json& v, Family) { return read_u16(v, o.code); }},
        {"data", Need::Optional,
         [](MxapiUploadResponse& o, const Json& v, Family f) -> Fault {
           // Reached only for a non-null data value; the nested record is read with the same
           // family, so a repeated key inside it is refused too.
           auto data = read_record(kMxapiUploadData, v, f);
           if (!data) return std::move(data).error();
           o.data = std::move(*data);
           return std::nullopt;
         }},
    }};

const RecordRules<Started> kStarted{
    "struct Started",
    {
        {"id", Need::Required, [](Started& o, const Json& v, Family) { return read_text(v, o.id); }},
        {"status", Need::Required, [](Started& o, const Json& v, Family) { return read_text(v, o.status); }},
    }};

// A key of `object` that is usable: present and not given twice.
const Json* single_member(const Json& object, std::string_view key) {
  // Absence and repetition both give null, so a caller that must tell them apart looks the key up
  // first, as read_person_upload does for request_id.
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  if (const Json* repeated = repeated_keys(object))
    for (const Json& k : *repeated)
      if (k.get_ref<const std::string&>() == key) return nullptr;
  return &*it;
}

// Keys go in ascending order at each level; automatic and track are left out when unset rather
// than written as null.
void write_sorted_shot(std::string& out, const ShotSelection& shot) {
  ObjectWriter w(out);
  write_u64(w.key("end"), shot.end);
  write_list(w.key("marks"), shot.marks, [](std::string& o, const Mark& mark) {
    ObjectWriter m(o);
    if (mark.automatic) write_bool(m.key("automatic"), *mark.automatic);
    std::string& box = m.key("box");
    box += '[';
    for (std::size_t i = 0; i < mark.box.size(); ++i) {
      if (i) box += ',';
      write_f64(box, mark.box[i]);
    }
    box += ']';
    write_u64(m.key("frame"), mark.frame);
    write_u64(m.key("person"), mark.person);
    if (mark.track) write_u64(m.key("track"), *mark.track);
    m.close();
  });
  w.close();
}

// A progress line as the worker writes it: one compact object of "stage" (printable ASCII without
// escapes), "frames" and "total" (plain u32 numbers), each once, in any order. Such a line is read
// without building a document; any other line, or one of these that is out of range, goes to the
// full reader, which gives the same record or the reason there is none. The worker prints thousands.
std::optional<Progress> read_plain_progress(std::string_view line) {
  auto take = [&](char c) {
    if (line.empty() || line.front() != c) return false;
    line.remove_prefix(1);
    return true;
  };
  // Reads at most 11 digits, so the value never overflows u64. It then turns away an empty number,
  // more than 10 digits, a leading zero such as 07, and anything over UINT32_MAX; e.g. 4294967296
  // falls back to the full reader, which reports the range.
  auto number = [&](std::uint32_t& out) {
    std::size_t n = 0;
    std::uint64_t value = 0;
    for (; n < line.size() && n <= 10 && line[n] >= '0' && line[n] <= '9'; ++n) value = value * 10 + (line[n] - '0');
    if (n == 0 || n > 10 || (n > 1 && line[0] == '0') || value > UINT32_MAX) return false;
    out = static_cast<std::uint32_t>(value);
    line.remove_prefix(n);
    return true;
  };
  Progress p;
  bool seen[3] = {false, false, false};
  if (!take('{')) return std::nullopt;
  // Exactly three members are read, so a fourth member or whitespace anywhere makes the scan give
  // up.
  for (int member = 0; member < 3; ++member) {
    if (member > 0 && !take(',')) return std::nullopt;
    int key = -1;
    // key ends as the index of the matched name (0 stage, 1 frames, 2 total); no match after the
    // third name gives up.
    for (std::string_view name : {"\"stage\":", "\"frames\":", "\"total\":"}) {
      ++key;
      if (line.starts_with(name)) {
        line.remove_prefix(name.size());
        break;
      }
      if (key == 2) return std::nullopt;
    }
    // A member given twice is left to the full reader, which refuses the repeated key.
    if (seen[key]) return std::nullopt;
    seen[key] = true;
    if (key == 1 && !number(p.frames)) return std::nullopt;
    if (key == 2 && !number(p.total)) return std::nullopt;
    if (key == 0) {
      if (!take('"')) return std::nullopt;
      std::size_t end = 0;
      // Stops at the first quote. A control byte, a backslash or a byte above 0x7E gives up, and
      // bytes from 0x80 fail one of the two bounds whether char is signed or not. An empty stage
      // is accepted.
      for (; end < line.size() && line[end] != '"'; ++end)
        if (line[end] < 0x20 || line[end] > 0x7E || line[end] == '\\') return std::nullopt;
      if (end == line.size()) return std::nullopt;
      p.stage.assign(line.substr(0, end));
      line.remove_prefix(end + 1);
    }
  }
  // Nothing may follow the closing brace, not even a newline. E.g.
  // {"stage":"encode","frames":12,"total":300} gives stage encode with 12 of 300 frames.
  if (line != "}") return std::nullopt;
  return p;
}

}  // namespace

std::expected<Clip, std::string> read_clip(std::string_view text) { return read_text_record(kClip, text); }

std::expected<Progress, std::string> read_progress(std::string_view line) {
  if (auto plain = read_plain_progress(line)) return std::move(*plain);
  return read_text_record(kProgress, line);
}

std::string write_progress(const Progress& progress) {
  std::string out;
  ObjectWriter w(out);
  write_text(w.key("stage"), progress.stage);
  write_u64(w.key("frames"), progress.frames);
  write_u64(w.key("total"), progress.total);
  w.close();
  return out;
}

std::expected<std::vector<TrackedPosition>, std::string> read_tracked_positions(std::string_view text) {
  auto value = parse_stored(text);
  if (!value) return std::unexpected(std::move(value).error());
  std::vector<TrackedPosition> positions;
  // Only an array is accepted; each element may be an object or an array-form record, and an empty
  // array gives no positions.
  if (Fault bad = read_record_list(kTrackedPosition, *value, Family::Stored, positions))
    return std::unexpected(std::move(*bad));
  return positions;
}

std::expected<RuntimeManifest, std::string> read_runtime_manifest(std::string_view text) {
  return read_text_record(kRuntimeManifest, text);
}

std::string write_selection_file(const std::vector<ShotSelection>& shots, std::uint64_t person_count) {
  std::string out;
  ObjectWriter w(out);
  // numbered is always written as false.
  write_bool(w.key("numbered"), false);
  write_u64(w.key("personCount"), person_count);
  write_list(w.key("shots"), shots, write_sorted_shot);
  w.close();
  return out;
}

std::expected<PersonUpload, std::string> read_person_upload(std::string_view text) {
  auto value = parse_stored(text);
  if (!value) return std::unexpected(std::move(value).error());
  const Json& v = *value;
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct PersonUpload"));
  PersonUpload upload;
  auto id = v.find("request_id");
  // request_id is looked up before single_member so that a missing key and a repeated one give
  // different messages.
  if (id == v.end()) return std::unexpected(missing_field("request_id"));
  if (!single_member(v, "request_id")) return std::unexpected(duplicate_field("request_id"));
  if (Fault bad = read_uuid(*id, upload.request_id)) return std::unexpected(std::move(*bad));
  // urls wins when it is given once as a list of texts. If it is repeated or of another type, the
  // reader falls through to url instead of failing, so {"urls":5,"url":"a"} is read as the legacy
  // form.
  if (const Json* urls = single_member(v, "urls")) {
    PersonUploadUrls multiple;
    if (!read_text_list(*urls, multiple.urls)) {
      upload.images = std::move(multiple);
      return upload;
    }
  }
  if (const Json* url = single_member(v, "url")) {
    LegacyPersonUploadUrl legacy;
    if (!read_text(*url, legacy.url)) {
      upload.images = std::move(legacy);
      return upload;
    }
  }
  // Reached when neither shape was usable, including when both keys are absent.
  return std::unexpected(std::string("neither `urls` as a list of texts nor `url` as a text"));
}

std::string write_person_upload(const PersonUpload& upload) {
  std::string out;
  ObjectWriter w(out);
  write_uuid(w.key("request_id"), upload.request_id);
  // The variant's alternative decides which of the two keys is written.
  if (const auto* multiple = std::get_if<PersonUploadUrls>(&upload.images))
    write_list(w.key("urls"), multiple->urls, [](std::string& o, const std::string& url) { write_text(o, url); });
  else
    write_text(w.key("url"), std::get<LegacyPersonUploadUrl>(upload.images).url);
  w.close();
  return out;
}

std::expected<MxapiUploadResponse, std::string> read_mxapi_upload_response(std::string_view text) {
  return read_text_record(kMxapiUploadResponse, text);
}

std::expected<Started, std::string> read_started(std::string_view text) { return read_text_record(kStarted, text); }

std::string write_role_cues(const std::vector<RoleCueWindow>& windows) {
  std::string out;
  // A top-level array of windows, with keys in the order start, end, targets and, within each
  // target, image, frame, x, y; they are not sorted.
  write_list(out, windows, [](std::string& o, const RoleCueWindow& window) {
    ObjectWriter w(o);
    write_u64(w.key("start"), window.start);
    write_u64(w.key("end"), window.end);
    write_list(w.key("targets"), window.targets, [](std::string& t, const RoleCueTarget& target) {
      ObjectWriter tw(t);
      write_u64(tw.key("image"), target.image);
      write_u64(tw.key("frame"), target.frame);
      write_u64(tw.key("x"), target.x);
      write_u64(tw.key("y"), target.y);
      tw.close();
    });
    w.close();
  });
  return out;
}

}  // namespace drawlark::models
