#include "tunnel/keys.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/seal.h"
#include "tunnel/format.h"

namespace tunnel {
namespace {

Error sysError(std::string_view what, int err = errno) { return Error{format("%s: %s", what, std::strerror(err)), err}; }

// A blob is 76 bytes; anything much larger is not one of ours.
constexpr size_t kMaxBlob = 64 * 1024;

enum class Read { Ok, Missing, Failed };

Read readBlob(const std::string& path, std::vector<uint8_t>& out, Error& err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Read::Missing;
    err = sysError("read " + path);
    return Read::Failed;
  }
  out.clear();
  uint8_t buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = sysError("read " + path);
      close(fd);
      return Read::Failed;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
    if (out.size() > kMaxBlob) break;  // cannot be a blob: it will not open
  }
  close(fd);
  return Read::Ok;
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes the blob crash-safely: a temporary file beside the key, flushed to
// disk, renamed over the key, and the folder flushed, so that the key file
// is at every moment either the old one or the whole new one.
MaybeError writeKeyFile(const std::string& path, std::span<const uint8_t> blob) {
  std::string folder = folderOf(path);
  if (!platform::makeFolders(folder, 0700)) return sysError("create folder " + folder);
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("write " + tmp);
  // An old temporary file may have kept looser permissions.
  if (fchmod(fd, 0600) != 0) {
    Error e = sysError("write " + tmp);
    close(fd);
    return e;
  }
  size_t done = 0;
  while (done < blob.size()) {
    ssize_t n = write(fd, blob.data() + done, blob.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = sysError("write " + tmp, n < 0 ? errno : EIO);
      close(fd);
      return e;
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) {
    Error e = sysError("write " + tmp);
    close(fd);
    return e;
  }
  if (close(fd) != 0) return sysError("write " + tmp);
  if (rename(tmp.c_str(), path.c_str()) != 0) return sysError("rename " + tmp);
  int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return std::nullopt;
}

}  // namespace

KeyPair::~KeyPair() { sodium_memzero(privateKey.data(), privateKey.size()); }
LoadedKey::~LoadedKey() { sodium_memzero(privateKey.data(), privateKey.size()); }

KeyStore KeyStore::forCurrentUser() { return KeyStore{platform::defaultSealKeyPath()}; }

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
  auto r = platform::sealData(data, kKeyEntropy, store.sealKeyPath);
  if (!r.ok()) return Error{r.error, r.sys};
  return std::move(r.bytes);
}

Result<std::vector<uint8_t>> dpapiOpen(std::span<const uint8_t> blob, const KeyStore& store) {
  auto r = platform::openSealed(blob, kKeyEntropy, store.sealKeyPath);
  if (!r.ok()) return Error{r.error, r.sys};
  return std::move(r.bytes);
}

Result<LoadedKey> loadOrCreateKey(const std::string& path, const KeyStore& store) {
  std::vector<uint8_t> blob;
  Error readErr;
  Read read = readBlob(path, blob, readErr);
  // A file we could not read at all (permissions, I/O) may still hold the
  // device's identity: replacing it would lose that for good, so that is an
  // error. A missing file or a blob that does not open gets a new key.
  if (read == Read::Failed) return readErr;
  if (read == Read::Ok) {
    auto opened = dpapiOpen(blob, store);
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
  if (auto err = writeKeyFile(path, *sealed)) return *err;
  LoadedKey k;
  k.privateKey = pair->privateKey;
  k.created = true;
  return k;
}

Result<json::Out> keyCommand(const std::string& path, bool reveal, bool forget, const KeyStore& store) {
  if (path.empty()) return Error{"missing --file"};
  if (forget) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove " + path);
    unlink((path + ".tmp").c_str());  // a stale temporary file of a failed run
    json::Out ok = json::Out::object();
    ok["ok"] = true;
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
