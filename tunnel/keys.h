#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "tunnel/config.h"
#include "tunnel/json.h"
#include "tunnel/result.h"

namespace tunnel {

// The fixed associated data of every sealed device key (19 characters), the
// same in every installation. It only binds a blob to this purpose; the
// per-user sealing key is what protects it.
inline constexpr std::string_view kKeyEntropy = "talvo-tunnel-key-v1";

struct KeyPair {
  Key32 privateKey{};
  Key32 publicKey{};
  ~KeyPair();
};

struct LoadedKey {
  Key32 privateKey{};
  bool created = false;
  ~LoadedKey();
};

// Where the sealing key of the key store lives and the files it goes
// through; the shipped program uses the user's default and the real file
// system, tests pass their own.
struct KeyStore {
  std::string sealKeyPath;
  talvo::platform::FileSystem* files = &talvo::platform::systemFileSystem();
  static KeyStore forCurrentUser();
};

Result<KeyPair> newKeyPair();
Result<Key32> publicOf(const Key32& privateKey);
Result<std::vector<uint8_t>> dpapiSeal(std::span<const uint8_t> data, const KeyStore& store);
Result<std::vector<uint8_t>> dpapiOpen(std::span<const uint8_t> blob, const KeyStore& store);
// The caller holds the key file's lock (keyCommand takes it).
Result<LoadedKey> loadOrCreateKey(const std::string& path, const KeyStore& store);
// What `key` prints: a keyAnswer, or {"ok":true} after forgetting. Creating,
// replacing and forgetting the key happen under an exclusive lock on
// "<path>.lock" beside the key file, so that runs at the same time take
// turns: each answers the key that is stored when it ends.
Result<json::Out> keyCommand(const std::string& path, bool reveal, bool forget,
                             const KeyStore& store);

}  // namespace tunnel
