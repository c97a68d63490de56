#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Replaces `target` with `content` so that a reader, or the machine after a
// crash, finds either the old file or the whole new one: written to
// "<target>.tmp" (created with `mode`, never through a link), flushed to the
// disk, renamed over the target, and the folder flushed. Returns 0, or the
// errno with `error` naming the file; nothing is left behind on failure.
int write_file_atomically(const std::filesystem::path& target, std::string_view content, mode_t mode,
                          std::string& error);

}  // namespace platform
