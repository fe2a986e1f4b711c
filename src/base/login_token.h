// What the program reads of a login token of the cloud service without asking the service.
#pragma once

#include <optional>
#include <string_view>

#include "base/uuid_text.h"

namespace drawlark {

// The account id ("sub") carried in a login token's payload, without checking signature or expiry.
std::optional<Uuid> token_subject(std::string_view token);

}  // namespace drawlark
