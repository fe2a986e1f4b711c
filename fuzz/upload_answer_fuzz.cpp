// The image upload service's answer on any bytes: the reader never crashes, reads the same answer
// the same way each time, and an address it accepts is one the origin check can judge.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/replacement_records.h"
#include "providers/mxapi_upload.h"

using namespace drawlark;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "upload answer broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto answer = models::read_mxapi_upload_response(body)) {
    auto again = models::read_mxapi_upload_response(body);
    check(again && *again == *answer, "the same answer read twice differs");
    if (answer->data) (void)clean_address_origin(answer->data->url);
  }
  (void)clean_address_origin(body);
  (void)models::read_person_upload(body);
  return 0;
}
