#pragma once

// The command table's building blocks: a command is data (its name, its
// arguments in order, and how it runs), and dispatch is the same for all.
//
// A command area in another folder registers its commands by providing a
// function returning std::vector<CommandSpec> and adding one line for it in
// src/app/command_table.cpp.
//
// now-commands run inside dispatch on the main thread and answer before it
// returns; task-commands run as detached tasks on the runtime (decoding their
// arguments inside the task) and answer when they end. Each answers exactly
// once: an exception escaping a handler becomes an error answer.

#include <asio/awaitable.hpp>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/framework/app.h"

namespace talvo::core {

enum class ArgType {
  Text,     // a JSON string
  Boolean,  // a JSON boolean
  Any,      // every JSON value, null included
  TextMap,  // a JSON object whose members are all strings
};

struct ArgSpec {
  std::string key;
  ArgType type;
  // Optional: absent and null both mean none.
  bool optional = false;
};

// The decoded arguments of one call. Accessors for the keys the command
// declared; an optional argument that was absent or null reads as none.
class Args {
 public:
  void put(const std::string& key, nlohmann::json value) { values_[key] = std::move(value); }
  bool has(const std::string& key) const { return values_.count(key) != 0; }

  std::string text(const std::string& key) const;
  bool boolean(const std::string& key) const;
  std::optional<std::string> optional_text(const std::string& key) const;
  // An Any argument: null when absent.
  const nlohmann::json& any(const std::string& key) const;
  std::optional<std::map<std::string, std::string>> text_map(const std::string& key) const;

 private:
  std::map<std::string, nlohmann::json> values_;
};

using CommandResult = framework::Answer;
using NowHandler = std::function<CommandResult(framework::App&, const Args&)>;
using TaskHandler = std::function<asio::awaitable<CommandResult>(framework::App&, Args)>;

struct CommandSpec {
  std::string name;
  std::vector<ArgSpec> args;
  // Exactly one of the two is set.
  NowHandler now;
  TaskHandler task;
};

using CommandTable = std::vector<CommandSpec>;

// Decodes the argument object in the order of `spec.args`; the first refusal
// is the answer text ("invalid args `key` for command `name`: reason").
std::variant<Args, std::string> decode_args(const CommandSpec& spec, const nlohmann::json& args);

// Looks the invocation's name up (exact, case-sensitive). Not in the table:
// returns false and leaves the invocation untouched. Otherwise runs or
// spawns the command and returns true.
bool dispatch_with(const CommandTable& table, framework::App& app,
                   framework::Invocation& invocation);

// The glue of every task command: starts the command's task detached on the
// runtime with the invocation moved into it.
void spawn_command_task(framework::App& app, const CommandSpec& spec,
                        framework::Invocation invocation);

}  // namespace talvo::core
