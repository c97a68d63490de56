// The stand-in game of the local run. While it runs it sends a small UDP
// datagram five times a second to the tunnel server's echo port and shows
// what comes back; it ends when its window is closed, or on Ctrl-C /
// SIGTERM when it runs in a terminal.
//
//   talvo-local-game [--to IPV4:PORT] [--terminal]
//
// The target: --to, else TALVO_LOCAL_GAME_TARGET (which scripts/run --local
// sets on the program that launches the game), else the server's tunnel
// address and echo port as scripts/local/net sets them up.
// With --terminal, or without a display, it stays in the terminal and
// prints one line a second.

#include <arpa/inet.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kDefaultTarget = "10.66.0.1:4070";
constexpr int kTickMs = 200;

struct Game {
  int fd = -1;
  sockaddr_in to{};
  uint64_t sent = 0, answered = 0;
  double lastRttMs = -1;
  GtkWidget* label = nullptr;
  int ticks = 0;
};

volatile sig_atomic_t g_stop = 0;

double nowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

bool parseTarget(const std::string& text, sockaddr_in* out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  char* end = nullptr;
  const long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 1 || p > 65535) return false;
  *out = {};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(p));
  return inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1;
}

std::string statusText(const Game& g) {
  char buf[160];
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &g.to.sin_addr, ip, sizeof ip);
  if (g.lastRttMs >= 0)
    std::snprintf(buf, sizeof buf, "to %s:%d  sent %llu  answered %llu  round trip %.1f ms", ip,
                  ntohs(g.to.sin_port), static_cast<unsigned long long>(g.sent),
                  static_cast<unsigned long long>(g.answered), g.lastRttMs);
  else
    std::snprintf(buf, sizeof buf, "to %s:%d  sent %llu  answered %llu", ip, ntohs(g.to.sin_port),
                  static_cast<unsigned long long>(g.sent),
                  static_cast<unsigned long long>(g.answered));
  return buf;
}

// One round: what came back is counted, then the next datagram goes out.
// A send that fails (no route before the tunnel is up) is simply tried
// again on the next round.
void tick(Game& g) {
  char buf[64];
  ssize_t n;
  while ((n = recv(g.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    double at = 0;
    if (n >= static_cast<ssize_t>(8 + sizeof at) && std::memcmp(buf, "talvo-g1", 8) == 0) {
      std::memcpy(&at, buf + 8, sizeof at);
      g.lastRttMs = nowMs() - at;
      ++g.answered;
    }
  }
  char out[8 + sizeof(double)];
  const double at = nowMs();
  std::memcpy(out, "talvo-g1", 8);
  std::memcpy(out + 8, &at, sizeof at);
  if (sendto(g.fd, out, sizeof out, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&g.to),
             sizeof g.to) == static_cast<ssize_t>(sizeof out))
    ++g.sent;
}

gboolean onTick(gpointer data) {
  auto* g = static_cast<Game*>(data);
  tick(*g);
  gtk_label_set_text(GTK_LABEL(g->label), statusText(*g).c_str());
  return G_SOURCE_CONTINUE;
}

gboolean onSignal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int runWindow(Game& g) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Talvo Local Arena");
  gtk_window_set_default_size(GTK_WINDOW(win), 460, 120);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(box), 16);
  GtkWidget* title = gtk_label_new(
      "Talvo Local Arena: the local run's stand-in game.\nClose this window to end the game.");
  g.label = gtk_label_new(statusText(g).c_str());
  gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), g.label, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(win), box);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_timeout_add(kTickMs, onTick, &g);
  g_unix_signal_add(SIGTERM, onSignal, nullptr);
  g_unix_signal_add(SIGINT, onSignal, nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}

void onStopSignal(int) { g_stop = 1; }

int runTerminal(Game& g) {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::printf("Talvo Local Arena runs; Ctrl-C ends the game.\n");
  std::fflush(stdout);
  while (!g_stop) {
    tick(g);
    if (++g.ticks % (1000 / kTickMs) == 0) {
      std::printf("%s\n", statusText(g).c_str());
      std::fflush(stdout);
    }
    poll(nullptr, 0, kTickMs);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Game g;
  const char* fromRun = std::getenv("TALVO_LOCAL_GAME_TARGET");
  std::string target = fromRun && *fromRun ? fromRun : kDefaultTarget;
  bool terminal = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--to" && i + 1 < argc) {
      target = argv[++i];
    } else if (a == "--terminal") {
      terminal = true;
    } else {
      std::fprintf(stderr, "usage: %s [--to IPV4:PORT] [--terminal]\n", argv[0]);
      return 2;
    }
  }
  if (!parseTarget(target, &g.to)) {
    std::fprintf(stderr, "not an IPv4 address and port: %s\n", target.c_str());
    return 2;
  }
  g.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (g.fd < 0) {
    std::perror("socket");
    return 1;
  }
  if (!terminal && gtk_init_check(&argc, &argv)) return runWindow(g);
  return runTerminal(g);
}
