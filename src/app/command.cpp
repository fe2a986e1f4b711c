/*
 * Backs CommandContext's reads. Each typed read looks up its key in the argument object and
 * converts the value, relying on the dispatcher having checked the argument's kind first. Record
 * reads find the typed values that the record readers stored in records, and report a missing or
 * mistyped one as std::logic_error naming the command and key.
 */
#include "app/command.h"

#include <stdexcept>

#include <fmt/format.h>

#include "app/core.h"

namespace drawlark {

AppState& CommandContext::state() const { return core.state(); }
HostHandle& CommandContext::host() const { return core.host(); }

// An absent key gives a function-static null, so a reference can always be returned. The optional
// reads below then see a non-matching type and give none.
const Json& CommandContext::value(std::string_view key) const {
  static const Json kNull;
  auto it = args.find(std::string(key));
  return it == args.end() ? kNull : *it;
}

const std::string& CommandContext::text(std::string_view key) const { return value(key).get_ref<const std::string&>(); }

std::optional<std::string> CommandContext::opt_text(std::string_view key) const {
  const Json& v = value(key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<bool> CommandContext::opt_bool(std::string_view key) const {
  const Json& v = value(key);
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::uint32_t CommandContext::u32(std::string_view key) const { return value(key).get<std::uint32_t>(); }
std::uint64_t CommandContext::u64(std::string_view key) const { return value(key).get<std::uint64_t>(); }
std::int64_t CommandContext::i64(std::string_view key) const { return value(key).get<std::int64_t>(); }

std::vector<std::string> CommandContext::text_list(std::string_view key) const {
  return value(key).get<std::vector<std::string>>();
}

// Accepts a binary value as is, or else an array read element by element. The 0..255 range rests
// on the dispatcher's earlier check, since each element is narrowed here.
std::vector<std::uint8_t> CommandContext::byte_list(std::string_view key) const {
  const Json& v = value(key);
  if (v.is_binary()) return v.get_binary();
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
  return out;
}

std::optional<std::vector<std::string>> CommandContext::opt_text_list(std::string_view key) const {
  const Json& v = value(key);
  if (!v.is_array()) return std::nullopt;
  return v.get<std::vector<std::string>>();
}

// Scans the read records in order and returns the first with this key. No match means the argument
// had no reader or was never read.
const std::any* CommandContext::record_value(std::string_view key) const {
  for (const auto& [read_key, read_value] : records)
    if (read_key == key) return &read_value;
  throw std::logic_error(fmt::format("command {}: argument {} holds no record read by a reader", command, key));
}

// type_info names are implementation-defined, so the message may show compiler-specific type
// names.
void CommandContext::wrong_body_type(std::string_view key, const std::any& held, const std::type_info& asked) const {
  throw std::logic_error(
      fmt::format("command {}: argument {} holds {}, not {}", command, key, held.type().name(), asked.name()));
}

}  // namespace drawlark
