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

Error fail(std::string what, int err = errno) {
  if (err == 0) return Error::make(Errc::System, std::move(what));
  return Error::fromErrno(err, std::move(what));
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
Error loadKey(FileSystem& fs, const std::string& path, KeyBuf& key) {
  auto file = fs.read(path, ReadLimits{.maxBytes = kKeyLen, .noFollow = true});
  if (!file) {
    switch (file.error().code) {
      case Errc::Invalid:
        if (file.error().sys == ELOOP) return fail("open sealing key", ELOOP);
        return Error::make(Errc::Untrusted, "sealing key is not the user's own file");
      case Errc::TooLarge:
        return Error::make(Errc::Invalid, "sealing key damaged");
      default:
        return fail("open sealing key", file.error().sys != 0 ? file.error().sys : EIO);
    }
  }
  const mode_t mode = file->info.mode;
  Error e;
  if (file->info.owner != geteuid()) {
    e = Error::make(Errc::Untrusted, "sealing key is not the user's own file");
  } else if ((mode & 077) != 0) {
    e = Error::make(Errc::Untrusted,
                    "sealing key " + path + " is open to other users (mode " +
                        std::to_string((mode >> 6) & 7) + std::to_string((mode >> 3) & 7) +
                        std::to_string(mode & 7) +
                        "), so it is no longer secret; it must be readable by its owner only");
  } else if (file->bytes.size() != kKeyLen) {
    e = Error::make(Errc::Invalid, "sealing key damaged");
  } else {
    std::memcpy(key.k, file->bytes.data(), kKeyLen);
  }
  sodium_memzero(file->bytes.data(), file->bytes.size());
  return e;
}

// Makes a new sealing key. It is written to a private temporary name and
// linked into place, so that a crash never leaves a half-written key and
// two processes racing agree on one key (the loser loads the winner's).
Error createKey(FileSystem& fs, const std::string& path, KeyBuf& key) {
  if (Error e = fs.makeFolders(parentOf(path), 0700)) return e;
  randombytes_buf(key.k, kKeyLen);
  auto temp = fs.createTemp(path, 0600);
  if (!temp) return temp.error();
  Error err = temp->file->write(std::string_view(reinterpret_cast<const char*>(key.k), kKeyLen));
  if (!err) err = temp->file->sync();
  Error closed = temp->file->close();
  if (!err) err = closed;
  if (!err) err = fs.link(temp->path, path);
  fs.remove(temp->path);
  if (err) {
    if (err.code == Errc::Exists) return loadKey(fs, path, key);
    return err;
  }
  fs.syncFolder(parentOf(path));
  return {};
}

}  // namespace

std::string defaultSealKeyPath() {
  auto data = userDataDir();
  if (!data.ok()) return {};
  return (*data / "talvo-seal" / "seal.key").string();
}

Result<std::vector<uint8_t>> sealData(std::span<const uint8_t> data, std::string_view ad,
                                      const std::string& keyPath, FileSystem& fs) {
  if (sodium_init() < 0) return Error::make(Errc::Unsupported, "crypto library unavailable");
  if (keyPath.empty())
    return Error::make(Errc::NotFound, "the user's data folder cannot be determined");
  KeyBuf key;
  if (Error k = loadKey(fs, keyPath, key)) {
    if (k.sys != ENOENT) return k;
    if (Error c = createKey(fs, keyPath, key)) return c;
  }
  std::vector<uint8_t> r(sizeof kMagic + kNonceLen + data.size() + kTagLen);
  uint8_t* p = r.data();
  std::memcpy(p, kMagic, sizeof kMagic);
  uint8_t* nonce = p + sizeof kMagic;
  randombytes_buf(nonce, kNonceLen);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceLen, &clen, data.data(), data.size(),
                                             reinterpret_cast<const uint8_t*>(ad.data()), ad.size(),
                                             nullptr, nonce, key.k);
  return r;
}

Result<std::vector<uint8_t>> openSealed(std::span<const uint8_t> blob, std::string_view ad,
                                        const std::string& keyPath, FileSystem& fs) {
  if (sodium_init() < 0) return Error::make(Errc::Unsupported, "crypto library unavailable");
  if (blob.size() < sizeof kMagic + kNonceLen + kTagLen ||
      std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0) {
    return Error::make(Errc::Invalid, "not a sealed blob");
  }
  if (keyPath.empty())
    return Error::make(Errc::NotFound, "the user's data folder cannot be determined");
  KeyBuf key;
  if (Error k = loadKey(fs, keyPath, key)) return k;
  const uint8_t* nonce = blob.data() + sizeof kMagic;
  const uint8_t* cipher = nonce + kNonceLen;
  size_t clen = blob.size() - sizeof kMagic - kNonceLen;
  std::vector<uint8_t> r(clen - kTagLen);
  unsigned long long mlen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(r.data(), &mlen, nullptr, cipher, clen,
                                                 reinterpret_cast<const uint8_t*>(ad.data()),
                                                 ad.size(), nonce, key.k) != 0) {
    sodium_memzero(r.data(), r.size());
    return Error::make(Errc::Untrusted, "sealed blob does not open");
  }
  return r;
}

Result<std::vector<uint8_t>> readSealedFile(const std::string& path, size_t maxLen,
                                            FileSystem& fs) {
  auto file = fs.read(path, ReadLimits{.maxBytes = maxLen, .noFollow = true});
  if (!file) return file.error();
  return std::vector<uint8_t>(file->bytes.begin(), file->bytes.end());
}

Error writeSealedFile(const std::string& path, std::span<const uint8_t> data, FileSystem& fs) {
  if (Error e = fs.makeFolders(parentOf(path), 0700)) return e;
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  return writeFileAtomically(path, bytes, 0600, fs);
}

Error removeSealedFile(const std::string& path, FileSystem& fs) {
  auto info = fs.stat(path);
  if (info && info->kind != FileInfo::Kind::Regular)
    return Error::make(Errc::Invalid, path + " is not a regular file; it is left alone");
  if (info) {
    if (Error e = fs.remove(path); e && e.code != Errc::NotFound) return e;
  } else if (info.error().code != Errc::NotFound) {
    return info.error();
  }
  const std::string legacy = path + ".tmp";
  if (auto t = fs.stat(legacy); t && t->kind == FileInfo::Kind::Regular) fs.remove(legacy);
  return {};
}

}  // namespace talvo::platform
