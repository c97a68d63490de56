#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/file_system.h"

namespace talvo::platform {

// Sealing stands in for the system's per-user data protection: data is
// encrypted and authenticated (XChaCha20-Poly1305) under a per-user sealing
// key that lives in its own owner-only file, apart from any sealed file. The
// associated data binds a blob to its purpose; the sealing key, not that
// public text, is what protects it. A blob that was tampered with, sealed
// under another user's key or with other associated data does not open.
// Errors carry the errno when a system call failed.

// Where the current user's sealing key lives: talvo-seal/seal.key in the
// user's data folder (userDataDir); empty when that folder is unknown.
// Only the unelevated one-shot verbs seal, so the user's own environment
// decides.
std::string defaultSealKeyPath();

// The sealing key must be a regular file of the user's own, not a link, of
// exactly the key's length, and readable or writable by nobody else: a key
// that others can read is no longer secret, and is refused like a damaged
// one (it is not replaced, since blobs sealed under it would be lost).

// Seals data; creates the sealing key (folder 0700, file 0600) when there
// is none yet.
Result<std::vector<uint8_t>> sealData(std::span<const uint8_t> data, std::string_view ad,
                                      const std::string& keyPath,
                                      FileSystem& fs = systemFileSystem());

// Opens a blob made by sealData with the same associated data; fails when
// there is no sealing key.
Result<std::vector<uint8_t>> openSealed(std::span<const uint8_t> blob, std::string_view ad,
                                        const std::string& keyPath,
                                        FileSystem& fs = systemFileSystem());

// The sealed file itself: a regular file (not a link, a FIFO or a device)
// of at most maxLen bytes. A missing file fails with NotFound (sys ENOENT);
// anything that is not such a file with Invalid, a larger one with TooLarge.
Result<std::vector<uint8_t>> readSealedFile(const std::string& path, size_t maxLen,
                                            FileSystem& fs = systemFileSystem());

// Writes data crash-safely: the folders are made as needed (0700), then a
// temporary file of this writer's own (0600) is written, flushed to disk
// and renamed over path, and the folder flushed, so path is always either
// the old file or the whole new one. A failure leaves path untouched; so
// does a path that is not a regular file.
Error writeSealedFile(const std::string& path, std::span<const uint8_t> data,
                      FileSystem& fs = systemFileSystem());

// Removes the sealed file (a missing one counts as removed) and a stale
// "<path>.tmp" of an older writer. Something at path that is not a regular
// file is refused and left alone.
Error removeSealedFile(const std::string& path, FileSystem& fs = systemFileSystem());

}  // namespace talvo::platform
