#include "src/http/client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "src/http/ascii.h"

namespace talvo::http {
namespace {

struct Collector {
  Transfer* transfer;
  long pending_status = 0;
};

// Every response head passes through here, 1xx ones included: only the
// final head's headers are kept, and its blank line marks the head as read.
size_t collect_header(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collector*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (c->transfer->head) return n;  // trailers after the body do not count
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (starts_with_ascii_ci(line, "http/")) {
    c->transfer->headers.clear();
    c->pending_status = 0;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      const std::string code(line.substr(space + 1, 3));
      c->pending_status = std::strtol(code.c_str(), nullptr, 10);
    }
    return n;
  }
  if (line.empty()) {
    if (c->pending_status >= 200) {
      c->transfer->status = c->pending_status;
      c->transfer->head = true;
    }
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  c->transfer->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

// No exception may cross the library's C frames: a failure to store ends the
// transfer instead (a short count aborts it).
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  try {
    return collect_header(data, size, count, user);
  } catch (...) {
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  try {
    static_cast<Transfer*>(user)->body.append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;
  }
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::shared_ptr<Client> Client::create(Settings settings) {
  // curl_global_init is not thread-safe; the first call happens during setup,
  // on the main thread, before any task can run.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) throw std::runtime_error(curl_easy_strerror(init));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    throw std::runtime_error("the HTTPS library has no TLS support");
  }
  return std::shared_ptr<Client>(new Client(std::move(settings)));
}

Transfer Client::perform(const Request& request) const {
  Transfer transfer;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return transfer;
  CURL* h = easy.get();

  // The client's own Accept goes out unless the request names its own; an
  // empty Expect keeps large bodies from waiting for "100 Continue".
  std::vector<std::string> headers;
  bool own_accept = false;
  for (const std::string& header : request.headers)
    own_accept |= starts_with_ascii_ci(header, "accept:");
  if (!own_accept) headers.push_back("Accept: " + settings_.accept);
  headers.emplace_back("Expect:");
  // A POST or PUT without a body still declares its length, as browsers do:
  // HTTP/1.1 servers and proxies may refuse one that does not (411).
  if (!request.body && (request.method == "POST" || request.method == "PUT"))
    headers.emplace_back("Content-Length: 0");
  headers.insert(headers.end(), request.headers.begin(), request.headers.end());
  std::unique_ptr<curl_slist, ListDeleter> list;
  for (const std::string& header : headers) {
    curl_slist* longer = curl_slist_append(list.get(), header.c_str());
    if (longer == nullptr) return transfer;
    list.release();
    list.reset(longer);
  }
  curl_slist* raw = list.get();

  Collector collector{&transfer};
  bool ok = curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_USERAGENT, settings_.user_agent.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                              static_cast<long>(settings_.connect_timeout.count())) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                              static_cast<long>(settings_.request_timeout.count())) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  if (!settings_.test_ca_file.empty()) {
    ok = ok && curl_easy_setopt(h, CURLOPT_CAINFO, settings_.test_ca_file.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  if (!settings_.loopback_ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(settings_.loopback_ca_pem.data()),
                   settings_.loopback_ca_pem.size(), CURL_BLOB_COPY};
    ok = ok && curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
    // Neither the system's bundle nor its folder: the blob is all there is.
    ok = ok && curl_easy_setopt(h, CURLOPT_CAINFO, nullptr) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  if (settings_.test_no_proxy || !settings_.loopback_ca_pem.empty())
    ok = ok && curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK;
  // A proxy's answer to CONNECT is not the service's response head.
  ok = ok && curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HTTPHEADER, raw) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HEADERDATA, &collector) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;

  if (request.method == "HEAD") {
    // HEAD must not wait for a body the server never sends.
    ok = ok && curl_easy_setopt(h, CURLOPT_NOBODY, 1L) == CURLE_OK;
  } else if (request.method != "GET" || request.body) {
    ok = ok && curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
  }
  if (request.body) {
    ok = ok && curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(request.body->size())) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data()) == CURLE_OK;
  }
  if (!ok) return transfer;

  const CURLcode result = curl_easy_perform(h);
  transfer.complete = transfer.head && result == CURLE_OK;
  if (!transfer.head) {
    transfer.headers.clear();
    transfer.body.clear();
  }
  return transfer;
}

}  // namespace talvo::http
