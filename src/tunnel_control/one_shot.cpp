/*
 * Runs the tunnel service as a child process and turns what it prints into a JSON value or an
 * error word. The command bodies differ in the verb they pass and in how they read the answer.
 * They share run_helper, which checks the program, runs it, has parse_answer vet the output, wipes
 * that output and sorts refusals from results. No state is kept between calls.
 */
#include "src/tunnel_control/one_shot.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cstdint>
#include <string_view>

#include "platform/utf8.h"

namespace talvo::tunnel_control {

namespace {

constexpr const char* kEngine = "engine";

// The deepest nesting of arrays and objects in a JSON text, strings skipped.
int nesting_depth(std::string_view s) {
  // Works on the raw text, so that a too deep answer is refused before the parser sees it.
  // Brackets are counted, not matched: [{}] gives 2, and unbalanced text is left for the parser to
  // reject.
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

bool regular_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

ControlPlatform system_control_platform() {
  ControlPlatform p;
  p.processes = &platform::systemProcesses();
  return p;
}

std::optional<nlohmann::json> parse_answer(const std::string& output) {
  if (!platform::isValidUtf8(output)) return std::nullopt;
  std::string_view text = platform::trimUnicodeSpace(output);
  if (text.empty() || nesting_depth(text) > kMaxAnswerDepth) return std::nullopt;
  // A discarded value stands for a syntax error, which includes text after the first value, as in
  // 1 2.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

HelperResult run_helper(const core::TunnelControl& tunnel, const std::vector<std::string>& args,
                        const std::optional<std::string>& payload,
                        const ControlPlatform& platform) {
  if (!platform.processes || !regular_file(tunnel.service_exe)) return framework::fail(kEngine);
  std::vector<std::string> argv{tunnel.service_exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessOptions options;
  options.env = platform.child_env;
  // The output is never logged: the key verb's answer can hold the private
  // key.
  auto ran = platform.processes->run(argv, payload.value_or(std::string()), options);
  if (!ran.ok()) return framework::fail(kEngine);
  std::optional<nlohmann::json> value = parse_answer(ran->out);
  // The output may hold the private key (key --reveal): wipe it once read.
  sodium_memzero(ran->out.data(), ran->out.size());
  // Tested after the wipe, so that unreadable output is wiped as well.
  if (!value) return framework::fail(kEngine);
  if (value->is_object()) {
    auto ok = value->find("ok");
    // Only a boolean false marks a refusal; a missing ok, or the string false, goes on to the
    // caller as an ordinary value.
    if (ok != value->end() && ok->is_boolean() && !ok->get<bool>()) {
      auto error = value->find("error");
      if (error != value->end() && error->is_string())
        return framework::fail(error->get<std::string>());
      return framework::fail(kEngine);
    }
  }
  return std::move(*value);
}

HelperResult tunnel_key_blocking(const core::TunnelControl& tunnel,
                                 const ControlPlatform& platform) {
  HelperResult r =
      run_helper(tunnel, {"key", "--file", tunnel.key_file.string()}, std::nullopt, platform);
  if (!r.ok()) return r;
  const nlohmann::json& v = r.value();
  if (v.is_object()) {
    auto key = v.find("publicKey");
    if (key != v.end() && key->is_string()) return nlohmann::json(key->get<std::string>());
  }
  // The service did answer, so the word differs from the engine of a failed run.
  return framework::fail("key");
}

HelperResult tunnel_forget_key_blocking(const core::TunnelControl& tunnel,
                                        const ControlPlatform& platform) {
  HelperResult r = run_helper(tunnel, {"key", "--file", tunnel.key_file.string(), "--forget"},
                              std::nullopt, platform);
  if (!r.ok()) return r;
  // Whatever the service printed is dropped; null stands for success.
  return nlohmann::json(nullptr);
}

bool check_games(const nlohmann::json& games) {
  return games.is_array() && games.size() <= kMaxDetectGames;
}

HelperResult games_detect_blocking(const core::TunnelControl& tunnel, const nlohmann::json& games,
                                   const ControlPlatform& platform) {
  std::string payload;
  try {
    // dump throws when a string in the list is not valid UTF-8; nothing has been started by then.
    payload = games.dump();
  } catch (const std::exception&) {
    return framework::fail("bad_request");
  }
  return run_helper(tunnel, {"detect"}, payload, platform);
}

nlohmann::json other_vpns_blocking(const core::TunnelControl& tunnel,
                                   const ControlPlatform& platform) {
  // Returned empty on a failed run or an unexpected shape, so callers cannot tell a failure from
  // no names.
  nlohmann::json names = nlohmann::json::array();
  HelperResult r = run_helper(tunnel, {"vpns"}, std::nullopt, platform);
  if (!r.ok() || !r.value().is_object()) return names;
  auto list = r.value().find("vpns");
  if (list == r.value().end() || !list->is_array()) return names;
  for (const auto& entry : *list) {
    if (entry.is_string()) names.push_back(entry);
  }
  return names;
}

}  // namespace talvo::tunnel_control
