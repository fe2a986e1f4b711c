// Descriptions of JSON values that do not fit, worded the same way everywhere an argument or a
// body field is refused: "invalid type: string \"abc\", expected a string".
#pragma once

#include <string>
#include <string_view>

#include "app/app_error.h"

namespace drawlark {

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe_unexpected(const Json& value);
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);

}  // namespace drawlark
