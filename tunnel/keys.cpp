#include "tunnel/keys.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/seal.h"

namespace tunnel {
namespace {

// A blob is 76 bytes; anything much larger is not one of ours.
constexpr size_t kMaxBlob = 64 * 1024;

Error errorOf(const talvo::platform::Error& e) { return Error{e.text, e.sys}; }

}  // namespace

KeyPair::~KeyPair() { sodium_memzero(privateKey.data(), privateKey.size()); }
LoadedKey::~LoadedKey() { sodium_memzero(privateKey.data(), privateKey.size()); }

KeyStore KeyStore::forCurrentUser() { return KeyStore{talvo::platform::defaultSealKeyPath()}; }

Result<KeyPair> newKeyPair() {
  if (sodium_init() < 0) return Error{"random source unavailable"};
  KeyPair kp;
  randombytes_buf(kp.privateKey.data(), kp.privateKey.size());
  kp.privateKey[0] &= 248;
  kp.privateKey[31] &= 127;
  kp.privateKey[31] |= 64;
  auto pub = publicOf(kp.privateKey);
  if (!pub) return pub.error();
  kp.publicKey = *pub;
  return kp;
}

Result<Key32> publicOf(const Key32& privateKey) {
  if (sodium_init() < 0) return Error{"X25519 unavailable"};
  Key32 pub{};
  if (crypto_scalarmult_base(pub.data(), privateKey.data()) != 0) return Error{"X25519 failed"};
  return pub;
}

Result<std::vector<uint8_t>> dpapiSeal(std::span<const uint8_t> data, const KeyStore& store) {
  auto r = talvo::platform::sealData(data, kKeyEntropy, store.sealKeyPath, *store.files);
  if (!r.ok()) return errorOf(r.error());
  return std::move(r).value();
}

Result<std::vector<uint8_t>> dpapiOpen(std::span<const uint8_t> blob, const KeyStore& store) {
  auto r = talvo::platform::openSealed(blob, kKeyEntropy, store.sealKeyPath, *store.files);
  if (!r.ok()) return errorOf(r.error());
  return std::move(r).value();
}

Result<LoadedKey> loadOrCreateKey(const std::string& path, const KeyStore& store) {
  auto file = talvo::platform::readSealedFile(path, kMaxBlob, *store.files);
  // A file we could not read at all (permissions, I/O) may still hold the
  // device's identity: replacing it would lose that for good, so that is an
  // error; so is anything that is not a regular file (a FIFO, a device
  // node, a link), which is never ours to replace. A missing file, a
  // regular file too large to be a blob, or a blob that does not open gets
  // a new key.
  const bool replace = !file.ok() && (file.error().sys == ENOENT ||
                                      file.error().code == talvo::platform::Errc::TooLarge);
  if (!file.ok() && !replace) return errorOf(file.error());
  if (file.ok()) {
    auto opened = dpapiOpen(*file, store);
    if (opened && opened->size() == 32) {
      LoadedKey k;
      std::memcpy(k.privateKey.data(), opened->data(), 32);
      sodium_memzero(opened->data(), opened->size());
      return k;
    }
    if (opened) sodium_memzero(opened->data(), opened->size());
  }
  auto pair = newKeyPair();
  if (!pair) return pair.error();
  auto sealed = dpapiSeal(pair->privateKey, store);
  if (!sealed) return sealed.error();
  if (auto w = talvo::platform::writeSealedFile(path, *sealed, *store.files)) return errorOf(w);
  LoadedKey k;
  k.privateKey = pair->privateKey;
  k.created = true;
  return k;
}

Result<json::Out> keyCommand(const std::string& path, bool reveal, bool forget,
                             const KeyStore& store) {
  if (path.empty()) return Error{"missing --file"};
  talvo::platform::FileSystem& fs = *store.files;
  const std::string folder = std::filesystem::path(path).parent_path().string();
  json::Out ok = json::Out::object();
  ok["ok"] = true;
  if (forget) {
    // No folder: no key, and nothing to lock.
    if (!folder.empty()) {
      if (auto there = fs.stat(folder);
          !there && there.error().code == talvo::platform::Errc::NotFound) {
        return ok;
      }
    }
  } else if (!folder.empty()) {
    if (auto e = fs.makeFolders(folder, 0700)) return errorOf(e);
  }
  auto lock = fs.lock(path + ".lock");
  if (!lock) return errorOf(lock.error());
  if (forget) {
    if (auto r = talvo::platform::removeSealedFile(path, fs)) return errorOf(r);
    return ok;
  }
  auto key = loadOrCreateKey(path, store);
  if (!key) return key.error();
  auto pub = publicOf(key->privateKey);
  if (!pub) return pub.error();
  json::Out answer = json::Out::object();
  answer["publicKey"] = base64(pub->data(), pub->size());
  if (reveal) answer["privateKey"] = base64(key->privateKey.data(), key->privateKey.size());
  answer["created"] = key->created;
  return answer;
}

}  // namespace tunnel
