// Turns a named call from the page into a command: matches the name, takes the arguments in the
// command's order (the guard in its place), runs the command, and replies once.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "app/command.h"
#include "base/app_error.h"

namespace drawlark {

// A missing or malformed argument: plain text naming the key and the command.
struct InvalidArgs {
  std::string text;
};

using Failure = std::variant<InvalidArgs, AppError>;
using Reply = std::expected<OJson, Failure>;
using ReplyFn = std::function<void(Reply)>;

// Finds commands of a table by name.
class CommandIndex {
 public:
  explicit CommandIndex(CommandTable table);
  const CommandSpec* find(std::string_view name) const;

 private:
  std::unordered_map<std::string_view, const CommandSpec*> by_name_;
};

// The lists that a command's record arguments pack (ArgSpec::packing), for a host that reads the
// arguments' object from text: each argument's paths below its own key.
class ArgumentPacking final : public ListPacker {
 public:
  explicit ArgumentPacking(const CommandSpec& spec);
  // Whether any argument packs a list; a host passes no packer otherwise.
  bool any() const { return !by_key_.empty(); }

  std::optional<std::uint8_t> packs(std::span<const JsonStep> path) const override;
  bool pack(std::uint8_t subtype, const Json& element, std::vector<std::uint8_t>& out) const override;

 private:
  std::vector<std::pair<std::string_view, const ListPacker*>> by_key_;
  mutable const ListPacker* packing_ = nullptr;  // the one whose list is being read
};

// What the arguments yield once taken: the session when the command has a guard, and the typed
// value of every record argument that has a reader.
struct TakenArguments {
  std::optional<WorkspaceSession> session;
  RecordValues records;
};

// Checks the arguments in order; the first fault wins.
std::expected<TakenArguments, Failure> take_arguments(const CommandSpec& spec, const Json& args, const AppState& state);

// Runs a command to its end on the calling thread.
Reply run_command(Core& core, const CommandSpec& spec, const Json& args);

// The text of the framework's invalid-arguments error.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);

}  // namespace drawlark
