#include "platform/seal.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace talvo::platform {
namespace {

constexpr char kMagic[4] = {'T', 'S', 'L', '1'};
constexpr size_t kKeyLen = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceLen = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagLen = crypto_aead_xchacha20poly1305_ietf_ABYTES;

SealResult fail(std::string what, int err = errno) {
  SealResult r;
  r.error = err ? what + ": " + std::strerror(err) : what;
  r.sys = err;
  return r;
}

SealResult failWith(const Error& e) {
  SealResult r;
  r.error = e.text;
  r.sys = e.sys;
  return r;
}

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A wiped-on-exit buffer for the sealing key.
struct KeyBuf {
  uint8_t k[kKeyLen];
  ~KeyBuf() { sodium_memzero(k, sizeof k); }
};

// Reads the sealing key: a regular file of the current user, not a link,
// of exactly the key's length, that nobody else may read or write.
SealResult loadKey(FileSystem& fs, const std::string& path, KeyBuf& key) {
  auto file = fs.read(path, ReadLimits{.maxBytes = kKeyLen, .noFollow = true});
  SealResult r;
  if (!file) {
    switch (file.error().code) {
      case Errc::Invalid:
        return fail("sealing key is not the user's own file", 0);
      case Errc::TooLarge:
        return fail("sealing key damaged", 0);
      default:
        return fail("open sealing key", file.error().sys != 0 ? file.error().sys : EIO);
    }
  }
  if (file->info.owner != geteuid()) {
    r = fail("sealing key is not the user's own file", 0);
  } else if ((file->info.mode & 077) != 0) {
    r = fail("sealing key " + path + " is open to other users (mode " +
                 std::to_string((file->info.mode >> 6) & 7) +
                 std::to_string((file->info.mode >> 3) & 7) + std::to_string(file->info.mode & 7) +
                 "), so it is no longer secret; it must be readable by its owner only",
             0);
  } else if (file->bytes.size() != kKeyLen) {
    r = fail("sealing key damaged", 0);
  } else {
    std::memcpy(key.k, file->bytes.data(), kKeyLen);
  }
  sodium_memzero(file->bytes.data(), file->bytes.size());
  return r;
}

// Makes a new sealing key. It is written to a private temporary name and
// linked into place, so that a crash never leaves a half-written key and
// two processes racing agree on one key (the loser loads the winner's).
SealResult createKey(FileSystem& fs, const std::string& path, KeyBuf& key) {
  if (Error e = fs.makeFolders(parentOf(path), 0700)) return failWith(e);
  randombytes_buf(key.k, kKeyLen);
  auto temp = fs.createTemp(path, 0600);
  if (!temp) return failWith(temp.error());
  Error err = temp->file->write(std::string_view(reinterpret_cast<const char*>(key.k), kKeyLen));
  if (!err) err = temp->file->sync();
  Error closed = temp->file->close();
  if (!err) err = closed;
  if (!err) err = fs.link(temp->path, path);
  fs.remove(temp->path);
  if (err) {
    if (err.code == Errc::Exists) return loadKey(fs, path, key);
    return failWith(err);
  }
  fs.syncFolder(parentOf(path));
  return {};
}

}  // namespace

std::string defaultSealKeyPath() {
  PathResult data = user_data_dir();
  if (!data.ok()) return {};
  return (data.path / "talvo-seal" / "seal.key").string();
}

SealResult sealData(std::span<const uint8_t> data, std::string_view ad, const std::string& keyPath,
                    FileSystem& fs) {
  if (sodium_init() < 0) return fail("crypto library unavailable", 0);
  if (keyPath.empty()) return fail("the user's data folder cannot be determined", 0);
  KeyBuf key;
  SealResult k = loadKey(fs, keyPath, key);
  if (!k.ok()) {
    if (k.sys != ENOENT) return k;
    k = createKey(fs, keyPath, key);
    if (!k.ok()) return k;
  }
  SealResult r;
  r.bytes.resize(sizeof kMagic + kNonceLen + data.size() + kTagLen);
  uint8_t* p = r.bytes.data();
  std::memcpy(p, kMagic, sizeof kMagic);
  uint8_t* nonce = p + sizeof kMagic;
  randombytes_buf(nonce, kNonceLen);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceLen, &clen, data.data(), data.size(),
                                             reinterpret_cast<const uint8_t*>(ad.data()), ad.size(),
                                             nullptr, nonce, key.k);
  return r;
}

SealResult openSealed(std::span<const uint8_t> blob, std::string_view ad,
                      const std::string& keyPath, FileSystem& fs) {
  if (sodium_init() < 0) return fail("crypto library unavailable", 0);
  if (blob.size() < sizeof kMagic + kNonceLen + kTagLen ||
      std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0) {
    return fail("not a sealed blob", 0);
  }
  if (keyPath.empty()) return fail("the user's data folder cannot be determined", 0);
  KeyBuf key;
  if (SealResult k = loadKey(fs, keyPath, key); !k.ok()) return k;
  const uint8_t* nonce = blob.data() + sizeof kMagic;
  const uint8_t* cipher = nonce + kNonceLen;
  size_t clen = blob.size() - sizeof kMagic - kNonceLen;
  SealResult r;
  r.bytes.resize(clen - kTagLen);
  unsigned long long mlen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(r.bytes.data(), &mlen, nullptr, cipher, clen,
                                                 reinterpret_cast<const uint8_t*>(ad.data()),
                                                 ad.size(), nonce, key.k) != 0) {
    sodium_memzero(r.bytes.data(), r.bytes.size());
    return fail("sealed blob does not open", 0);
  }
  return r;
}

SealResult readSealedFile(const std::string& path, size_t maxLen, FileSystem& fs) {
  auto file = fs.read(path, ReadLimits{.maxBytes = maxLen, .noFollow = true});
  if (!file) return failWith(file.error());
  SealResult r;
  r.bytes.assign(file->bytes.begin(), file->bytes.end());
  return r;
}

SealResult writeSealedFile(const std::string& path, std::span<const uint8_t> data, FileSystem& fs) {
  if (Error e = fs.makeFolders(parentOf(path), 0700)) return failWith(e);
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  if (Error e = writeFileAtomically(path, bytes, 0600, fs)) return failWith(e);
  return {};
}

SealResult removeSealedFile(const std::string& path, FileSystem& fs) {
  auto info = fs.stat(path);
  if (info && info->kind != FileInfo::Kind::Regular) {
    return fail(path + " is not a regular file; it is left alone", 0);
  }
  if (info) {
    if (Error e = fs.remove(path); e && e.code != Errc::NotFound) return failWith(e);
  } else if (info.error().code != Errc::NotFound) {
    return failWith(info.error());
  }
  const std::string legacy = path + ".tmp";
  if (auto t = fs.stat(legacy); t && t->kind == FileInfo::Kind::Regular) fs.remove(legacy);
  return {};
}

}  // namespace talvo::platform
