#include "tunnel/verbs.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "platform/file_system.h"
#include "platform/sid.h"
#include "tunnel/cli.h"
#include "tunnel/config.h"
#include "tunnel/detect.h"
#include "tunnel/engine/device.h"
#include "tunnel/engine/version.h"
#include "tunnel/log.h"
#include "tunnel/vpns.h"

namespace tunnel {
namespace {

using Args = std::vector<std::string>;

// Parses the verb's flags; a complaint or a help request ends the program
// here with the usage on standard error.
void parseFlags(FlagSet& flags, const Args& args) {
  switch (flags.parse(args)) {
    case FlagSet::Outcome::Ok:
      return;
    case FlagSet::Outcome::Help:
      std::fputs(flags.usage().c_str(), stderr);
      std::fflush(stderr);
      std::_Exit(0);
    case FlagSet::Outcome::Error:
      std::fprintf(stderr, "%s\n%s", flags.complaint().c_str(), flags.usage().c_str());
      std::fflush(stderr);
      std::_Exit(2);
  }
}

// A configuration file: a regular file (a FIFO cannot hang the read, a
// device cannot feed it without end) of at most the platform's cap, which no
// real configuration comes near.
Result<std::string> readFile(const std::string& path) {
  auto text = talvo::platform::readFile(path);
  if (!text) return Error{text.error().text, text.error().sys};
  return std::move(*text);
}

// Through pkexec, `run` serves the user who asked and no one else: the SID
// that the log, the pipe and the client check go by must be that user's, and
// the parent it watches and answers must be a process of theirs. Everything
// else the caller passes stays within that user's own reach by itself: the
// log only in a folder of theirs (openLog), the pipe a socket that only they
// and root may connect to, under a name that no live service holds.
void refuseForeignRun(const talvo::platform::PkexecCaller& caller, const std::string& sid,
                      uint32_t parent) {
  if (!caller.uid) fail(2, "run: the user who asked for it is not known");
  auto canonical = talvo::platform::parseSid(sid);
  auto named = canonical ? talvo::platform::sidUid(*canonical) : std::nullopt;
  if (!named || *named != *caller.uid)
    fail(2, "run: --sid %q does not name the user who asked for it (%s)", sid,
         talvo::platform::userSid(*caller.uid));
  if (parent != 0 && talvo::platform::processRealUid(static_cast<pid_t>(parent)) != caller.uid)
    fail(2, "run: --parent %d is not a process of the user who asked for it", parent);
}

int verbRun(const Args& args, const MainOptions& opts) {
  FlagSet flags("run");
  flags.text("pipe", "", "pipe name");
  flags.text("parent", "0", "app process id");
  flags.text("sid", "", "app user SID");
  flags.text("log", "", "log file");
  parseFlags(flags, args);
  const std::string& p = flags.value("parent");
  uint32_t parent = 0;
  bool digitsOnly = !p.empty() && p.find_first_not_of("0123456789") == std::string::npos;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), parent);
  if (!digitsOnly || ec != std::errc() || end != p.data() + p.size()) fail(2, "bad parent");
  if (opts.caller) refuseForeignRun(*opts.caller, flags.value("sid"), parent);

  // The log goes into a folder of the user that the SID names; a SID that
  // names no one gets no log (the control server then refuses it too).
  LogFunc logf;
  if (auto user = talvo::platform::sidUid(flags.value("sid")))
    logf = openLog(flags.value("log"), *user);
  logf("talvo-tunnel %s (%s) starting, parent=%d", kServiceVersion, engineIdentification(), parent);
  MaybeError err =
      runControl(flags.value("pipe"), parent, flags.value("sid"), logf, opts.control());
  if (err) {
    logf("control: %v", *err);
    fail(1, "run: %v", *err);
  }
  // Ends here, as fail does: a connection task that a client still holds
  // open must not outlive what the exit would tear down under it.
  std::fflush(nullptr);
  std::_Exit(0);
}

int verbKey(const Args& args, const MainOptions& opts) {
  FlagSet flags("key");
  flags.text("file", "", "sealed key file");
  flags.toggle("reveal", "also print the private key");
  flags.toggle("forget", "delete the key");
  parseFlags(flags, args);
  auto answer = keyCommand(flags.value("file"), flags.on("reveal"), flags.on("forget"), opts.keys);
  if (!answer) fail(1, "key: %v", answer.error());
  // An answer that was lost on the way out is a failure, even though the
  // key is stored: the caller did not get it.
  return printJSON(*answer) ? 0 : 1;
}

int verbCall(const Args& args, const MainOptions& opts) {
  FlagSet flags("call");
  flags.text("pipe", "", "pipe name");
  parseFlags(flags, args);
  if (flags.positional().size() != 1) fail(2, "call --pipe NAME JSON");
  auto conn = talvo::platform::dialPipe(flags.value("pipe"), std::chrono::seconds(10), opts.dial);
  if (!conn) fail(1, "dial: %v", conn.error().text);
  conn->setDeadline(talvo::platform::PipeClock::now() + std::chrono::seconds(60));
  if (auto werr = conn->writeAll(flags.positional()[0] + "\n")) fail(1, "write: %v", werr.text);
  auto line = conn->readLine(4096);
  if (!line) fail(1, "read: %v", line.error().text);
  conn->close();
  return printText(*line) ? 0 : 1;
}

int verbCheckConf(const Args& args, const MainOptions&) {
  if (args.size() != 1) fail(2, "check-conf FILE");
  auto text = readFile(args[0]);
  if (!text) fail(1, "read: %v", text.error());
  auto cfg = ConfigFromConf(*text);
  if (!cfg) fail(1, "conf: %v", cfg.error());
  // What passes here must start: the engine's own checks of the text it
  // will be given (value ranges, header ranges, an endpoint's zone).
  if (auto st = talvo::engine::CheckIpcSet(cfg->UAPI()); !st) fail(1, "conf: %v", st.message());
  json::Out awg = json::Out::array();
  for (const auto& [k, v] : cfg->Obfuscation) awg.push_back(k);
  json::Out dns = json::Out::array();
  for (const auto& a : cfg->DNS) dns.push_back(a.text());
  const bool printed = printJSON(json::sortedObject({{"address", cfg->Address->text()},
                                                     {"awg", awg},
                                                     {"dns", dns},
                                                     {"endpoint", cfg->Endpoint.str()},
                                                     {"mtu", cfg->MTU},
                                                     {"ok", true}}));
  return printed ? 0 : 1;
}

int verbSelftest(const Args&, const MainOptions& opts) {
  auto progress = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  if (auto err = selftest(progress, opts.selftest())) fail(1, "selftest: %v", *err);
  printJSON(json::sortedObject({{"ok", true}}));
  return 0;
}

int verbVersion(const Args&, const MainOptions&) {
  return printJSON(
             json::sortedObject({{"engine", engineIdentification()}, {"helper", kServiceVersion}}))
             ? 0
             : 1;
}

int verbDetect(const Args& args, const MainOptions& opts) {
  constexpr size_t kMaxInput = 1 << 20;
  std::string input;
  if (args.size() == 1) {
    input = args[0];
  } else {
    // Anything beyond the limit is not read.
    input.resize(kMaxInput);
    size_t n = std::fread(input.data(), 1, kMaxInput, stdin);
    input.resize(n);
    if (std::ferror(stdin)) input = "[]";
  }
  auto list = json::parse(input);
  if (!list || !(list->isArray() || list->isNull()) || list->items.size() > 200)
    fail(2, "detect: bad input");
  std::vector<detectGame> games;
  games.reserve(list->items.size());
  for (const json::Value& entry : list->items) {
    detectGame game;
    std::optional<std::vector<std::string>> processes;
    // A null entry is a game with every field at its zero value.
    if (!entry.isNull() && !json::Fields(entry)
                                .text("id", game.id)
                                .text("name", game.name)
                                .texts("processes", processes)
                                .ok()) {
      fail(2, "detect: bad input");
    }
    if (processes) game.processes = std::move(*processes);
    games.push_back(std::move(game));
  }
  DetectSources sources{*opts.processes, *opts.registry, opts.programData, opts.places};
  json::Out out = json::Out::array();
  for (const auto& r : detect(games, sources)) out.push_back(toJSON(r));
  return printJSON(out) ? 0 : 1;
}

int verbVpns(const Args&, const MainOptions& opts) {
  const auto vpns = json::listOrNull(otherVPNs(*opts.netlink));
  return printJSON(json::sortedObject({{"vpns", vpns}})) ? 0 : 1;
}

}  // namespace

MainOptions systemMainOptions() {
  MainOptions opts;
  const char* programData = std::getenv("ProgramData");
  if (programData) opts.programData = programData;
  opts.caller = talvo::platform::pkexecCaller();
  return opts;
}

std::string engineIdentification() {
  return std::string(talvo::engine::kEngineName) + " " + talvo::engine::kEngineVersion;
}

int tunnelMain(int argc, char** argv, const MainOptions& opts) {
  using Verb = std::function<int(const Args&, const MainOptions&)>;
  static const std::map<std::string, Verb> verbs = {
      {"run", verbRun},           {"key", verbKey},
      {"call", verbCall},         {"check-conf", verbCheckConf},
      {"selftest", verbSelftest}, {"version", verbVersion},
      {"detect", verbDetect},     {"vpns", verbVpns},
  };
  if (argc < 2) fail(2, "%s", kUsage);
  auto it = verbs.find(argv[1]);
  if (it == verbs.end()) fail(2, "unknown command %q", argv[1]);
  // What the desktop program runs as the user (key, detect, vpns) and what
  // serves diagnosis by hand needs no rights; through pkexec each of them
  // would be root's reading, writing or deleting on the caller's say-so.
  if (opts.caller && it->first != "run")
    fail(2, "%s: not allowed through pkexec, only run is; run it as the user", it->first);
  Args args(argv + 2, argv + argc);
  return it->second(args, opts);
}

}  // namespace tunnel
