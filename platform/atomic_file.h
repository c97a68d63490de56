#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "platform/error.h"
#include "platform/file_system.h"

namespace talvo::platform {

// Replaces `target` with `content` so that a reader, or the machine after a
// crash, finds either the old file or the whole new one: written to a
// temporary file of its own beside the target ("<target>.tmp-XXXXXX", with
// exactly `mode`), flushed to the disk, renamed over the target, and the
// folder flushed. Two writers never share a temporary file. A target that
// is there and is not a regular file (a link, a FIFO, a device node) is
// refused and left alone. Any failure leaves the target as it was and no
// temporary file behind.
Error writeFileAtomically(const std::filesystem::path& target, std::string_view content,
                          mode_t mode, FileSystem& fs = systemFileSystem());

}  // namespace talvo::platform
