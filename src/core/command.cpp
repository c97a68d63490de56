/*
 * Runs page commands from a table: it finds the command by name, checks the arguments against its
 * spec, calls the handler and answers or rejects the reply. A command with a task runs as a
 * coroutine on the runtime; one without runs at once on the caller's thread. Both paths share
 * decode_args, so a bad argument gets the same refusal text either way.
 */
#include "src/core/command.h"

#include <fmt/format.h>

namespace talvo::core {

namespace {

using nlohmann::json;

// What the decoder found, in the words its reasons use.
std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const json& v, const char* expected) {
  // For example, the number 5 given for a text argument yields: invalid type: integer `5`,
  // expected a string.
  return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}

// The decoder's reason for one present, non-null-or-null value; empty when
// the value has the argument's type.
std::string check_type(const ArgSpec& arg, const json& v) {
  switch (arg.type) {
    case ArgType::Any:
      return {};
    case ArgType::Text:
      return v.is_string() ? std::string() : invalid_type(v, "a string");
    case ArgType::Boolean:
      return v.is_boolean() ? std::string() : invalid_type(v, "a boolean");
    case ArgType::TextMap:
      if (!v.is_object()) return invalid_type(v, "a map");
      for (const auto& [k, member] : v.items()) {
        // Names the first member that is not a string, not the map: {"a": 1} is reported as
        // integer `1`, expected a string.
        if (!member.is_string()) return invalid_type(member, "a string");
      }
      return {};
  }
  return {};
}

std::string refusal(const std::string& key, const std::string& command, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

void answer(framework::ReplyChannel& reply, CommandResult result) {
  reply.answer(std::move(result));
}

// Takes spec and invocation by value, because the coroutine keeps running after dispatch_with has
// returned and its references may be gone.
asio::awaitable<void> run_task(framework::App& app, CommandSpec spec,
                               framework::Invocation invocation) {
  try {
    auto decoded = decode_args(spec, invocation.args);
    // Index 1 of the variant is the refusal text, index 0 the decoded arguments.
    if (decoded.index() == 1) {
      invocation.reply.reject(std::get<1>(std::move(decoded)));
      co_return;
    }
    // Awaited inside the try, so an exception thrown by the task also reaches the page as a
    // rejection.
    CommandResult result = co_await spec.task(app, std::get<0>(std::move(decoded)));
    answer(invocation.reply, std::move(result));
  } catch (const std::exception& e) {
    invocation.reply.reject(e.what());
  } catch (...) {
    invocation.reply.reject("command " + spec.name + " failed");
  }
}

}  // namespace

// For required arguments: at throws when the key is absent, as it is for an optional argument that
// was left out. Use optional_text for those.
std::string Args::text(const std::string& key) const { return values_.at(key).get<std::string>(); }

bool Args::boolean(const std::string& key) const { return values_.at(key).get<bool>(); }

std::optional<std::string> Args::optional_text(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.is_null()) return std::nullopt;
  return it->second.get<std::string>();
}

const nlohmann::json& Args::any(const std::string& key) const {
  // Static, so the returned reference stays valid when the key is absent.
  static const json null_value;
  auto it = values_.find(key);
  return it == values_.end() ? null_value : it->second;
}

std::optional<std::map<std::string, std::string>> Args::text_map(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.is_null()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : it->second.items()) out[k] = v.get<std::string>();
  return out;
}

// Walks the spec, not the input, so keys the spec does not name are ignored. The first bad
// argument ends the decoding with its refusal.
std::variant<Args, std::string> decode_args(const CommandSpec& spec, const nlohmann::json& args) {
  Args out;
  for (const auto& arg : spec.args) {
    const json* value = nullptr;
    // Arguments that are not an object are treated as having no keys: required ones are then
    // refused as missing, and a command without required arguments still runs.
    if (args.is_object()) {
      auto it = args.find(arg.key);
      if (it != args.end()) value = &*it;
    }
    if (value == nullptr) {
      if (arg.optional) continue;
      return refusal(arg.key, spec.name,
                     "command " + spec.name + " missing required key " + arg.key);
    }
    // A null optional argument is left out like an absent one. A null required argument goes on to
    // the type check, which lets it through for Any alone.
    if (value->is_null() && arg.optional) continue;
    if (auto reason = check_type(arg, *value); !reason.empty()) {
      return refusal(arg.key, spec.name, reason);
    }
    out.put(arg.key, *value);
  }
  return out;
}

bool dispatch_with(const CommandTable& table, framework::App& app,
                   framework::Invocation& invocation) {
  const CommandSpec* spec = nullptr;
  for (const auto& c : table) {
    if (c.name == invocation.name) {
      spec = &c;
      break;
    }
  }
  // False means the name is not in the table; the invocation has not been moved from or answered,
  // so the caller can still handle it.
  if (spec == nullptr) return false;
  if (spec->task) {
    spawn_command_task(app, *spec, std::move(invocation));
    return true;
  }
  try {
    auto decoded = decode_args(*spec, invocation.args);
    if (decoded.index() == 1) {
      invocation.reply.reject(std::get<1>(std::move(decoded)));
      return true;
    }
    answer(invocation.reply, spec->now(app, std::get<0>(decoded)));
  } catch (const std::exception& e) {
    // Covers the decoding and the handler, so an exception from either becomes a rejection, and
    // the command still counts as dispatched.
    invocation.reply.reject(e.what());
  }
  return true;
}

void spawn_command_task(framework::App& app, const CommandSpec& spec,
                        framework::Invocation invocation) {
  app.runtime().spawn(run_task(app, spec, std::move(invocation)), "command " + spec.name);
}

}  // namespace talvo::core
