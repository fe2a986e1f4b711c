/*
 * Checks the JSON arguments of a page command against the command's argument specs, then runs its
 * body. run_command calls take_arguments, which walks spec.args in order: a guard argument
 * resolves the workspace session from the raw arguments, and every other argument goes through
 * check_value, where record arguments with a reader are also read into typed values. The first
 * fault ends the walk. The body then gets a CommandContext holding the session and the records,
 * and a std::exception escaping it becomes an internal AppError. CommandIndex finds specs by name,
 * and ArgumentPacking routes a host parser's list paths to the packer of the argument named by the
 * path's first key.
 */
#include "app/dispatcher.h"

#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/core.h"
#include "base/json_errors.h"

namespace drawlark {

namespace {

// Floating values such as 5.0 do not count as integers here, so they are refused as the wrong
// type.
bool is_integer(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// Checks an unsigned integer argument against [0, max].
std::optional<std::string> check_unsigned(const Json& v, std::uint64_t max, std::string_view expected) {
  if (!is_integer(v)) return invalid_type(v, expected);
  // A value held as unsigned cannot be negative, so only the upper bound applies; reading it as
  // int64 would wrap values above the int64 range.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > max) return invalid_value(v, expected);
    return std::nullopt;
  }
  auto n = v.get<std::int64_t>();
  // The sign is tested before the cast because casting first would turn -1 into 2^64-1; for u32,
  // 4294967296 passes the sign test and is refused against max 4294967295.
  if (n < 0 || static_cast<std::uint64_t>(n) > max) return invalid_value(v, expected);
  return std::nullopt;
}

// Records whose reader is not registered yet are only checked for their form (object or array).
std::optional<std::string> check_record_form(const ArgSpec& a, const Json& v) {
  if (!v.is_object() && !v.is_array()) return invalid_type(v, fmt::format("struct {}", a.record));
  return std::nullopt;
}

// Reads a record argument (or a list of them) with its reader and keeps the typed value.
std::optional<std::string> read_record_arg(const ArgSpec& a, const Json& v, RecordValues& records) {
  // On failure the reader's error text becomes the description; on success the typed value is
  // appended under the argument's key, so records keep argument order.
  auto typed = a.read(v);
  if (!typed) return std::move(typed).error();
  records.emplace_back(a.key, std::move(typed->value));
  return std::nullopt;
}

// The description of what is wrong with one argument, or nothing when it fits. A record argument
// that fits is read into `records`.
std::optional<std::string> check_value(const ArgSpec& a, const Json& args, std::string_view command,
                                       RecordValues& records) {
  // These kinds are not read from the JSON here; take_arguments resolves the guard itself before
  // this is reached.
  if (a.kind == ArgKind::State || a.kind == ArgKind::Handle || a.kind == ArgKind::Guard) return std::nullopt;
  auto it = args.find(std::string(a.key));
  const bool absent = it == args.end();
  const bool optional = a.kind == ArgKind::OptText || a.kind == ArgKind::OptBool || a.kind == ArgKind::OptTextList;
  // A null optional argument counts as absent, while a null required one is not absent and goes on
  // to its type check below.
  if (absent || (optional && it->is_null())) {
    if (optional) return std::nullopt;
    return fmt::format("command {} missing required key {}", command, a.key);
  }
  const Json& v = *it;
  switch (a.kind) {
    case ArgKind::Text:
    case ArgKind::OptText:
      return check_text(v);
    case ArgKind::OptBool:
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      return std::nullopt;
    case ArgKind::U32:
      return check_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    case ArgKind::U64:
      return check_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
    case ArgKind::I64:
      return check_i64(v);
    case ArgKind::TextList:
    case ArgKind::OptTextList:
      return check_text_list(v);
    case ArgKind::ByteList:
      if (v.is_binary()) return std::nullopt;  // read straight into bytes by the host
      // Each element must be an integer from 0 to 255, so 256 is refused as an invalid value and
      // "a" as an invalid type.
      return check_list(v, [](const Json& e) { return check_unsigned(e, 255, "u8"); });
    case ArgKind::Record:
      if (a.read) return read_record_arg(a, v, records);
      return check_record_form(a, v);
    case ArgKind::RecordList:
      // With a reader the whole list is handed to it at once; without one each element is only
      // checked for being an object or array.
      if (a.read) return read_record_arg(a, v, records);
      return check_list(v, [&](const Json& e) { return check_record_form(a, e); });
    case ArgKind::State:
    case ArgKind::Handle:
    case ArgKind::Guard:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

ArgumentPacking::ArgumentPacking(const CommandSpec& spec) {
  for (const ArgSpec& a : spec.args)
    if (a.packing) by_key_.emplace_back(a.key, a.packing);
}

// The path's first step must be an object key naming a packing argument, and the rest of the path
// is asked of that argument's packer. A yes is remembered in packing_ so that later pack() calls
// go to that packer; a no leaves the previously remembered packer in place. Only the first
// argument with a matching key is asked.
std::optional<std::uint8_t> ArgumentPacking::packs(std::span<const JsonStep> path) const {
  if (path.empty()) return std::nullopt;
  const auto* key = std::get_if<std::string>(&path.front());
  if (!key) return std::nullopt;
  for (const auto& [arg_key, packer] : by_key_) {
    if (arg_key != *key) continue;
    auto subtype = packer->packs(path.subspan(1));
    if (subtype) packing_ = packer;
    return subtype;
  }
  return std::nullopt;
}

bool ArgumentPacking::pack(std::uint8_t subtype, const Json& element, std::vector<std::uint8_t>& out) const {
  // Before any packs() call has said yes, packing_ is null and nothing is packed.
  return packing_ && packing_->pack(subtype, element, out);
}

CommandIndex::CommandIndex(CommandTable table) {
  // emplace does not replace an existing key, so when two specs share a name the first one in the
  // table wins.
  for (const auto& spec : table) by_name_.emplace(spec.name, &spec);
}

const CommandSpec* CommandIndex::find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

std::expected<TakenArguments, Failure> take_arguments(const CommandSpec& spec, const Json& args,
                                                      const AppState& state) {
  static const Json kEmpty = Json::object();
  // A non-object args value is checked as an empty object, so each required key reports missing;
  // the guard still gets the raw args.
  const Json& object = args.is_object() ? args : kEmpty;
  TakenArguments taken;
  for (const ArgSpec& a : spec.args) {
    if (a.kind == ArgKind::Guard) {
      auto resolved = resolve_workspace_session(state, args);
      // The resolver's error is returned as it is, not wrapped as InvalidArgs.
      if (!resolved) return std::unexpected(Failure(resolved.error()));
      taken.session = std::move(*resolved);
      continue;
    }
    // The detail is wrapped with the key and command, for example "invalid args `width` for
    // command `x`: " followed by the description.
    if (auto bad = check_value(a, object, spec.name, taken.records))
      return std::unexpected(Failure(InvalidArgs{invalid_args_text(a.key, spec.name, *bad)}));
  }
  return taken;
}

Reply run_command(Core& core, const CommandSpec& spec, const Json& args) {
  try {
    auto taken = take_arguments(spec, args, core.state());
    if (!taken) return std::unexpected(std::move(taken).error());
    CommandContext ctx{core, spec.name, args, std::move(taken->session), std::move(taken->records)};
    auto result = spec.body(ctx);
    if (!result) return std::unexpected(Failure(std::move(result).error()));
    return std::move(*result);
  } catch (const std::exception& e) {
    spdlog::error("command {} failed: {}", spec.name, e.what());
    return std::unexpected(Failure(AppError::internal(fmt::format("操作失败: {}", e.what()))));
  }
}

}  // namespace drawlark
