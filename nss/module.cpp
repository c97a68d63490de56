// The name-service module `talvo` for the hosts database: glibc loads it
// into every program that resolves a name through nsswitch.conf. A name
// under a namespace of a rule in the policy table is asked of the rule's
// first name server; every other name is left to the next source at once.
// See docs/nss-module.md.
//
// It runs inside programs that are not ours, so it starts no thread, lets
// no C++ exception out (it is built without them and uses no C++ library),
// keeps no allocation past a call, leaves nothing held when the calling
// thread is cancelled, takes its table from root alone, hands on only host
// names and gives up on a silent server after 2.5 s.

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

// Whether a table's folder or file is root's alone: owned by root and
// writable by no group and no one else. Anyone else's table could send any
// program's lookups, root's included, to a server of theirs.
bool rootsAlone(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The rule for the name, with the table read again if it changed. A
// missing, unreadable, malformed or oversized table has no rules, and so
// has one that is not root's alone or is reached through a link. Called
// with cancellation off: the lock is never held across a cancellation
// point that could end the thread.
Match ruleFor(const char* name, Server* server) {
  Match m = Match::None;
  pthread_mutex_lock(&g_lock);
  const int dir = open(kTableFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat dst {};
  const bool folderOk =
      dir >= 0 && fstat(dir, &dst) == 0 && S_ISDIR(dst.st_mode) && rootsAlone(dst);
  const int fd =
      folderOk ? openat(dir, kTableName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)
               : -1;
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !rootsAlone(st) || st.st_size < 0 ||
      static_cast<std::size_t>(st.st_size) > kMaxTableBytes) {
    g_cache = Cache{};
  } else {
    if (!sameFile(st)) reload(fd, st);
    if (g_cache.valid && g_cache.used > 0) {
      m = findRule(g_compiled, g_cache.used, name, std::strlen(name), server);
    }
  }
  if (fd >= 0) close(fd);
  if (dir >= 0) close(dir);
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

// What a lookup holds while it waits for the server: closed and freed by
// release(), on the way out or when the thread is cancelled in its wait.
// Volatile, because a cancellation reaches the clean-up by a long jump
// back into the frame that holds it: a value kept only in a register
// since then would be lost, and the descriptor with it.
struct Held {
  volatile int fd = -1;
  void* volatile mem = nullptr;
};

// Lets the compiler see the holder as reachable from outside, so that it
// keeps the holder in memory: the clean-up's jump back would otherwise find
// the values the holder had when its setjmp ran.
void exposed(Held* h) { __asm__ __volatile__("" : : "r"(h) : "memory"); }

void release(void* p) {
  Held* h = static_cast<Held*>(p);
  if (h->fd >= 0) close(h->fd);
  h->fd = -1;
  std::free(h->mem);
  h->mem = nullptr;
}

// Waits until fd is ready for events or the deadline passes: 1 ready, 0
// time up, -1 an error. The module runs with cancellation off; the wait
// alone is a cancellation point again when the caller's thread had it on,
// so that a program can end a lookup that takes too long (its descriptor
// and memory are released by the clean-up of the caller of this).
int waitFor(int fd, short events, std::int64_t deadline, int callerCancel) {
  for (;;) {
    const std::int64_t left = deadline - nowMs();
    if (left <= 0) return 0;
    pollfd pfd{fd, events, 0};
    pthread_setcancelstate(callerCancel, nullptr);
    const int ready = poll(&pfd, 1, static_cast<int>(left));
    const int err = errno;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    if (ready < 0 && err == EINTR) continue;
    if (ready < 0) return -1;
    return ready > 0 ? 1 : 0;
  }
}

struct Peer {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

Peer peerOf(const Server& server) {
  Peer to;
  to.family = server.family;
  if (server.family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&to.addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(53);
    std::memcpy(&a->sin_addr, server.addr, 4);
    to.len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to.addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(53);
    std::memcpy(&a->sin6_addr, server.addr, 16);
    to.len = sizeof *a;
  }
  return to;
}

// The steps of a query over TCP, on a connected non-blocking socket.
bool tcpExchange(Held* h, const char* name, std::size_t nameLen, Query* query,
                 std::int64_t deadline, int callerCancel) {
  int soErr = 0;
  socklen_t soLen = sizeof soErr;
  if (waitFor(h->fd, POLLOUT, deadline, callerCancel) <= 0 ||
      getsockopt(h->fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0 || soErr != 0) {
    return false;
  }
  unsigned char q[2 + kMaxQuery];
  const std::uint16_t id = randomId();
  const std::size_t qLen = buildQuery(name, nameLen, id, query->type, q + 2, sizeof q - 2);
  if (qLen == 0) return false;
  q[0] = static_cast<unsigned char>(qLen >> 8);
  q[1] = static_cast<unsigned char>(qLen & 0xFF);
  for (std::size_t sent = 0; sent < qLen + 2;) {
    const ssize_t n = send(h->fd, q + sent, qLen + 2 - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (waitFor(h->fd, POLLOUT, deadline, callerCancel) <= 0) return false;
    } else {
      return false;
    }
  }
  h->mem = std::malloc(kMaxTcpReply);
  if (!h->mem) return false;
  TcpMessage reply(static_cast<unsigned char*>(h->mem), kMaxTcpReply);
  while (!reply.done()) {
    unsigned char chunk[2048];
    const ssize_t n = recv(h->fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      reply.feed(chunk, static_cast<std::size_t>(n));
      if (reply.bad()) return false;
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (waitFor(h->fd, POLLIN, deadline, callerCancel) <= 0) return false;
    } else {
      return false;  // closed before the whole message came, or an error
    }
  }
  Answer answer;
  if (parseReply(reply.data(), reply.size(), id, name, nameLen, query->type, &answer) !=
      Reply::Ok) {
    return false;
  }
  query->answer = answer;
  return true;
}

// Asks the query again over TCP, as a truncated reply asks, within the
// same deadline. False leaves the query as it was.
bool askOverTcp(const Peer& to, const char* name, std::size_t nameLen, Query* query,
                std::int64_t deadline, int callerCancel) {
  Held h;
  exposed(&h);
  volatile bool ok = false;  // set between the clean-up's setjmp and its pop
  pthread_cleanup_push(release, &h);
  h.fd = socket(to.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (h.fd >= 0 && (connect(h.fd, reinterpret_cast<const sockaddr*>(&to.addr), to.len) == 0 ||
                    errno == EINPROGRESS)) {
    ok = tcpExchange(&h, name, nameLen, query, deadline, callerCancel);
  }
  pthread_cleanup_pop(1);
  return ok;
}

// Sends the queries over UDP and waits for their replies; the socket is
// connected to the server, so only its datagrams come in.
Outcome udpExchange(int fd, const Peer& to, const char* name, std::size_t nameLen, Query* queries,
                    int count, std::int64_t deadline, int callerCancel) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to.addr), to.len) != 0) {
    return Outcome::Failed;
  }
  for (int i = 0; i < count; ++i) {
    unsigned char q[kMaxQuery];
    queries[i].id = randomId();
    queries[i].done = false;
    const std::size_t qLen = buildQuery(name, nameLen, queries[i].id, queries[i].type, q, sizeof q);
    if (qLen == 0 || send(fd, q, qLen, MSG_NOSIGNAL) != static_cast<ssize_t>(qLen)) {
      return Outcome::Failed;
    }
  }
  int pending = count;
  while (pending > 0) {
    if (waitFor(fd, POLLIN, deadline, callerCancel) <= 0) break;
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
  return pending < count ? Outcome::Answered : Outcome::NoAnswer;
}

// Asks the server's port 53, 2.5 s in all: the queries over UDP, and over
// TCP again those whose reply came truncated. A truncated reply that TCP
// cannot better counts only for the addresses it holds.
Outcome ask(const Server& server, const char* name, Query* queries, int count, int callerCancel) {
  const Peer to = peerOf(server);
  const std::size_t nameLen = std::strlen(name);
  const std::int64_t deadline = nowMs() + kWaitMs;
  Held h;
  exposed(&h);
  Outcome outcome = Outcome::Failed;
  pthread_cleanup_push(release, &h);
  h.fd = socket(server.family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (h.fd >= 0) {
    outcome = udpExchange(h.fd, to, name, nameLen, queries, count, deadline, callerCancel);
  }
  pthread_cleanup_pop(1);
  if (outcome != Outcome::Answered) return outcome;
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    Query& q = queries[i];
    if (q.done && q.answer.truncated && q.answer.rcode == 0 &&
        !askOverTcp(to, name, nameLen, &q, deadline, callerCancel) && q.answer.count == 0) {
      q.done = false;
    }
    if (q.done) ++answered;
  }
  return answered > 0 ? Outcome::Answered : Outcome::NoAnswer;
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

// Answers that did not fit the caller's buffer, kept for glibc's call
// again with a bigger one, so that the server is asked once per lookup:
// a few slots, one per thread at most, each for one name and kind of
// call, taken by that call or forgotten after a few seconds.
constexpr int kKeptSlots = 4;
constexpr std::int64_t kKeptMs = 10000;
struct Kept {
  bool used;
  pthread_t thread;
  int kind;  // 0 for both families, else the one family asked
  std::int64_t at;
  char name[kMaxName + 2];
  int count;
  Query queries[2];
};
pthread_mutex_t g_keptLock = PTHREAD_MUTEX_INITIALIZER;
Kept g_kept[kKeptSlots];

void keep(const char* name, int kind, const Query* queries, int count) {
  const std::size_t n = std::strlen(name);
  if (n >= sizeof g_kept[0].name || count > 2) return;
  const std::int64_t now = nowMs();
  pthread_mutex_lock(&g_keptLock);
  Kept* slot = nullptr;
  for (Kept& k : g_kept) {
    if (k.used && pthread_equal(k.thread, pthread_self())) slot = &k;
  }
  for (Kept& k : g_kept) {
    if (!slot && (!k.used || now - k.at >= kKeptMs)) slot = &k;
  }
  if (!slot) {
    slot = &g_kept[0];
    for (Kept& k : g_kept) {
      if (k.at < slot->at) slot = &k;
    }
  }
  slot->used = true;
  slot->thread = pthread_self();
  slot->kind = kind;
  slot->at = now;
  std::memcpy(slot->name, name, n + 1);
  slot->count = count;
  std::memcpy(slot->queries, queries, static_cast<std::size_t>(count) * sizeof(Query));
  pthread_mutex_unlock(&g_keptLock);
}

bool takeKept(const char* name, int kind, Query* queries, int count) {
  const std::int64_t now = nowMs();
  bool found = false;
  pthread_mutex_lock(&g_keptLock);
  for (Kept& k : g_kept) {
    if (!k.used || !pthread_equal(k.thread, pthread_self())) continue;
    if (k.kind == kind && k.count == count && now - k.at < kKeptMs &&
        std::strcmp(k.name, name) == 0) {
      std::memcpy(queries, k.queries, static_cast<std::size_t>(count) * sizeof(Query));
      found = true;
    }
    k.used = false;  // a thread's next call is either the retry or another lookup
  }
  pthread_mutex_unlock(&g_keptLock);
  return found;
}

// Runs the queries for a name that a rule covers; UNAVAIL when none does,
// so that the next source answers. A retry of a call that found the
// buffer too small is answered from the replies kept for it.
Lookup lookup(const char* name, int kind, Query* queries, int count, int callerCancel) {
  if (takeKept(name, kind, queries, count)) return {NSS_STATUS_SUCCESS, 0, 0, queries, count};
  Server server;
  if (!validName(name) || ruleFor(name, &server) != Match::Server) {
    return {NSS_STATUS_UNAVAIL, ENOENT, NO_RECOVERY, queries, 0};
  }
  const Outcome o = ask(server, name, queries, count, callerCancel);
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
                        char** canonp, int callerCancel) {
  if (af != AF_INET && af != AF_INET6) {
    *errnop = EAFNOSUPPORT;
    *h_errnop = NO_RECOVERY;
    return NSS_STATUS_UNAVAIL;
  }
  Query q{};
  q.type = af == AF_INET ? kTypeA : kTypeAAAA;
  const Lookup r = lookup(name, af, &q, 1, callerCancel);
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
    keep(name, af, &q, 1);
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

enum nss_status byName4(const char* name, struct gaih_addrtuple** pat, char* buffer, size_t buflen,
                        int* errnop, int* h_errnop, int32_t* ttlp, int callerCancel) {
  Query q[2]{};
  q[0].type = kTypeA;
  q[1].type = kTypeAAAA;
  const Lookup r = lookup(name, 0, q, 2, callerCancel);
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
  if (!canonical || !tuples) {
    keep(name, 0, q, 2);
    return tooSmall(errnop, h_errnop);
  }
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

// The module runs with cancellation off, whatever the caller's thread had,
// and gives it back on the way out; its waits alone let a cancellation in.
class CancelOff {
 public:
  CancelOff() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &caller_); }
  ~CancelOff() { pthread_setcancelstate(caller_, nullptr); }
  CancelOff(const CancelOff&) = delete;
  CancelOff& operator=(const CancelOff&) = delete;
  int caller() const { return caller_; }

 private:
  int caller_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace
}  // namespace talvo::nss

using namespace talvo::nss;

TALVO_NSS_EXPORT enum nss_status _nss_talvo_gethostbyname4_r(const char* name,
                                                             struct gaih_addrtuple** pat,
                                                             char* buffer, size_t buflen,
                                                             int* errnop, int* h_errnop,
                                                             int32_t* ttlp) {
  const CancelOff off;
  return byName4(name, pat, buffer, buflen, errnop, h_errnop, ttlp, off.caller());
}

TALVO_NSS_EXPORT enum nss_status _nss_talvo_gethostbyname3_r(const char* name, int af,
                                                             struct hostent* host, char* buffer,
                                                             size_t buflen, int* errnop,
                                                             int* h_errnop, int32_t* ttlp,
                                                             char** canonp) {
  const CancelOff off;
  return byName3(name, af, host, buffer, buflen, errnop, h_errnop, ttlp, canonp, off.caller());
}

TALVO_NSS_EXPORT enum nss_status _nss_talvo_gethostbyname2_r(const char* name, int af,
                                                             struct hostent* host, char* buffer,
                                                             size_t buflen, int* errnop,
                                                             int* h_errnop) {
  const CancelOff off;
  return byName3(name, af, host, buffer, buflen, errnop, h_errnop, nullptr, nullptr, off.caller());
}

// gethostbyname() and its _r form ask for IPv4 addresses.
TALVO_NSS_EXPORT enum nss_status _nss_talvo_gethostbyname_r(const char* name, struct hostent* host,
                                                            char* buffer, size_t buflen,
                                                            int* errnop, int* h_errnop) {
  const CancelOff off;
  return byName3(name, AF_INET, host, buffer, buflen, errnop, h_errnop, nullptr, nullptr,
                 off.caller());
}
