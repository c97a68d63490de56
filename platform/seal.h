#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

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

// Seals data; creates the sealing key (folder 0700, file 0600) when there
// is none yet.
Result<std::vector<uint8_t>> sealData(std::span<const uint8_t> data, std::string_view ad,
                                      const std::string& keyPath);

// Opens a blob made by sealData with the same associated data; fails when
// there is no sealing key.
Result<std::vector<uint8_t>> openSealed(std::span<const uint8_t> blob, std::string_view ad,
                                        const std::string& keyPath);

// The sealed file itself. Reads at most maxLen bytes (a larger file is
// cut there, and so will not open); a missing file fails with NotFound (sys ENOENT).
Result<std::vector<uint8_t>> readSealedFile(const std::string& path, size_t maxLen);

// Writes data crash-safely: the folders are made as needed (0700), then
// path + ".tmp" (0600) is written, flushed to disk and renamed over path,
// and the folder is flushed, so path is always either the old file or the
// whole new one. A failure leaves path untouched.
Error writeSealedFile(const std::string& path, std::span<const uint8_t> data);

// Removes the sealed file (a missing one counts as removed) and any stale
// temporary file of an interrupted write.
Error removeSealedFile(const std::string& path);

}  // namespace talvo::platform
