// Lookups through glibc cancelled in flight, as a program that gives up on
// slow lookups with pthread_cancel does; run by nss_netns_test.cpp in its
// namespace, as root, with the module on the library path.
//
//   nss_cancel_probe TABLE SLOW-NAME FAST-NAME UNRULED-NAME
//
// Rounds of threads look up SLOW-NAME (its server never answers) and
// FAST-NAME (its server answers at once) while another thread keeps
// replacing TABLE with itself, so that lookups are cancelled while the
// module reads the table as well as while it waits for a server. Then
// FAST-NAME and UNRULED-NAME are looked up once more. Prints
//   slow-cancelled N of M   (slow lookups that ended by their cancellation)
//   descriptors B A         (open descriptors before the rounds and after,
//                           glibc's own netlink sockets left out)
//   open N=WHAT             (each descriptor open at the end)
//   fast ADDRESS            (the last lookups' first addresses, or "none")
//   unruled ADDRESS
// A lookup that never ends (a lock left held) is ended by an alarm
// (SIGALRM).

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace {

// glibc's getaddrinfo asks the kernel for the machine's addresses over a
// netlink socket to sort what a lookup found, outside any name-service
// module, and a cancellation in that wait leaves the socket open (glibc's
// own fault; the module never opens one). Counting them would charge the
// module with glibc's leak.
bool is_netlink(int fd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_NETLINK;
}

struct Descriptor {
  std::string what;  // "N=socket:[...]", "N=/a/path"
  bool netlink;
};

// The open descriptors and what each is.
std::vector<Descriptor> open_descriptors() {
  std::vector<Descriptor> out;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d)) continue;
    char target[256] = "?";
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) target[n] = '\0';
    out.push_back({std::string(e->d_name) + "=" + target, is_netlink(atoi(e->d_name))});
  }
  closedir(d);
  return out;
}

std::string first_address(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return "none";
  char text[INET6_ADDRSTRLEN] = "?";
  if (res->ai_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, text,
              sizeof text);
  }
  freeaddrinfo(res);
  return text;
}

void* look_up(void* name) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(static_cast<const char*>(name), nullptr, &hints, &res) == 0) freeaddrinfo(res);
  return nullptr;
}

std::atomic<bool> g_stop{false};
const char* g_table = nullptr;

// Replaces the table with its own text, over and over: every lookup reads
// it again (a new inode).
void* churn(void*) {
  FILE* f = fopen(g_table, "rb");
  if (!f) return nullptr;
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  fclose(f);
  const std::string tmp = std::string(g_table) + ".churn";
  while (!g_stop) {
    FILE* out = fopen(tmp.c_str(), "wb");
    if (!out) break;
    fwrite(text.data(), 1, text.size(), out);
    fclose(out);
    rename(tmp.c_str(), g_table);
  }
  return nullptr;
}

void sleep_us(long us) {
  timespec ts{us / 1000000, (us % 1000000) * 1000};
  nanosleep(&ts, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: nss_cancel_probe TABLE SLOW-NAME FAST-NAME UNRULED-NAME\n");
    return 64;
  }
  g_table = argv[1];
  char* slow = argv[2];
  char* fast = argv[3];
  const char* unruled = argv[4];
  alarm(60);
  umask(022);  // the churned table stays root's alone
  // Everything glibc loads once (its name-service modules) is loaded before counting.
  first_address(fast);
  first_address(unruled);
  const std::vector<Descriptor> before = open_descriptors();

  pthread_t churner;
  pthread_create(&churner, nullptr, churn, nullptr);
  constexpr int kRounds = 4;
  constexpr int kThreads = 24;
  int slow_cancelled = 0;
  int slow_total = 0;
  unsigned seed = 1;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<pthread_t> threads(kThreads);
    for (int i = 0; i < kThreads; ++i) {
      pthread_create(&threads[i], nullptr, look_up, i % 3 == 0 ? slow : fast);
    }
    // Fast lookups are cancelled anywhere along their way, slow ones surely
    // in their wait for the server.
    for (int i = 0; i < kThreads; ++i) {
      sleep_us(static_cast<long>(rand_r(&seed) % 3000));
      pthread_cancel(threads[i]);
    }
    for (int i = 0; i < kThreads; ++i) {
      void* result = nullptr;
      pthread_join(threads[i], &result);
      if (i % 3 == 0) {
        ++slow_total;
        if (result == PTHREAD_CANCELED) ++slow_cancelled;
      }
    }
  }
  g_stop = true;
  pthread_join(churner, nullptr);

  alarm(20);
  const std::string fast_answer = first_address(fast);
  const std::string unruled_answer = first_address(unruled);
  const std::vector<Descriptor> after = open_descriptors();
  auto counted = [](const std::vector<Descriptor>& fds) {
    return std::count_if(fds.begin(), fds.end(), [](const Descriptor& d) { return !d.netlink; });
  };
  printf("slow-cancelled %d of %d\n", slow_cancelled, slow_total);
  printf("descriptors %td %td\n", counted(before), counted(after));
  printf("fast %s\n", fast_answer.c_str());
  printf("unruled %s\n", unruled_answer.c_str());
  for (const Descriptor& fd : after) {
    printf("open %s%s\n", fd.what.c_str(), fd.netlink ? " (glibc's netlink)" : "");
  }
  return 0;
}
