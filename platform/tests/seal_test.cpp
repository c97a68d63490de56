/*
 * Checks sealing end to end in a folder made for each fixture test: sealData() makes the sealing
 * key on first use, and openSealed() gives the data back only with the same key and the same
 * associated text. Sealed files are tested apart from that, with plain filler bytes, since
 * writing, reading and removing them does not look at the content. An Error returned by those file
 * calls is true on failure.
 */
#include "platform/seal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace talvo::platform {
namespace {

// The key lies two folders down, and neither folder exists at first, so the first sealData() has
// to create them as well as the key.
struct SealTest : ::testing::Test {
  std::string dir;
  std::string key;
  void SetUp() override {
    // mkdtemp() writes the final name over the X's, so it needs a string it may change.
    std::string tmpl = "/tmp/talvo-seal-" + std::to_string(getpid()) + "-XXXXXX";
    dir = mkdtemp(tmpl.data());
    key = dir + "/a/b/seal.key";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

const std::vector<uint8_t> kData(32, 0x5A);
constexpr std::string_view kAd = "talvo-tunnel-key-v1";

TEST_F(SealTest, RoundTripAndKeyFile) {
  auto s = sealData(kData, kAd, key);
  ASSERT_TRUE(s.ok()) << s.error().text;
  // The 32 bytes of data grow by a fixed 44, to 76.
  EXPECT_EQ(s->size(), 4 + 24 + 32 + 16u);
  // search() returns the end when nothing matches: the first 8 bytes of the data appear nowhere in
  // the blob.
  EXPECT_EQ(std::search(s->begin(), s->end(), kData.begin(), kData.begin() + 8), s->end());
  auto o = openSealed(*s, kAd, key);
  ASSERT_TRUE(o.ok()) << o.error().text;
  EXPECT_EQ(*o, kData);

  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(stat((dir + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Sealing again uses the same key, with a fresh nonce.
  auto again = sealData(kData, kAd, key);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *s);
  EXPECT_TRUE(openSealed(*again, kAd, key).ok());
}

TEST_F(SealTest, TamperedForeignOrMisboundBlobsDoNotOpen) {
  auto s = sealData(kData, kAd, key);
  ASSERT_TRUE(s.ok());
  // Each turn changes one bit in a new copy, so each of the 76 bytes is shown to matter by itself.
  for (size_t i = 0; i < s->size(); ++i) {
    auto b = *s;
    b[i] ^= 0x80;
    EXPECT_FALSE(openSealed(b, kAd, key).ok()) << "byte " << i;
  }
  EXPECT_FALSE(openSealed(std::vector<uint8_t>(s->begin(), s->end() - 1), kAd, key).ok());
  EXPECT_FALSE(openSealed({}, kAd, key).ok());
  EXPECT_FALSE(openSealed(*s, "talvo-tunnel-key-v2", key).ok());
  std::string other = dir + "/other/seal.key";
  // Sealing first creates the other key, so the next check fails because the key is wrong and not
  // because it is missing.
  ASSERT_TRUE(sealData(kData, kAd, other).ok());
  EXPECT_FALSE(openSealed(*s, kAd, other).ok());
  // Without its sealing key nothing opens, and nothing is created.
  std::string missing = dir + "/none/seal.key";
  auto none = openSealed(*s, kAd, missing);
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(none.error().code, Errc::NotFound);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(SealTest, RefusesADamagedOrLinkedSealingKey) {
  ASSERT_TRUE(sealData(kData, kAd, key).ok());
  // Five bytes instead of 32. The damaged key must be reported and not replaced: under a new key,
  // nothing sealed before would open.
  std::ofstream(key, std::ios::trunc) << "short";
  auto damaged = sealData(kData, kAd, key);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().text, "sealing key damaged");
  std::filesystem::remove(key);
  std::string target = dir + "/target.key";
  // The target has the right length, so only the link can be the reason for the refusal. ELOOP is
  // what open() gives for a link under O_NOFOLLOW.
  std::ofstream(target) << std::string(32, 'k');
  std::filesystem::create_symlink(target, key);
  auto s = sealData(kData, kAd, key);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().sys, ELOOP);
}

TEST(SealPath, DefaultFollowsTheUsersDataFolder) {
  std::string p = defaultSealKeyPath();
  // The expected ending is 20 characters long; what comes before it depends on the user.
  EXPECT_EQ(p.substr(p.size() - 20), "/talvo-seal/seal.key") << p;
  EXPECT_EQ(p[0], '/');
}

}  // namespace
}  // namespace talvo::platform

namespace talvo::platform {
namespace {

TEST_F(SealTest, SealedFileIsReplacedWholeOrNotAtAll) {
  std::string file = dir + "/x/y/tunnel.key";
  // Different fill bytes tell which of the two writes a later read sees.
  std::vector<uint8_t> first(76, 1), second(76, 2);
  ASSERT_FALSE(writeSealedFile(file, first));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readSealedFile(file, 1024).value(), first);
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

  // A temporary name that is a link is never written through.
  std::string target = dir + "/elsewhere";
  std::ofstream(target) << "untouched";
  std::filesystem::create_symlink(target, file + ".tmp");
  Error w = writeSealedFile(file, second);
  EXPECT_TRUE(w);
  // rfind() from position 0 tests for a prefix; the system's own error text follows it and is left
  // open.
  EXPECT_EQ(w.text.rfind("write " + file + ".tmp: ", 0), 0u) << w.text;
  // The failed write stopped at the temporary name, so the file still holds its earlier content.
  EXPECT_EQ(readSealedFile(file, 1024).value(), first);
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "untouched");

  // Removing takes the stale temporary name with it; twice is fine.
  EXPECT_FALSE(removeSealedFile(file));
  EXPECT_FALSE(removeSealedFile(file));
  EXPECT_FALSE(std::filesystem::exists(file));
  // is_symlink() looks at the name itself, where exists() would follow the link to its target.
  EXPECT_FALSE(std::filesystem::is_symlink(file + ".tmp"));
  auto missing = readSealedFile(file, 1024);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().sys, ENOENT);
  EXPECT_EQ(missing.error().code, Errc::NotFound);
  // Reads stop at the limit.
  ASSERT_FALSE(writeSealedFile(file, std::vector<uint8_t>(5000, 3)));
  // A longer file is cut to the limit and is not an error: 100 of the 5000 bytes come back.
  EXPECT_EQ(readSealedFile(file, 100).value().size(), 100u);
}

}  // namespace
}  // namespace talvo::platform
