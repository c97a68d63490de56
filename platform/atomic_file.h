#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace talvo::platform {

// Replaces `target` with `content` so that a reader, or the machine after a
// crash, finds either the old file or the whole new one: written to
// "<target>.tmp" (with exactly `mode`; a link at that name is refused, never
// written through), flushed to the disk, renamed over the target, and the
// folder flushed. Returns 0, or the errno with `error` naming the file; a
// failed write leaves no temporary file.
int write_file_atomically(const std::filesystem::path& target, std::string_view content,
                          mode_t mode, std::string& error);

}  // namespace talvo::platform
