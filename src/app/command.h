// One declaration per command: its name, the arguments in the order they are taken (the session
// guard has its place among them), whether it answers at once, and its body.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/app_error.h"
#include "base/json_errors.h"
#include "services/runtime/sessions.h"

namespace drawlark {

class Core;
class HostHandle;

enum class ArgKind {
  State,    // the application state; reads no key
  Handle,   // the host; reads no key
  Guard,    // the session guard; reads workspaceSession, token, refreshToken
  Text,     // a JSON string
  OptText,  // a JSON string; absent or null: none
  OptBool,  // true/false; absent or null: none
  U32,      // a JSON integer in range
  U64,
  I64,
  TextList,     // an array of strings
  ByteList,     // an array of integers 0..255 (or those bytes as a binary value, as a host may read them)
  OptTextList,  // an array of strings; absent or null: none
  Record,       // a named record, read by its reader
  RecordList,   // an array of named records
};

// Reads a record argument (Record: one record; RecordList: the whole array) into its typed value
// (T, or std::vector<T> for a list); an error is a description without the key and command.
// Its own type rather than a bare std::any: std::expected's constraints would otherwise look into
// std::any's converting constructor, which clang rejects as depending on itself.
struct RecordValue {
  RecordValue(std::in_place_t, std::any held) : value(std::move(held)) {}
  std::any value;
};
using RecordReader = std::function<std::expected<RecordValue, std::string>(const Json& value)>;

struct ArgSpec {
  ArgKind kind;
  std::string_view key = {};     // camelCase key for the kinds that read one
  std::string_view record = {};  // the record's name, for Record and RecordList
  RecordReader read = nullptr;   // none: the record is only checked for its form
  // Lists inside the record that a host may pack as it reads the body (base/list_packing.h),
  // paths from the argument's own value; the reader reads them packed.
  const ListPacker* packing = nullptr;
};

// The typed values of the record arguments, by key.
using RecordValues = std::vector<std::pair<std::string_view, std::any>>;

struct CommandContext {
  Core& core;
  std::string_view command;
  const Json& args;                         // the argument object
  std::optional<WorkspaceSession> session;  // set once the guard passed
  RecordValues records = {};                // the record arguments the dispatcher has read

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
  std::optional<std::vector<std::string>> opt_text_list(std::string_view key) const;
  const Json& value(std::string_view key) const;

  // The typed value of a record argument read by its reader: T for a Record, std::vector<T> for a
  // RecordList (or body_list<T>). Asking for another type, or for a record without a reader, is a
  // programming error: throws std::logic_error.
  template <class T>
  const T& body(std::string_view key = "body") const {
    const std::any* held = record_value(key);
    if (const T* typed = std::any_cast<T>(held)) return *typed;
    wrong_body_type(key, *held, typeid(T));
  }
  // The same value, moved out for a command that keeps it: a large document is then never copied.
  template <class T>
  T take_body(std::string_view key = "body") {
    std::any* held = const_cast<std::any*>(record_value(key));  // the context's own records
    if (T* typed = std::any_cast<T>(held)) return std::move(*typed);
    wrong_body_type(key, *held, typeid(T));
  }
  template <class T>
  const std::vector<T>& body_list(std::string_view key) const {
    return body<std::vector<T>>(key);
  }

 private:
  const std::any* record_value(std::string_view key) const;  // throws std::logic_error when not read
  [[noreturn]] void wrong_body_type(std::string_view key, const std::any& held, const std::type_info& asked) const;
};

using CommandBody = Result<OJson> (*)(CommandContext& ctx);

// An answer that the command wrote as JSON text itself, carried as a binary value of this subtype:
// the hosts send the text as the JSON answer it is, and a large document never stands as a tree.
inline constexpr std::uint8_t kJsonTextAnswer = 0x4A;
inline OJson json_text_answer(std::string_view text) {
  return OJson::binary(OJson::binary_t::container_type(text.begin(), text.end()), kJsonTextAnswer);
}
// The text of such an answer, or null for any other.
inline const OJson::binary_t* json_text_of(const OJson& answer) {
  if (!answer.is_binary()) return nullptr;
  const OJson::binary_t& bytes = answer.get_binary();
  return bytes.has_subtype() && bytes.subtype() == kJsonTextAnswer ? &bytes : nullptr;
}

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

// A record argument read by `read` (a models::read_xxx function); the command takes its value
// with ctx.body<T>(key).
template <class T>
ArgSpec arg_record(std::string_view key, std::string_view record, std::expected<T, std::string> (*read)(const Json&)) {
  return {ArgKind::Record, key, record, [read](const Json& value) -> std::expected<RecordValue, std::string> {
            auto typed = read(value);
            if (!typed) return std::unexpected(std::move(typed).error());
            return RecordValue(std::in_place, std::any(std::move(*typed)));
          }};
}
// The same, for a record whose lists `packing` packs while a host reads the body.
template <class T>
ArgSpec arg_record(std::string_view key, std::string_view record, std::expected<T, std::string> (*read)(const Json&),
                   const ListPacker& packing) {
  ArgSpec spec = arg_record(key, record, read);
  spec.packing = &packing;
  return spec;
}
// An array of records, each read by `read`; the command takes them with ctx.body_list<T>(key).
template <class T>
ArgSpec arg_record_list(std::string_view key, std::string_view record,
                        std::expected<T, std::string> (*read)(const Json&)) {
  return {ArgKind::RecordList, key, record, [read](const Json& value) -> std::expected<RecordValue, std::string> {
            std::vector<T> out;
            auto bad = check_list(value, [&](const Json& element) -> std::optional<std::string> {
              auto typed = read(element);
              if (!typed) return std::move(typed).error();
              out.push_back(std::move(*typed));
              return std::nullopt;
            });
            if (bad) return std::unexpected(std::move(*bad));
            return RecordValue(std::in_place, std::any(std::move(out)));
          }};
}
// The same, for a list that `packing` packs while a host reads the body: `read_list` reads the
// whole list, packed or not, as the reader of one element would read each.
template <class T>
ArgSpec arg_record_list(std::string_view key, std::string_view record,
                        std::expected<std::vector<T>, std::string> (*read_list)(const Json&),
                        const ListPacker& packing) {
  ArgSpec spec{ArgKind::RecordList, key, record,
               [read_list](const Json& value) -> std::expected<RecordValue, std::string> {
                 auto typed = read_list(value);
                 if (!typed) return std::unexpected(std::move(typed).error());
                 return RecordValue(std::in_place, std::any(std::move(*typed)));
               }};
  spec.packing = &packing;
  return spec;
}
// A record whose reader is not there yet: only its form (object or array) is checked.
inline ArgSpec arg_record(std::string_view key, std::string_view record, std::nullptr_t) {
  return {ArgKind::Record, key, record};
}
inline ArgSpec arg_record_list(std::string_view key, std::string_view record, std::nullptr_t) {
  return {ArgKind::RecordList, key, record};
}

}  // namespace drawlark
