// A device of the local run as the tunnel service would build it, for the
// network side's test: it registers a new key on the control socket of
// net.json, reads the device record that the local API would hand out with
// the service's own ConfigFromDevice, and runs the engine over a TUN device
// in the namespace it is started in, with the client network routed into it.
// Prints "up" once configured and stays until SIGTERM.
//
//   local_net_client NET_JSON CLIENT_IPV4

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tunnel/config.h"
#include "tunnel/engine/bind_std.h"
#include "tunnel/engine/device.h"
#include "tunnel/engine/tun_linux.h"
#include "tunnel/keys.h"

extern char** environ;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "local_net_client: %s\n", why.c_str());
  return 1;
}

bool ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string ask(const std::string& path, const std::string& line) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    char buf[256];
    ssize_t n;
    while (answer.find('\n') == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0)
      answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: local_net_client NET_JSON CLIENT_IPV4");
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  const auto net = nlohmann::json::parse(text.str(), nullptr, false);
  if (net.is_discarded()) return fail("net.json is not JSON");
  const std::string address = argv[2];

  auto keys = tunnel::newKeyPair();
  if (!keys) return fail(keys.error().text);
  const std::string pub = tunnel::base64(keys->publicKey.data(), 32);
  const std::string added =
      ask(net.at("peerSocket").get<std::string>(), "add " + pub + " " + address + "/32\n");
  if (added != "ok\n") return fail("add answered: " + added);

  // The device record as the API hands it out.
  nlohmann::json server = {
      {"publicKey", net.at("serverPublicKey")}, {"endpoint", net.at("endpoint")}, {"mtu", 1280}};
  for (const char* k : {"jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4"})
    server[k] = net.at(k);
  const nlohmann::json record = {{"deviceId", "local-net-test"},
                                 {"address", address + "/32"},
                                 {"dns", net.at("tunnelDns").at(0)},
                                 {"server", server}};
  auto cfg = tunnel::ConfigFromDevice(record.dump(), tunnel::base64(keys->privateKey.data(), 32));
  if (!cfg) return fail("config: " + cfg.error().text);

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);

  std::unique_ptr<talvo::engine::LinuxTun> tun;
  if (auto st = talvo::engine::LinuxTun::Create("tlvc0", 1280, &tun); !st.ok())
    return fail(st.message());
  talvo::engine::Logger logger;
  logger.error = [](std::string_view m) {
    std::fprintf(stderr, "engine: %.*s\n", int(m.size()), m.data());
  };
  talvo::engine::Device dev(std::move(tun), std::make_unique<talvo::engine::StdBind>(), logger);
  if (auto st = dev.IpcSet(cfg->UAPI()); !st.ok()) return fail(st.message());
  if (auto st = dev.Up(); !st.ok()) return fail(st.message());
  if (!ip({"addr", "add", address + "/32", "dev", "tlvc0"}) ||
      !ip({"link", "set", "tlvc0", "up"}) ||
      !ip({"route", "add", net.at("clientNetwork").get<std::string>(), "dev", "tlvc0"}))
    return fail("could not set up tlvc0");
  std::printf("up\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  dev.Close();
  return 0;
}
