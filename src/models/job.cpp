/*
 * Reads the bodies of generate_batch and split_storyboard through field tables, and writes job
 * snapshots, item outcomes and tickets as JSON objects. An unset key is either left out or written
 * as null, depending on the field.
 */
#include "models/job.h"

#include "models/record.h"
#include "models/view_util.h"

namespace drawlark::models {

using records::kHasDefault;

namespace {

// only_pending is true when left out.
const records::Record<BatchGenerateIn> kBatchGenerateIn{
    "BatchGenerateIn",
    {{"aspect_ratio", &BatchGenerateIn::aspect_ratio, kHasDefault},
     {"only_pending", &BatchGenerateIn::only_pending, kHasDefault},
     {"seed", &BatchGenerateIn::seed, kHasDefault},
     {"ref_strength", &BatchGenerateIn::ref_strength, kHasDefault}}};

// script is optional and may be left out, so {}, [] and {"script": null} all read as none.
const records::Record<SplitIn> kSplitIn{"SplitIn", {{"script", &SplitIn::script, kHasDefault}}};

}  // namespace

OJson write_view(const GenerationResult& r) {
  OJson v = OJson::object();
  v["status"] = r.status;
  if (r.image_url) v["image_url"] = *r.image_url;
  if (r.error) v["error"] = *r.error;
  return v;
}

// error is always written, as null when unset, while group_index and target_shot_ids appear only
// when set or non-empty. results becomes an object keyed by item id, in the map's iteration order.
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
  return kBatchGenerateIn.read(body);
}

std::expected<SplitIn, std::string> read_split_in(const Json& body) { return kSplitIn.read(body); }

}  // namespace drawlark::models
