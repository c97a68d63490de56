#include "platform/seal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace talvo::platform {
namespace {

struct SealTest : ::testing::Test {
  std::string dir;
  std::string key;
  void SetUp() override {
    std::string tmpl = "/tmp/talvo-seal-" + std::to_string(getpid()) + "-XXXXXX";
    dir = mkdtemp(tmpl.data());
    key = dir + "/a/b/seal.key";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

const std::vector<uint8_t> kData(32, 0x5A);
constexpr std::string_view kAd = "talvo-tunnel-key-v1";

TEST_F(SealTest, RoundTripAndKeyFile) {
  SealResult s = sealData(kData, kAd, key);
  ASSERT_TRUE(s.ok()) << s.error;
  EXPECT_EQ(s.bytes.size(), 4 + 24 + 32 + 16u);
  EXPECT_EQ(std::search(s.bytes.begin(), s.bytes.end(), kData.begin(), kData.begin() + 8),
            s.bytes.end());
  SealResult o = openSealed(s.bytes, kAd, key);
  ASSERT_TRUE(o.ok()) << o.error;
  EXPECT_EQ(o.bytes, kData);

  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(stat((dir + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Sealing again uses the same key, with a fresh nonce.
  SealResult again = sealData(kData, kAd, key);
  EXPECT_NE(again.bytes, s.bytes);
  EXPECT_TRUE(openSealed(again.bytes, kAd, key).ok());
}

TEST_F(SealTest, TamperedForeignOrMisboundBlobsDoNotOpen) {
  SealResult s = sealData(kData, kAd, key);
  ASSERT_TRUE(s.ok());
  for (size_t i = 0; i < s.bytes.size(); ++i) {
    auto b = s.bytes;
    b[i] ^= 0x80;
    EXPECT_FALSE(openSealed(b, kAd, key).ok()) << "byte " << i;
  }
  EXPECT_FALSE(openSealed(std::vector<uint8_t>(s.bytes.begin(), s.bytes.end() - 1), kAd, key).ok());
  EXPECT_FALSE(openSealed({}, kAd, key).ok());
  EXPECT_FALSE(openSealed(s.bytes, "talvo-tunnel-key-v2", key).ok());
  std::string other = dir + "/other/seal.key";
  ASSERT_TRUE(sealData(kData, kAd, other).ok());
  EXPECT_FALSE(openSealed(s.bytes, kAd, other).ok());
  // Without its sealing key nothing opens, and nothing is created.
  std::string missing = dir + "/none/seal.key";
  EXPECT_FALSE(openSealed(s.bytes, kAd, missing).ok());
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(SealTest, RefusesADamagedOrLinkedSealingKey) {
  ASSERT_TRUE(sealData(kData, kAd, key).ok());
  std::ofstream(key, std::ios::trunc) << "short";
  EXPECT_FALSE(sealData(kData, kAd, key).ok());
  std::filesystem::remove(key);
  std::string target = dir + "/target.key";
  std::ofstream(target) << std::string(32, 'k');
  std::filesystem::create_symlink(target, key);
  SealResult s = sealData(kData, kAd, key);
  EXPECT_FALSE(s.ok());
}

TEST(SealPath, DefaultFollowsTheUsersDataFolder) {
  std::string p = defaultSealKeyPath();
  EXPECT_EQ(p.substr(p.size() - 20), "/talvo-seal/seal.key") << p;
  EXPECT_EQ(p[0], '/');
}

}  // namespace
}  // namespace talvo::platform

namespace talvo::platform {
namespace {

TEST_F(SealTest, SealedFileIsReplacedWholeOrNotAtAll) {
  std::string file = dir + "/x/y/tunnel.key";
  std::vector<uint8_t> first(76, 1), second(76, 2);
  ASSERT_TRUE(writeSealedFile(file, first).ok());
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readSealedFile(file, 1024).bytes, first);
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

  // What lies at the old shared temporary name (a link here) is never
  // opened: each write has a temporary file of its own.
  std::string target = dir + "/elsewhere";
  std::ofstream(target) << "untouched";
  std::filesystem::create_symlink(target, file + ".tmp");
  SealResult w = writeSealedFile(file, second);
  EXPECT_TRUE(w.ok()) << w.error;
  EXPECT_EQ(readSealedFile(file, 1024).bytes, second);
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "untouched");

  // Removing twice is fine; a link at the old temporary name is not ours
  // to remove.
  EXPECT_TRUE(removeSealedFile(file).ok());
  EXPECT_TRUE(removeSealedFile(file).ok());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::is_symlink(file + ".tmp"));
  SealResult missing = readSealedFile(file, 1024);
  EXPECT_EQ(missing.sys, ENOENT);
  // A file beyond the limit is refused, not cut.
  ASSERT_TRUE(writeSealedFile(file, std::vector<uint8_t>(5000, 3)).ok());
  SealResult big = readSealedFile(file, 100);
  EXPECT_FALSE(big.ok());
  EXPECT_EQ(big.sys, 0);
}

}  // namespace
}  // namespace talvo::platform
