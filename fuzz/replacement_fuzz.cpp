// The replacement records on any bytes, as they arrive from the projects column, clip.json, the
// worker's lines and files: reading never crashes, and whatever reads writes back to text that
// reads as the same record and writes the same bytes again (the stored column is written by
// these writers and read back by these readers on every open).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/replacement_draft.h"
#include "models/replacement_records.h"

using namespace drawlark;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "replacement record broken: %s\n", what);
    std::abort();
  }
}

void document(std::string_view text) {
  auto draft = models::read_project_draft(text);
  if (!draft) return;
  const std::string written = models::write_project_draft(*draft);
  auto again = models::read_project_draft(written);
  check(again.has_value(), "written document does not read");
  // A legacy person is kept as written; NaN boxes cannot come out of JSON text.
  check(*again == *draft, "document changed on the way back");
  check(models::write_project_draft(*again) == written, "document written differently");
}

void clip(std::string_view text) {
  if (auto imported = models::read_imported_clip(text)) {
    const std::string written = models::write_imported_clip(*imported);
    auto again = models::read_imported_clip(written);
    check(again && *again == *imported, "imported clip changed on the way back");
  }
  (void)models::read_clip(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  document(text);
  clip(text);
  return 0;
}
