#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "platform/error.h"

namespace talvo::platform {

// Replaces `target` with `content` so that a reader, or the machine after a
// crash, finds either the old file or the whole new one: written to
// "<target>.tmp" (with exactly `mode`; a link at that name is refused, never
// written through), flushed to the disk, renamed over the target, and the
// folder flushed. The error's text names the file that failed ("<file>:
// <reason>"); a failed write leaves no temporary file.
Error writeFileAtomically(const std::filesystem::path& target, std::string_view content,
                          mode_t mode);

}  // namespace talvo::platform
