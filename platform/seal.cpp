/*
 * Encrypts and authenticates small blobs under a key file, and stores such blobs on disk. Sealing
 * loads the key, making it on first use, and puts a format mark and a fresh nonce before the
 * ciphertext; opening checks and takes apart that same layout. The file functions move bytes only
 * and know nothing of the key, so a caller seals before writing and opens after reading. The key
 * is held in a buffer that wipes itself on each way out.
 */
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
#include "platform/unique_fd.h"

namespace talvo::platform {
namespace {

constexpr char kMagic[4] = {'T', 'S', 'L', '1'};
constexpr size_t kKeyLen = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceLen = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagLen = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// The default argument is evaluated at the call, so a caller that does cleanup first must save
// errno and pass it, as createKey does.
Error fail(std::string what, int err = errno) {
  if (err == 0) return Error::make(Errc::System, std::move(what));
  return Error::fromErrno(err, std::move(what));
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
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
  // The root and "." are their own parents, so the comparison is what stops the recursion there.
  if (parent != path && !makeFolders(parent, mode)) return false;
  // Another process may make the folder between the stat and this call, so EEXIST counts as
  // success.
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
Error loadKey(const std::string& path, KeyBuf& key) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail("open sealing key");
  struct stat st {};
  // Checked on the open descriptor, not the path, so the file examined is the very one that is
  // read below.
  if (fstat(fd.get(), &st) != 0) return fail("stat sealing key");
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
    return Error::make(Errc::Untrusted, "sealing key is not the user's own file");
  if (st.st_size != static_cast<off_t>(kKeyLen) ||
      read(fd.get(), key.k, kKeyLen) != static_cast<ssize_t>(kKeyLen))
    return Error::make(Errc::Invalid, "sealing key damaged");
  return {};
}

// Makes a new sealing key. It is written to a private temporary name and
// linked into place, so that a crash never leaves a half-written key and
// two processes racing agree on one key (the loser loads the winner's).
Error createKey(const std::string& path, KeyBuf& key) {
  if (!makeFolders(parentOf(path), 0700)) return fail("create sealing key folder");
  randombytes_buf(key.k, kKeyLen);
  std::string tmp = path + ".new." + std::to_string(getpid());
  UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail("create sealing key");
  // The mode given to open is narrowed by the umask and ignored for a leftover file, so it is set
  // again here. The flush comes before the link, so that the final name never points at data not
  // yet on disk.
  bool good = fchmod(fd.get(), 0600) == 0 &&
              write(fd.get(), key.k, kKeyLen) == static_cast<ssize_t>(kKeyLen) &&
              fsync(fd.get()) == 0;
  // Saved now, since closing and unlinking may overwrite it.
  int err = errno;
  fd.reset();
  if (!good) {
    unlink(tmp.c_str());
    return fail("write sealing key", err);
  }
  // Unlike a rename, link fails with EEXIST when the name is taken, so an existing key is never
  // replaced.
  int linked = link(tmp.c_str(), path.c_str());
  err = errno;
  // On success the key stays reachable through its second name.
  unlink(tmp.c_str());
  if (linked != 0) {
    // This overwrites the key generated above with the one already in place.
    if (err == EEXIST) return loadKey(path, key);
    return fail("store sealing key", err);
  }
  // Flushes the folder entry itself; a failure here is not reported, as the key is already in
  // place.
  if (UniqueFd dir(open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
    fsync(dir.get());
  return {};
}

}  // namespace

std::string defaultSealKeyPath() {
  auto data = userDataDir();
  if (!data.ok()) return {};
  return (*data / "talvo-seal" / "seal.key").string();
}

Result<std::vector<uint8_t>> sealData(std::span<const uint8_t> data, std::string_view ad,
                                      const std::string& keyPath) {
  if (sodium_init() < 0) return Error::make(Errc::Unsupported, "crypto library unavailable");
  if (keyPath.empty())
    return Error::make(Errc::NotFound, "the user's data folder cannot be determined");
  KeyBuf key;
  if (Error k = loadKey(keyPath, key)) {
    // Only a missing key leads to a new one. A damaged or foreign key file is reported instead,
    // since replacing it would make every blob sealed under it impossible to open.
    if (k.sys != ENOENT) return k;
    if (Error c = createKey(keyPath, key)) return c;
  }
  // Mark, nonce, ciphertext, tag: 10 bytes of data give 4 + 24 + 10 + 16 = 54.
  std::vector<uint8_t> r(sizeof kMagic + kNonceLen + data.size() + kTagLen);
  uint8_t* p = r.data();
  std::memcpy(p, kMagic, sizeof kMagic);
  uint8_t* nonce = p + sizeof kMagic;
  // A nonce must not repeat under one key; at 24 bytes, random ones can be drawn without keeping a
  // counter.
  randombytes_buf(nonce, kNonceLen);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceLen, &clen, data.data(), data.size(),
                                             reinterpret_cast<const uint8_t*>(ad.data()), ad.size(),
                                             nullptr, nonce, key.k);
  return r;
}

Result<std::vector<uint8_t>> openSealed(std::span<const uint8_t> blob, std::string_view ad,
                                        const std::string& keyPath) {
  if (sodium_init() < 0) return Error::make(Errc::Unsupported, "crypto library unavailable");
  // The length check must come first: it keeps the comparison inside the blob and the subtractions
  // below from wrapping. The shortest blob, 44 bytes, holds empty data.
  if (blob.size() < sizeof kMagic + kNonceLen + kTagLen ||
      std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0) {
    return Error::make(Errc::Invalid, "not a sealed blob");
  }
  if (keyPath.empty())
    return Error::make(Errc::NotFound, "the user's data folder cannot be determined");
  KeyBuf key;
  // No key is created here, as a new one could not open an existing blob.
  if (Error k = loadKey(keyPath, key)) return k;
  const uint8_t* nonce = blob.data() + sizeof kMagic;
  const uint8_t* cipher = nonce + kNonceLen;
  size_t clen = blob.size() - sizeof kMagic - kNonceLen;
  std::vector<uint8_t> r(clen - kTagLen);
  unsigned long long mlen = 0;
  // The tag covers the ciphertext and the associated data, and a changed nonce makes it fail too.
  // The mark lies outside it and was compared above.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(r.data(), &mlen, nullptr, cipher, clen,
                                                 reinterpret_cast<const uint8_t*>(ad.data()),
                                                 ad.size(), nonce, key.k) != 0) {
    sodium_memzero(r.data(), r.size());
    return Error::make(Errc::Untrusted, "sealed blob does not open");
  }
  return r;
}

Result<std::vector<uint8_t>> readSealedFile(const std::string& path, size_t maxLen) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail("read " + path);
  std::vector<uint8_t> r;
  uint8_t buf[4096];
  // With maxLen 5000, a large file is read as at most 4096 bytes and then the remaining 904, so
  // the result never exceeds the limit.
  while (r.size() < maxLen) {
    ssize_t n = read(fd.get(), buf, std::min(sizeof buf, maxLen - r.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read " + path);
    if (n == 0) break;
    r.insert(r.end(), buf, buf + n);
  }
  return r;
}

Error writeSealedFile(const std::string& path, std::span<const uint8_t> data) {
  std::string folder = parentOf(path);
  if (!makeFolders(folder, 0700)) return fail("create folder " + folder);
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  Error e = writeFileAtomically(path, bytes, 0600);
  // The text names the file that failed, the temporary one or the key.
  if (e) e.text = "write " + e.text;
  return e;
}

Error removeSealedFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail("remove " + path);
  // Usually there is no such file, so the result is ignored.
  unlink((path + ".tmp").c_str());
  return {};
}

}  // namespace talvo::platform
