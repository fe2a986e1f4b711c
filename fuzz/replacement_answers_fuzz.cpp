// The cloud service's answers to a replacement submission on any bytes: the started record, the
// failure code and the error mapping never crash, and an accepted answer writes nothing it did not
// read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/replacement_records.h"
#include "providers/cloud.h"
#include "providers/cloud_replacement.h"

using namespace drawlark;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "replacement answer broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto started = models::read_started(body)) {
    auto again = models::read_started(body);
    check(again && *again == *started, "the same answer read twice differs");
  }
  const long status = size > 0 ? 400 + data[0] % 200 : 500;
  const ErrorCode code = replacement_failure_code(status, body);
  const AppError error = map_cloud_error(static_cast<std::uint16_t>(status), body, "fallback", code);
  check(!error.message.empty(), "an error without a message");
  return 0;
}
