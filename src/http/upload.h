#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "src/http/api.h"

namespace talvo::http {

inline constexpr std::size_t kReceiptLimit = 5'242'880;  // 5 MiB; exactly this much is sent
inline constexpr std::string_view kInvalidReceipt = "invalid_receipt";
inline constexpr std::string_view kFallbackFileName = "receipt.jpg";

// A fresh boundary: four random 64-bit numbers as 16 lower-case hex digits
// each, joined by "-".
std::string make_boundary();

// The file name that goes into the form: the text after the last "\" or
// "/", ill-formed UTF-8 replaced by U+FFFD, "receipt.jpg" when empty.
std::string upload_file_name(std::string_view file_path);

// The file part's Content-Type from the (lower-cased) file name.
std::string_view image_content_type(std::string_view file_name);

// Whether the path ends in one of the accepted image suffixes, ASCII case
// ignored.
bool has_receipt_suffix(std::string_view file_path);

// Reads a regular file of at most `limit` bytes; nullopt for anything else
// (missing, a folder, a pipe or device, unreadable, longer than the limit).
std::optional<std::string> read_receipt_file(const std::string& file_path, std::size_t limit);

// The multipart/form-data body: the file part first, then one text part per
// field in name order. Names and the file name are escaped as HTML forms do
// (" CR LF as %22 %0D %0A) so that no value can end its header line.
std::string multipart_body(std::string_view boundary, std::string_view field,
                           std::string_view file_name, std::string_view content_type,
                           std::string_view file_bytes,
                           const std::map<std::string, std::string>& fields);

// The command api_upload: checks and reads the image, then posts it with
// `fields` as a multipart form to `path` under the API (blocking).
ApiResponse api_upload(const ApiContext& ctx, std::string_view path, std::string_view field,
                       const std::string& file_path,
                       const std::optional<std::map<std::string, std::string>>& fields);

}  // namespace talvo::http
