// The name-service module `talvo` for the hosts database: glibc loads it
// into every program that resolves a name through nsswitch.conf. A name
// under a namespace of a rule in the policy table is asked of the rule's
// first name server; every other name is left to the next source at once.
// See docs/nss-module.md.
//
// It runs inside programs that are not ours, so it starts no thread, lets
// no C++ exception out (it is built without them and uses no C++ library),
// keeps no allocation past a call and gives up on a silent server after
// 2.5 s.

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nss.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "nss/reply.h"
#include "nss/table.h"

#define TALVO_NSS_EXPORT extern "C" __attribute__((visibility("default")))

namespace talvo::nss {
namespace {

constexpr int kWaitMs = 2500;

// The table as last read, and what identified the file then. Re-read only
// when the file's device, inode, size or modification time changed.
struct Cache {
  bool valid = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  std::size_t used = 0;  // 0 also for a file that was not a table
};
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Cache g_cache;
alignas(16) unsigned char g_compiled[compiledCapacity(kMaxTableBytes)];

bool sameFile(const struct stat& st) {
  return g_cache.valid && g_cache.dev == st.st_dev && g_cache.ino == st.st_ino &&
         g_cache.size == st.st_size && g_cache.mtime.tv_sec == st.st_mtim.tv_sec &&
         g_cache.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// Reads and compiles the open table file into the cache (lock held).
void reload(int fd, const struct stat& st) {
  g_cache = Cache{};
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  char* text = static_cast<char*>(std::malloc(size + 1));
  if (!text) return;  // not remembered: the next call tries again
  std::size_t got = 0;
  while (got <= size) {
    const ssize_t n = read(fd, text + got, size + 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::size_t used = 0;
  // A file that grew or shrank while it was read is read again next time.
  const bool whole = got == size;
  if (whole && !compileTable(text, size, g_compiled, sizeof g_compiled, &used)) used = 0;
  std::free(text);
  if (!whole) return;
  g_cache.valid = true;
  g_cache.dev = st.st_dev;
  g_cache.ino = st.st_ino;
  g_cache.size = st.st_size;
  g_cache.mtime = st.st_mtim;
  g_cache.used = used;
}

// The rule for the name, with the table read again if it changed. A
// missing, unreadable, malformed, oversized or world-writable table has no
// rules.
Match ruleFor(const char* name, Server* server) {
  Match m = Match::None;
  pthread_mutex_lock(&g_lock);
  const int fd = open(kTablePath, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IWOTH) != 0 ||
      st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kMaxTableBytes) {
    g_cache = Cache{};
  } else {
    if (!sameFile(st)) reload(fd, st);
    if (g_cache.valid && g_cache.used > 0) {
      m = findRule(g_compiled, g_cache.used, name, std::strlen(name), server);
    }
  }
  if (fd >= 0) close(fd);
  pthread_mutex_unlock(&g_lock);
  return m;
}

std::int64_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::uint16_t randomId() {
  std::uint16_t id = 0;
  if (getrandom(&id, sizeof id, GRND_NONBLOCK) != sizeof id) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    id = static_cast<std::uint16_t>(ts.tv_nsec ^ (ts.tv_nsec >> 16) ^ getpid());
  }
  return id;
}

enum class Outcome { Answered, NoAnswer, Failed };

struct Query {
  std::uint16_t type;
  std::uint16_t id;
  bool done;
  Answer answer;
};

// Sends the queries to the server's port 53 and waits, 2.5 s in all, for
// their replies. Only datagrams from the server come in (the socket is
// connected to it).
Outcome ask(const Server& server, const char* name, Query* queries, int count) {
  sockaddr_storage to{};
  socklen_t toLen = 0;
  if (server.family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(53);
    std::memcpy(&a->sin_addr, server.addr, 4);
    toLen = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(53);
    std::memcpy(&a->sin6_addr, server.addr, 16);
    toLen = sizeof *a;
  }
  const int fd = socket(server.family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Outcome::Failed;
  Outcome outcome = Outcome::Failed;
  const std::size_t nameLen = std::strlen(name);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), toLen) == 0) {
    outcome = Outcome::NoAnswer;
    const std::int64_t deadline = nowMs() + kWaitMs;
    for (int i = 0; i < count; ++i) {
      unsigned char q[kMaxQuery];
      queries[i].id = randomId();
      queries[i].done = false;
      const std::size_t qLen =
          buildQuery(name, nameLen, queries[i].id, queries[i].type, q, sizeof q);
      if (qLen == 0 || send(fd, q, qLen, MSG_NOSIGNAL) != static_cast<ssize_t>(qLen)) {
        outcome = Outcome::Failed;
      }
    }
    int pending = count;
    while (outcome == Outcome::NoAnswer && pending > 0) {
      const std::int64_t left = deadline - nowMs();
      if (left <= 0) break;
      pollfd pfd{fd, POLLIN, 0};
      const int ready = poll(&pfd, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      unsigned char buf[4096];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0) {
        // An unreachable port or host answers at once with an error:
        // nothing more will come.
        if (errno == EAGAIN || errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < count; ++i) {
        if (queries[i].done) continue;
        if (parseReply(buf, static_cast<std::size_t>(n), queries[i].id, name, nameLen,
                       queries[i].type, &queries[i].answer) == Reply::Ok) {
          queries[i].done = true;
          --pending;
          // A name error settles the lookup; the other reply can only agree.
          if (queries[i].answer.rcode == 3) pending = 0;
          break;
        }
      }
    }
    if (outcome == Outcome::NoAnswer && pending < count) outcome = Outcome::Answered;
  }
  close(fd);
  return outcome;
}

// What a lookup under a rule came to.
struct Lookup {
  enum nss_status status;
  int err;   // for *errnop
  int herr;  // for *h_errnop
  const Query* queries;
  int count;
};

bool validName(const char* name) {
  const std::size_t n = std::strlen(name);
  return n > 0 && n <= 254;
}

// Runs the queries for a name that a rule covers; UNAVAIL when none does,
// so that the next source answers.
Lookup lookup(const char* name, Query* queries, int count) {
  Server server;
  if (!validName(name) || ruleFor(name, &server) != Match::Server) {
    return {NSS_STATUS_UNAVAIL, ENOENT, NO_RECOVERY, queries, 0};
  }
  const Outcome o = ask(server, name, queries, count);
  if (o != Outcome::Answered) return {NSS_STATUS_TRYAGAIN, EAGAIN, TRY_AGAIN, queries, 0};
  // A name error in any reply: the name does not exist.
  bool addresses = false;
  bool serverFailed = false;
  bool anyTimedOut = false;
  for (int i = 0; i < count; ++i) {
    if (!queries[i].done) {
      anyTimedOut = true;
      continue;
    }
    const int rc = queries[i].answer.rcode;
    if (rc == 3) return {NSS_STATUS_NOTFOUND, ENOENT, HOST_NOT_FOUND, queries, 0};
    if (rc == 2) serverFailed = true;
    if (rc == 0 && queries[i].answer.count > 0) addresses = true;
  }
  if (addresses) return {NSS_STATUS_SUCCESS, 0, 0, queries, count};
  if (serverFailed || anyTimedOut) return {NSS_STATUS_TRYAGAIN, EAGAIN, TRY_AGAIN, queries, 0};
  for (int i = 0; i < count; ++i) {
    if (queries[i].answer.rcode != 0) {
      return {NSS_STATUS_NOTFOUND, ENOENT, NO_RECOVERY, queries, 0};
    }
  }
  return {NSS_STATUS_NOTFOUND, ENOENT, NO_DATA, queries, 0};
}

// Carves aligned space out of the caller's buffer.
class Space {
 public:
  Space(char* buf, std::size_t len) : p_(buf), left_(len) {}
  void* take(std::size_t n, std::size_t align) {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p_);
    const std::size_t pad = (align - at % align) % align;
    if (left_ < pad + n) return nullptr;
    void* out = p_ + pad;
    p_ += pad + n;
    left_ -= pad + n;
    return out;
  }
  char* text(const char* s) {
    const std::size_t n = std::strlen(s) + 1;
    char* out = static_cast<char*>(take(n, 1));
    if (out) std::memcpy(out, s, n);
    return out;
  }

 private:
  char* p_;
  std::size_t left_;
};

enum nss_status tooSmall(int* errnop, int* h_errnop) {
  *errnop = ERANGE;
  *h_errnop = NETDB_INTERNAL;
  return NSS_STATUS_TRYAGAIN;
}

enum nss_status byName3(const char* name, int af, struct hostent* host, char* buffer,
                        std::size_t buflen, int* errnop, int* h_errnop, int32_t* ttlp,
                        char** canonp) {
  if (af != AF_INET && af != AF_INET6) {
    *errnop = EAFNOSUPPORT;
    *h_errnop = NO_RECOVERY;
    return NSS_STATUS_UNAVAIL;
  }
  Query q{};
  q.type = af == AF_INET ? kTypeA : kTypeAAAA;
  const Lookup r = lookup(name, &q, 1);
  if (r.status != NSS_STATUS_SUCCESS) {
    *errnop = r.err;
    *h_errnop = r.herr;
    return r.status;
  }
  const std::size_t size = af == AF_INET ? 4 : 16;
  const std::size_t n = q.answer.count;
  Space space(buffer, buflen);
  auto** aliases = static_cast<char**>(space.take(2 * sizeof(char*), alignof(char*)));
  auto** list = static_cast<char**>(space.take((n + 1) * sizeof(char*), alignof(char*)));
  char* addrs = static_cast<char*>(space.take(n * size, 8));
  char* canonical = space.text(q.answer.canonical);
  const bool aliased = std::strcmp(q.answer.canonical, name) != 0;
  char* alias = aliased ? space.text(name) : nullptr;
  if (!aliases || !list || !addrs || !canonical || (aliased && !alias)) {
    return tooSmall(errnop, h_errnop);
  }
  aliases[0] = alias;
  aliases[1] = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(addrs + i * size, q.answer.addresses[i], size);
    list[i] = addrs + i * size;
  }
  list[n] = nullptr;
  host->h_name = canonical;
  host->h_aliases = aliases;
  host->h_addrtype = af;
  host->h_length = static_cast<int>(size);
  host->h_addr_list = list;
  if (ttlp) *ttlp = static_cast<int32_t>(q.answer.ttl > INT32_MAX ? INT32_MAX : q.answer.ttl);
  if (canonp) *canonp = canonical;
  *errnop = 0;
  *h_errnop = 0;
  return NSS_STATUS_SUCCESS;
}

}  // namespace
}  // namespace talvo::nss

using namespace talvo::nss;

TALVO_NSS_EXPORT enum nss_status _nss_talvo_gethostbyname4_r(const char* name,
                                                             struct gaih_addrtuple** pat,
                                                             char* buffer, size_t buflen,
                                                             int* errnop, int* h_errnop,
                                                             int32_t* ttlp) {
  Query q[2]{};
  q[0].type = kTypeA;
  q[1].type = kTypeAAAA;
  const Lookup r = lookup(name, q, 2);
  if (r.status != NSS_STATUS_SUCCESS) {
    *errnop = r.err;
    *h_errnop = r.herr;
    return r.status;
  }
  std::size_t total = 0;
  for (const Query& x : q) total += x.done && x.answer.rcode == 0 ? x.answer.count : 0;
  Space space(buffer, buflen);
  // The name of the first query that answered with addresses.
  const char* canonSource = name;
  for (const Query& x : q) {
    if (x.done && x.answer.rcode == 0 && x.answer.count > 0) {
      canonSource = x.answer.canonical;
      break;
    }
  }
  char* canonical = space.text(canonSource);
  auto* tuples = static_cast<gaih_addrtuple*>(
      space.take(total * sizeof(gaih_addrtuple), alignof(gaih_addrtuple)));
  if (!canonical || !tuples) return tooSmall(errnop, h_errnop);
  std::size_t k = 0;
  std::uint32_t ttl = UINT32_MAX;
  for (const Query& x : q) {
    if (!x.done || x.answer.rcode != 0 || x.answer.count == 0) continue;
    if (x.answer.ttl < ttl) ttl = x.answer.ttl;
    for (std::size_t i = 0; i < x.answer.count; ++i) {
      gaih_addrtuple& t = tuples[k];
      std::memset(&t, 0, sizeof t);
      t.name = k == 0 ? canonical : nullptr;
      t.family = x.type == kTypeA ? AF_INET : AF_INET6;
      std::memcpy(t.addr, x.answer.addresses[i], x.type == kTypeA ? 4 : 16);
      t.next = k + 1 < total ? &tuples[k + 1] : nullptr;
      ++k;
    }
  }
  // nscd hands in a first tuple of its own to be filled.
  if (*pat) {
    **pat = tuples[0];
  } else {
    *pat = &tuples[0];
  }
  if (ttlp) *ttlp = static_cast<int32_t>(ttl > INT32_MAX ? INT32_MAX : ttl);
  *errnop = 0;
  *h_errnop = 0;
  return NSS_STATUS_SUCCESS;
}

TALVO_NSS_EXPORT enum nss_status _nss_talvo_gethostbyname3_r(const char* name, int af,
                                                             struct hostent* host, char* buffer,
                                                             size_t buflen, int* errnop,
                                                             int* h_errnop, int32_t* ttlp,
                                                             char** canonp) {
  return byName3(name, af, host, buffer, buflen, errnop, h_errnop, ttlp, canonp);
}

TALVO_NSS_EXPORT enum nss_status _nss_talvo_gethostbyname2_r(const char* name, int af,
                                                             struct hostent* host, char* buffer,
                                                             size_t buflen, int* errnop,
                                                             int* h_errnop) {
  return byName3(name, af, host, buffer, buflen, errnop, h_errnop, nullptr, nullptr);
}

// gethostbyname() and its _r form ask for IPv4 addresses.
TALVO_NSS_EXPORT enum nss_status _nss_talvo_gethostbyname_r(const char* name, struct hostent* host,
                                                            char* buffer, size_t buflen,
                                                            int* errnop, int* h_errnop) {
  return byName3(name, AF_INET, host, buffer, buflen, errnop, h_errnop, nullptr, nullptr);
}
