#include "src/http/client.h"

#include <curl/curl.h>

#include <stdexcept>

namespace talvo::http {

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

}  // namespace talvo::http
