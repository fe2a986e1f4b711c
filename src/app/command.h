// One declaration per command: its name, the arguments in the order they are taken (the session
// guard has its place among them), whether it answers at once, and its body.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "services/sessions.h"

namespace drawlark {

class Core;
class HostHandle;

enum class ArgKind {
  State,        // the application state; reads no key
  Handle,       // the host; reads no key
  Guard,        // the session guard; reads workspaceSession, token, refreshToken
  Text,         // a JSON string
  OptText,      // a JSON string; absent or null: none
  OptBool,      // true/false; absent or null: none
  U32,          // a JSON integer in range
  U64,
  I64,
  TextList,     // an array of strings
  ByteList,     // an array of integers 0..255
  UuidList,     // an array of UUID texts (any standard form)
  OptTextList,  // an array of strings; absent or null: none
  Record,       // a named record, read by its reader
  RecordList,   // an array of named records
};

// Reads a record argument; gives an error description (without the key and command) or nothing.
using RecordCheck = std::optional<std::string> (*)(const Json& value);

struct ArgSpec {
  ArgKind kind;
  std::string_view key = {};          // camelCase key for the kinds that read one
  std::string_view record = {};       // the record's name, for Record
  RecordCheck check = nullptr;        // for Record
};

struct CommandContext {
  Core& core;
  std::string_view command;
  const Json& args;                   // the argument object
  std::optional<WorkspaceSession> session;  // set once the guard passed

  AppState& state() const;
  HostHandle& host() const;
  const WorkspaceSession& workspace() const { return *session; }

  // Typed reads of arguments the dispatcher has already checked.
  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::int64_t i64(std::string_view key) const;
  std::vector<std::string> text_list(std::string_view key) const;
  std::vector<std::uint8_t> byte_list(std::string_view key) const;
  std::vector<Uuid> uuid_list(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_text_list(std::string_view key) const;
  const Json& value(std::string_view key) const;
};

using CommandBody = Result<OJson> (*)(CommandContext& ctx);

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;  // in the order taken
  bool at_once = false;       // answered on the calling thread
  CommandBody body = nullptr;
};

// The commands a core answers; the program joins every area's rows into one table.
using CommandTable = std::span<const CommandSpec>;

// Shorthands for the table.
inline ArgSpec arg_state() { return {ArgKind::State}; }
inline ArgSpec arg_handle() { return {ArgKind::Handle}; }
inline ArgSpec arg_guard() { return {ArgKind::Guard}; }
inline ArgSpec arg(ArgKind kind, std::string_view key) { return {kind, key}; }
inline ArgSpec arg_record(std::string_view key, std::string_view record, RecordCheck check) {
  return {ArgKind::Record, key, record, check};
}
inline ArgSpec arg_record_list(std::string_view key, std::string_view record, RecordCheck check) {
  return {ArgKind::RecordList, key, record, check};
}

}  // namespace drawlark
