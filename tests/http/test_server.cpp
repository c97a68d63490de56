#include "tests/http/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <tuple>

namespace talvo::http::testing {
namespace {

bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which bytes above 0x7F can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 302:
      return "Found";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("test certificate extension");
  // X509_add_ext stores a copy, so the extension made here is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A TCP socket bound to 127.0.0.1 on a free port, listening with `backlog`
// unless that is negative. Answers the socket and its port.
std::pair<int, int> bind_loopback(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (backlog >= 0 && ::listen(fd, backlog) != 0)) {
    throw std::runtime_error("test socket on loopback");
  }
  // Binding to port 0 let the system choose, so the real port has to be read back from the socket.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, ntohs(addr.sin_port)};
}

}  // namespace

std::vector<std::string> Received::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (equals_ci(n, name)) out.push_back(v);
  }
  return out;
}

// Gives the first value when a header is repeated, and an empty string both for an absent header
// and for an empty one; use all() to tell these apart.
std::string Received::header(std::string_view name) const {
  const auto values = all(name);
  return values.empty() ? std::string() : values.front();
}

// A self-signed certificate for 127.0.0.1, made for this server alone.
struct TestServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

TestServer::TestServer() : tls_(new Tls) {
  // As in the program (which ignores SIGPIPE at start): a peer that goes away
  // mid-write must give an error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("test certificate key");
  // Versions count from zero, so 2 means X.509 v3, which the extensions below require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::getpid()));
  // Starting the validity an hour in the past keeps the certificate from being "not yet valid"
  // through a small clock difference.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("talvo test server"), -1, -1,
                             0);
  // Equal issuer and subject, together with CA:TRUE, let one certificate serve as the authority in
  // ca.pem and as the server's own.
  X509_set_issuer_name(cert, name);
  add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
  // Clients connect by IP address, and that is matched against an IP entry here, not against the
  // common name.
  add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1");
  // Signing comes last, since the signature covers the fields and extensions set above.
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("test certificate sign");

  ca_file_ = dir_.path() / "ca.pem";
  FILE* f = std::fopen(ca_file_.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("test certificate file");
  PEM_write_X509(f, cert);
  std::fclose(f);

  tls_->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(tls_->ctx, cert);
  SSL_CTX_use_PrivateKey(tls_->ctx, key);
  // The context holds its own references to the certificate and key, so ours can go.
  X509_free(cert);
  EVP_PKEY_free(key);

  std::tie(listen_fd_, port_) = bind_loopback(64);
  script_ = [](const Received&, Connection& c) {
    c.write(response(200, "{}", {"Content-Type: application/json"}));
  };
  // Started last, because the thread at once uses the socket, and its workers use the context and
  // the script.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The flag is set under the mutex so that a worker in pause() cannot check it, miss the
// notification and then sleep on. Joining the acceptor first means no worker is added after the
// list is taken.
TestServer::~TestServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  acceptor_.join();
  // Workers take the mutex themselves, so the list is moved out and joined without holding it;
  // joining under the lock could deadlock.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  ::close(listen_fd_);
  delete tls_;
}

// Takes effect for requests that have not yet been read: each worker copies the script once its
// request is complete.
void TestServer::respond(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void TestServer::respond_with(std::string bytes) {
  respond([bytes = std::move(bytes)](const Received&, Connection& c) { c.write(bytes); });
}

std::string TestServer::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<Received> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

Received TestServer::last_request() const {
  std::lock_guard lock(mutex_);
  return requests_.empty() ? Received{} : requests_.back();
}

std::string TestServer::response(int status, std::string_view body,
                                 const std::vector<std::string>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  // The length is that of the given body, so a test that wants a truncated or mismatched reply
  // must write its own bytes.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

void TestServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_ when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the handshake, so a client that rejects the certificate still shows up in
    // connections().
    ++connections_;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

namespace {

// The script's view of one connection. It borrows the SSL object and the server's mutex, condition
// variable and flag, so it must not outlive serve() or the server.
class TlsConnection final : public TestServer::Connection {
 public:
  TlsConnection(SSL* ssl, std::mutex& m, std::condition_variable& cv, std::atomic<bool>& stopping)
      : ssl_(ssl), mutex_(m), cv_(cv), stopping_(stopping) {}
  void write(std::string_view bytes) override {
    if (dropped_ || bytes.empty()) return;
    size_t written = 0;
    SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written);
  }
  void pause(std::chrono::milliseconds how_long) override {
    // The wait releases the mutex, so other connections carry on meanwhile, and it ends early when
    // the server is being destroyed.
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, how_long, [this] { return stopping_.load(); });
  }
  // Closes nothing by itself: later writes are ignored and serve() skips the TLS shutdown, so the
  // client sees the connection end without a close_notify.
  void drop() override { dropped_ = true; }
  bool dropped() const { return dropped_; }

 private:
  SSL* ssl_;
  std::mutex& mutex_;
  std::condition_variable& cv_;
  std::atomic<bool>& stopping_;
  bool dropped_ = false;
};

// Reads one request: the head up to its blank line, then Content-Length
// bytes of body.
bool read_request(SSL* ssl, Received& out) {
  std::string data;
  char buf[16384];
  size_t head_end = std::string::npos;
  // The whole buffer is searched after each read because the blank line may be split across two of
  // them.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    size_t n = 0;
    if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1) return false;
    data.append(buf, n);
  }
  const std::string head = data.substr(0, head_end);
  // The last read may already have brought part of the body, which must be kept.
  std::string body = data.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  // The target lies between the first and last spaces. For "POST /api/x HTTP/1.1" these are at 4
  // and 11, so six characters from position 5 give "/api/x".
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = request_line.rfind(' ');
  out.method = request_line.substr(0, sp1);
  out.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t length = 0;
  while (line_end != std::string::npos) {
    // line_end still marks the end of the previous line, and 2 skips its CRLF. It moves on before
    // the colon check, so skipping a malformed line cannot loop forever.
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line =
        head.substr(start, line_end == std::string::npos ? line_end : line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    out.headers.emplace_back(line.substr(0, colon), value);
    if (equals_ci(line.substr(0, colon), "content-length")) length = std::stoul(value);
  }
  // Without a Content-Length the length stays 0 and the body is whatever arrived with the head.
  while (body.size() < length) {
    size_t n = 0;
    if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1) return false;
    body.append(buf, n);
  }
  out.body = body;
  return true;
}

}  // namespace

void TestServer::serve(int fd) {
  SSL* ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, fd);
  // Limits each blocking receive to 5 s, so a client that falls silent cannot hold its worker, and
  // with it the destructor's join, indefinitely.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Received request;
  if (SSL_accept(ssl) == 1 && read_request(ssl, request)) {
    Script script;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the script writes anything, so a test that has its reply will already find
      // the request in last_request().
      requests_.push_back(request);
      script = script_;
    }
    TlsConnection conn(ssl, mutex_, stopped_, stopping_);
    // Runs on a copy and without the lock: pause() takes the same mutex, and a slow script must
    // not block the other workers.
    script(request, conn);
    if (!conn.dropped()) SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

// The socket is bound but not listening and is closed at once, so connecting is normally refused.
// Nothing reserves the number afterwards.
int closed_port() {
  const auto [fd, port] = bind_loopback(-1);
  ::close(fd);
  return port;
}

StalledListener::StalledListener() {
  std::tie(listen_fd_, port_) = bind_loopback(0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  // A backlog of 0 still queues one connection; a few more make sure the
  // queue is full and later handshakes are left unanswered.
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, so connect() returns at once even when the queue is full and the handshake
    // gets no reply.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Kept open until the destructor, since these connections are what fills the queue.
    fillers_.push_back(fd);
  }
  // Gives the loopback handshakes time to settle before a test makes its own attempt.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

StalledListener::~StalledListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
}

}  // namespace talvo::http::testing
