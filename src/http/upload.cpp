/*
 * Checks an image file by suffix and size, wraps it with optional text fields in a multipart form
 * and posts it. api_upload drives the steps in order: suffix test, reading, boundary, request,
 * body, sending. A failure in any step before the last returns an ApiResponse at once, so nothing
 * is sent. The file is held in memory whole and copied into the body, which is why the reading is
 * bounded.
 */
#include "src/http/upload.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "platform/file_system.h"
#include "src/http/ascii.h"
#include "src/http/charset.h"

namespace talvo::http {
namespace {

// The escaping of names in form-data headers that HTML forms use.
std::string escape_form_name(std::string_view name) {
  // The percent sign itself is left alone: a"b.png becomes a%22b.png, while a name that already
  // holds %22 passes unchanged.
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string make_boundary() {
  std::random_device source;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    // One call of the source yields 32 bits, so two are joined for each number. The finished text
    // has 4 * 16 digits and 3 hyphens, 67 characters, within the 70 that MIME allows a boundary.
    const std::uint64_t n = (std::uint64_t{source()} << 32) | source();
    // Sixteen digits and the terminating NUL.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(n));
    if (i > 0) out += '-';
    out += hex;
  }
  return out;
}

std::string upload_file_name(std::string_view file_path) {
  // Both separators count on every system: "C:\pics/a.png" gives "a.png".
  const size_t slash = file_path.find_last_of("/\\");
  const std::string_view last =
      slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
  if (last.empty()) return std::string(kFallbackFileName);
  return sanitize_utf8(last);
}

// JPEG is the answer for every other name; in api_upload the suffix test has already left only
// .jpg and .jpeg for it. The views returned point to literals, so they outlive the local string.
std::string_view image_content_type(std::string_view file_name) {
  const std::string lowered = lower_ascii(file_name);
  if (lowered.ends_with(".png")) return "image/png";
  if (lowered.ends_with(".webp")) return "image/webp";
  return "image/jpeg";
}

bool has_receipt_suffix(std::string_view file_path) {
  const std::string lowered = lower_ascii(file_path);
  for (std::string_view suffix : {".jpg", ".jpeg", ".png", ".webp"}) {
    if (lowered.ends_with(suffix)) return true;
  }
  return false;
}

std::optional<std::string> read_receipt_file(const std::string& file_path, std::size_t limit) {
  // The system would read the name only up to a NUL, so "key\0.png" would
  // open a file whose name the suffix test never saw.
  if (file_path.find('\0') != std::string::npos) return std::nullopt;
  // Only regular files, opened non-blocking: a pipe or a device with an
  // image's name would block the reading thread or never end.
  try {
    auto bytes = talvo::platform::readFile(file_path, {.maxBytes = limit});
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  } catch (const std::bad_alloc&) {
    // A file that does not fit in memory is answered like an unreadable one.
    return std::nullopt;
  }
}

std::string multipart_body(std::string_view boundary, std::string_view field,
                           std::string_view file_name, std::string_view content_type,
                           std::string_view file_bytes,
                           const std::map<std::string, std::string>& fields) {
  std::string body;
  // Only an estimate to spare reallocations; longer names or values just make the string grow.
  body.reserve(file_bytes.size() + 256 + fields.size() * 128);
  body += "--";
  body += boundary;
  body += "\r\nContent-Disposition: form-data; name=\"";
  body += escape_form_name(field);
  body += "\"; filename=\"";
  body += escape_form_name(file_name);
  body += "\"\r\nContent-Type: ";
  body += content_type;
  body += "\r\n\r\n";
  body += file_bytes;
  // This line break belongs to the delimiter that follows, not to the file, so the receiver gets
  // the image's bytes unchanged.
  body += "\r\n";
  for (const auto& [name, value] : fields) {
    body += "--";
    body += boundary;
    body += "\r\nContent-Disposition: form-data; name=\"";
    body += escape_form_name(name);
    body += "\"\r\n\r\n";
    // The value stands after the blank line that ends the part's headers, so it needs no escaping
    // there.
    body += value;
    body += "\r\n";
  }
  body += "--";
  body += boundary;
  body += "--\r\n";
  return body;
}

ApiResponse api_upload(const ApiContext& ctx, std::string_view path, std::string_view field,
                       const std::string& file_path,
                       const std::optional<std::map<std::string, std::string>>& fields) {
  if (!has_receipt_suffix(file_path)) return ApiResponse::failure(kInvalidReceipt);
  const std::optional<std::string> bytes = read_receipt_file(file_path, kReceiptLimit);
  if (!bytes) return ApiResponse::failure(kInvalidReceipt);
  const std::string file_name = upload_file_name(file_path);
  const std::string boundary = make_boundary();

  BuiltRequest built = backend_request(ctx, "POST", path);
  if (!built.request) return ApiResponse::failure(built.error);
  // The boundary used here must be the one named in the Content-Type header below, or the receiver
  // cannot find the parts. Absent fields count as an empty map and leave the file as the only
  // part.
  built.request->body =
      multipart_body(boundary, field, file_name, image_content_type(file_name), *bytes,
                     fields.value_or(std::map<std::string, std::string>{}));
  // The client sends the exact Content-Length of the body it is given.
  built.request->headers.push_back("Content-Type: multipart/form-data; boundary=" + boundary);
  return send_request(ctx, *built.request);
}

}  // namespace talvo::http
