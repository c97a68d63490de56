#include "platform/seal.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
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

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates every missing folder of path with the given mode; false with
// errno set on failure.
bool makeFolders(const std::string& path, unsigned mode) {
  if (path.empty()) return true;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  if (errno != ENOENT) return false;
  std::string parent = parentOf(path);
  if (parent != path && !makeFolders(parent, mode)) return false;
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  return true;
}

// A wiped-on-exit buffer for the sealing key.
struct KeyBuf {
  uint8_t k[kKeyLen];
  ~KeyBuf() { sodium_memzero(k, sizeof k); }
};

// Reads the sealing key: a regular file of the current user, not a link,
// of exactly the key's length.
SealResult loadKey(const std::string& path, KeyBuf& key) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail("open sealing key");
  struct stat st {};
  SealResult r;
  if (fstat(fd, &st) != 0) {
    r = fail("stat sealing key");
  } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    r = fail("sealing key is not the user's own file", 0);
  } else if (st.st_size != static_cast<off_t>(kKeyLen) ||
             read(fd, key.k, kKeyLen) != static_cast<ssize_t>(kKeyLen)) {
    r = fail("sealing key damaged", 0);
  }
  close(fd);
  return r;
}

// Makes a new sealing key. It is written to a private temporary name and
// linked into place, so that a crash never leaves a half-written key and
// two processes racing agree on one key (the loser loads the winner's).
SealResult createKey(const std::string& path, KeyBuf& key) {
  if (!makeFolders(parentOf(path), 0700)) return fail("create sealing key folder");
  randombytes_buf(key.k, kKeyLen);
  std::string tmp = path + ".new." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("create sealing key");
  bool good = fchmod(fd, 0600) == 0 && write(fd, key.k, kKeyLen) == static_cast<ssize_t>(kKeyLen) &&
              fsync(fd) == 0;
  int err = errno;
  close(fd);
  if (!good) {
    unlink(tmp.c_str());
    return fail("write sealing key", err);
  }
  int linked = link(tmp.c_str(), path.c_str());
  err = errno;
  unlink(tmp.c_str());
  if (linked != 0) {
    if (err == EEXIST) return loadKey(path, key);
    return fail("store sealing key", err);
  }
  int dfd = open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return {};
}

}  // namespace

std::string defaultSealKeyPath() {
  PathResult data = user_data_dir();
  if (!data.ok()) return {};
  return (data.path / "talvo-seal" / "seal.key").string();
}

SealResult sealData(std::span<const uint8_t> data, std::string_view ad,
                    const std::string& keyPath) {
  if (sodium_init() < 0) return fail("crypto library unavailable", 0);
  if (keyPath.empty()) return fail("the user's data folder cannot be determined", 0);
  KeyBuf key;
  SealResult k = loadKey(keyPath, key);
  if (!k.ok()) {
    if (k.sys != ENOENT) return k;
    k = createKey(keyPath, key);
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
                      const std::string& keyPath) {
  if (sodium_init() < 0) return fail("crypto library unavailable", 0);
  if (blob.size() < sizeof kMagic + kNonceLen + kTagLen ||
      std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0) {
    return fail("not a sealed blob", 0);
  }
  if (keyPath.empty()) return fail("the user's data folder cannot be determined", 0);
  KeyBuf key;
  if (SealResult k = loadKey(keyPath, key); !k.ok()) return k;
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

SealResult readSealedFile(const std::string& path, size_t maxLen) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("read " + path);
  SealResult r;
  uint8_t buf[4096];
  while (r.bytes.size() < maxLen) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, maxLen - r.bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r = fail("read " + path);
      break;
    }
    if (n == 0) break;
    r.bytes.insert(r.bytes.end(), buf, buf + n);
  }
  close(fd);
  return r;
}

SealResult writeSealedFile(const std::string& path, std::span<const uint8_t> data) {
  std::string folder = parentOf(path);
  if (!makeFolders(folder, 0700)) return fail("create folder " + folder);
  std::string error;
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  SealResult r;
  if (int err = write_file_atomically(path, bytes, 0600, error)) {
    r.error = "write " + error;  // names the file that failed, the temporary one or the key
    r.sys = err;
  }
  return r;
}

SealResult removeSealedFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail("remove " + path);
  unlink((path + ".tmp").c_str());
  return {};
}

}  // namespace talvo::platform
