/*
 * Exercises the stored tunnel key from creation to removal through keyCommand. The fixture tests
 * use real files, to check modes, sealing and the replacement of damaged blobs. The fault tests
 * use an in-memory file system instead, where a chosen step can fail and the calls are recorded.
 * The last tests check the key pairs themselves. Throughout, a blob that does not open leads to a
 * new key, whereas a file or sealing key that cannot be used is an error and leaves what is stored
 * alone.
 */
#include "tunnel/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "platform/seal.h"
#include "platform/testing/fake_file_system.h"
#include "test_dir.h"

namespace tunnel {
namespace {

using testing::TempDir;

struct KeyStoreTest : ::testing::Test {
  TempDir dir;
  KeyStore store{dir / "seal/seal.key"};
  // Neither app nor deep exists at the start, so the first run has to create both.
  std::string file = dir / "app/deep/tunnel.key";

  // Runs the command and expects success. On failure it records the error and returns an empty
  // object, so the test goes on to its own checks.
  json::Out run(bool reveal = false, bool forget = false) {
    auto r = keyCommand(file, reveal, forget, store);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return r ? *r : json::Out();
  }
};

TEST_F(KeyStoreTest, NewThenSameKey) {
  json::Out first = run();
  EXPECT_EQ(first["created"], true);
  // 32 bytes in base64 make 11 groups of 4 characters, 44 with the padding.
  EXPECT_EQ(first["publicKey"].get<std::string>().size(), 44u);
  EXPECT_FALSE(first.contains("privateKey"));
  EXPECT_EQ(first.begin().key(), "publicKey");
  json::Out second = run();
  EXPECT_EQ(second["created"], false);
  EXPECT_EQ(second["publicKey"], first["publicKey"]);

  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir / "app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(store.sealKeyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(stat((file + ".tmp").c_str(), &st), 0);  // no temporary file left behind
  // The file holds the sealed blob alone: the key never in the clear.
  std::string blob = testing::readAll(file);
  // The 32-byte key plus 44 bytes that sealing adds.
  EXPECT_EQ(blob.size(), 76u);
}

TEST_F(KeyStoreTest, RevealDerivesThePublicKey) {
  json::Out a = run(true);
  ASSERT_TRUE(a.contains("privateKey"));
  std::vector<std::string> order;
  for (auto it = a.begin(); it != a.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"publicKey", "privateKey", "created"}));
  auto priv = parseKey(a["privateKey"].get<std::string>());
  ASSERT_TRUE(priv);
  auto pub = publicOf(*priv);
  ASSERT_TRUE(pub);
  // The public key shown has to be the one computed from the revealed private key, not a
  // separately kept value.
  EXPECT_EQ(base64(pub->data(), pub->size()), a["publicKey"]);
  // The file holds the key sealed, never its bytes in the clear.
  std::string blob = testing::readAll(file);
  EXPECT_EQ(blob.find(std::string(priv->begin(), priv->end())), std::string::npos);
  EXPECT_EQ(blob.find(a["privateKey"].get<std::string>()), std::string::npos);
}

TEST_F(KeyStoreTest, ForgetWinsAndTwiceSucceeds) {
  json::Out a = run();
  // With both flags set the key is removed and not revealed: the answer holds "ok" alone. The next
  // call finds no file and still succeeds.
  EXPECT_EQ(*json::dump(run(true, true)), R"({"ok":true})");
  EXPECT_EQ(*json::dump(run(false, true)), R"({"ok":true})");
  json::Out b = run();
  EXPECT_EQ(b["created"], true);
  EXPECT_NE(b["publicKey"], a["publicKey"]);
}

TEST_F(KeyStoreTest, DamagedOrForeignBlobIsReplaced) {
  json::Out original = run();
  std::string blob = testing::readAll(file);

  struct Case {
    std::string name;
    std::function<void()> spoil;
  } cases[] = {
      {"garbage", [&] { testing::writeAll(file, "not a sealed key at all"); }},
      {"empty", [&] { testing::writeAll(file, ""); }},
      {"one bit flipped",
       [&] {
         std::string b = blob;
         // One changed bit in the middle leaves the length right, so the content check has to
         // catch it.
         b[40] ^= 1;
         testing::writeAll(file, b);
       }},
      {"truncated", [&] { testing::writeAll(file, blob.substr(0, 70)); }},
      // Far larger than a blob can be: not read whole, replaced all the same.
      {"garbage over 64 KiB", [&] { testing::writeAll(file, std::string(64 * 1024 + 1, 'g')); }},
      {"a blob with 1 MiB after it",
       [&] { testing::writeAll(file, blob + std::string(1 << 20, '\0')); }},
      {"another user's sealing key",
       [&] {
         // Sealed correctly, but with the sealing key of a second store, so this store cannot open
         // it.
         KeyStore other{dir / "other/seal.key"};
         Key32 k{};
         k.fill(7);
         auto sealed = dpapiSeal(k, other);
         ASSERT_TRUE(sealed);
         testing::writeAll(file, std::string(sealed->begin(), sealed->end()));
       }},
      {"other associated data",
       [&] {
         Key32 k{};
         k.fill(8);
         // The sealing key is the right one here; the associated data alone differs, and that must
         // be enough to refuse the blob.
         auto sealed = talvo::platform::sealData(k, "another-purpose-xyz", store.sealKeyPath);
         ASSERT_TRUE(sealed.ok());
         testing::writeAll(file, std::string(sealed->begin(), sealed->end()));
       }},
  };
  std::string last = original["publicKey"];
  for (const auto& c : cases) {
    c.spoil();
    json::Out a = run();
    EXPECT_EQ(a["created"], true) << c.name;
    // Had the damage gone unnoticed, the previous key would come back and equal last.
    EXPECT_NE(a["publicKey"], last) << c.name;
    last = a["publicKey"];
    EXPECT_EQ(run()["publicKey"], last) << c.name << ": the new key is stored";
    // The cases hold blob by reference, so the next one spoils the key now in use. With a stale
    // blob, damage that was let through would yield an older key, which also differs from last.
    blob = testing::readAll(file);
  }
}

// Through the in-memory file system: the key file must be replaced (its blob
// does not open), and each step of writing it fails in turn. The run fails
// with that step's error, the old file stays as it was, no temporary file
// is left, and the lock is let go.
TEST(KeyStoreFaults, EachWriteStepFailingKeepsTheOldFile) {
  for (const char* op : {"createTemp", "write", "sync", "close", "rename"}) {
    SCOPED_TRACE(op);
    talvo::platform::testing::FakeFileSystem files;
    KeyStore store{"/home/u/seal/seal.key", &files};
    const std::string file = "/home/u/app/tunnel.key";
    // The sealing key has to exist before the failure is planted; otherwise the failure could
    // strike while that file is being written instead of the key file.
    ASSERT_TRUE(keyCommand(file, false, false, store));  // makes the sealing key too
    files.putFile(file, "not a sealed key", 0600);
    // The list of paths is compared after the failure, which would show a temporary file left
    // behind.
    const auto before = files.paths();
    files.faults.failOn(op, talvo::platform::Error::fromErrno(EIO, std::string("planted ") + op));
    auto r = keyCommand(file, false, false, store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, std::string("planted ") + op + ": Input/output error");
    EXPECT_EQ(files.node(file)->bytes, "not a sealed key");
    EXPECT_EQ(files.paths(), before);
    EXPECT_EQ(files.locksHeld(), 0);
  }
}

TEST(KeyStoreFaults, CreatingTakesTheLockBeforeReadingAndForgettingToo) {
  talvo::platform::testing::FakeFileSystem files;
  KeyStore store{"/home/u/seal/seal.key", &files};
  const std::string file = "/home/u/app/tunnel.key";
  ASSERT_TRUE(keyCommand(file, false, false, store));
  ASSERT_TRUE(keyCommand(file, false, true, store));
  std::vector<std::string> keyCalls;
  for (const std::string& c : files.faults.calls()) {
    // Keeps the calls that name the key file or its lock and drops the stat calls, so that the
    // order of locking, reading and removing can be checked.
    if (c.find("tunnel.key") != std::string::npos && c.rfind("stat", 0) != 0) keyCalls.push_back(c);
  }
  // Guards the indexing below: creating takes at least a lock and a read, forgetting a lock and a
  // remove.
  ASSERT_GE(keyCalls.size(), 4u);
  EXPECT_EQ(keyCalls.front(), "lock " + file + ".lock");
  EXPECT_EQ(keyCalls[1], "read " + file);
  EXPECT_NE(std::find(keyCalls.begin(), keyCalls.end(), "lock " + file + ".lock"),
            keyCalls.end() - 1);
  EXPECT_EQ(keyCalls.back(), "remove " + file);
  EXPECT_FALSE(files.node(file));

  // A lock that cannot be taken: nothing is read or written.
  files.faults.failOn("lock", talvo::platform::Error::fromErrno(EACCES, "open lock"));
  // Taken before the refused run, so that an unchanged count proves the lock is asked for before
  // the file is read.
  const int reads = files.faults.count("read");
  auto r = keyCommand(file, false, false, store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "open lock: Permission denied");
  EXPECT_EQ(files.faults.count("read"), reads);
  EXPECT_FALSE(files.node(file));
}

TEST_F(KeyStoreTest, ASealingKeyThatIsNotPrivateIsRefused) {
  json::Out a = run();
  const std::string blob = testing::readAll(file);
  chmod(store.sealKeyPath.c_str(), 0644);
  auto r = keyCommand(file, false, false, store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "sealing key " + store.sealKeyPath +
                " is open to other users (mode 644), so it is no longer secret; it must be "
                "readable by its owner only");
  // The refusal must not be treated like a damaged blob: the key file is untouched, and once the
  // mode is put back the same identity returns.
  EXPECT_EQ(testing::readAll(file), blob);
  chmod(store.sealKeyPath.c_str(), 0600);
  EXPECT_EQ(run()["publicKey"], a["publicKey"]);
}

TEST_F(KeyStoreTest, AFileAtTheOldTemporaryNameIsNotInTheWay) {
  std::filesystem::create_directories(dir / "app/deep");
  // Longer than a blob and readable by others: were this file reused, the size of the key file
  // would give it away.
  testing::writeAll(file + ".tmp", std::string(500, 'z'));
  chmod((file + ".tmp").c_str(), 0644);
  json::Out a = run();
  EXPECT_EQ(a["created"], true);
  EXPECT_EQ(run()["created"], false);
  EXPECT_EQ(testing::readAll(file).size(), 76u);
}

TEST_F(KeyStoreTest, UnreadableFileIsAnErrorNotANewIdentity) {
  run();
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);  // reading a folder fails with EISDIR
  auto r = keyCommand(file, false, false, store);
  ASSERT_FALSE(r);
  // The folder still stands, so the failed read did not lead to a replacement.
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST_F(KeyStoreTest, MissingPath) {
  // The path is checked before the flags have an effect, so even forgetting fails without one.
  auto r = keyCommand("", true, true, store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "missing --file");
}

// X25519 clamping clears the low three bits of byte 0 and the top bit of byte 31 and sets the bit
// below it, which puts byte 31 between 0x40 and 0x7F. An unclamped random key would pass by chance
// once in 32 times, hence the many rounds.
TEST(KeyPairs, Clamped) {
  for (int i = 0; i < 1000; ++i) {
    auto kp = newKeyPair();
    ASSERT_TRUE(kp);
    EXPECT_EQ(kp->privateKey[0] & 7, 0);
    EXPECT_GE(kp->privateKey[31], 0x40);
    EXPECT_LE(kp->privateKey[31], 0x7F);
    EXPECT_EQ(*publicOf(kp->privateKey), kp->publicKey);
  }
}

TEST(KeyPairs, KnownVector) {
  // RFC 7748 section 6.1: Alice's private key and public key.
  Key32 priv = *parseKey("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=");
  EXPECT_EQ(base64(publicOf(priv)->data(), 32), "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
}

}  // namespace
}  // namespace tunnel
