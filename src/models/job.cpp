#include "models/job.h"

#include "models/record.h"
#include "models/view_util.h"

namespace drawlark::models {

using records::FieldType;
using records::RecordSpec;

namespace {

const RecordSpec kBatchGenerateIn{"BatchGenerateIn",
                                  {{"aspect_ratio", FieldType::OptText, true},
                                   {"only_pending", FieldType::Bool, true},
                                   {"seed", FieldType::OptI64, true},
                                   {"ref_strength", FieldType::OptF64, true}}};

const RecordSpec kSplitIn{"SplitIn", {{"script", FieldType::OptText, true}}};

}  // namespace

OJson write_view(const GenerationResult& r) {
  OJson v = OJson::object();
  v["status"] = r.status;
  if (r.image_url) v["image_url"] = *r.image_url;
  if (r.error) v["error"] = *r.error;
  return v;
}

OJson write_view(const Job& j) {
  OJson v = OJson::object();
  v["id"] = j.id;
  v["type"] = j.type;
  v["status"] = j.status;
  v["total"] = j.total;
  v["done"] = j.done;
  v["failed"] = j.failed;
  OJson results = OJson::object();
  for (const auto& [item, result] : j.results) results[item] = write_view(result);
  v["results"] = std::move(results);
  v["error"] = detail::or_null(j.error);
  v["created_at"] = j.created_at;
  if (j.group_index) v["group_index"] = *j.group_index;
  if (!j.target_shot_ids.empty()) v["target_shot_ids"] = OJson(j.target_shot_ids);
  return v;
}

OJson write_views(const std::vector<Job>& jobs) { return detail::list_of(jobs); }

OJson write_view(const JobTicket& t) {
  OJson v = OJson::object();
  v["id"] = t.id;
  v["type"] = t.type;
  v["status"] = t.status;
  v["total"] = t.total;
  v["project_id"] = t.project_id;
  if (t.group_index) v["group_index"] = *t.group_index;
  return v;
}

std::expected<BatchGenerateIn, std::string> read_batch_generate_in(const Json& body) {
  auto slots = records::read_record(kBatchGenerateIn, body);
  if (!slots) return std::unexpected(std::move(slots).error());
  const auto& s = *slots;
  return BatchGenerateIn{
      .aspect_ratio = records::opt_text(s[0]),
      .only_pending = records::opt_bool(s[1]).value_or(true),
      .seed = records::opt_i64(s[2]),
      .ref_strength = records::opt_f64(s[3]),
  };
}

std::optional<std::string> check_BatchGenerateIn(const Json& body) {
  return records::check_record(kBatchGenerateIn, body);
}

std::expected<SplitIn, std::string> read_split_in(const Json& body) {
  auto slots = records::read_record(kSplitIn, body);
  if (!slots) return std::unexpected(std::move(slots).error());
  return SplitIn{.script = records::opt_text((*slots)[0])};
}

std::optional<std::string> check_SplitIn(const Json& body) { return records::check_record(kSplitIn, body); }

}  // namespace drawlark::models
