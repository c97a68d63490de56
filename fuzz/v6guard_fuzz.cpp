// libFuzzer target for the IPv6 guard's packet handling: any bytes as one
// packet for rejectIPv6, and the same bytes cut into a batch for the guard's
// Read. It traps when an answer is malformed (longer than 1280 bytes, a bad
// header, a bad checksum) or when an IPv6 packet, or a reordered one, comes
// out of the guard.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "tunnel/v6guard.h"

namespace {

using talvo::engine::Status;
using Bytes = std::vector<std::uint8_t>;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

void checkAnswer(const Bytes& a) {
  require(a.size() >= 40 && a.size() <= 1280);
  require(a[0] == 0x60 && a[1] == 0 && a[2] == 0 && a[3] == 0);
  require(static_cast<std::size_t>(a[4] << 8 | a[5]) == a.size() - 40);
  require(a[6] == 6 || a[6] == 58);
  require(a[7] == 64);
  tunnel::Ipv6Bytes src, dst;
  std::memcpy(src.data(), &a[8], 16);
  std::memcpy(dst.data(), &a[24], 16);
  // With the checksum in place, the sum over everything folds to 0xFFFF.
  require(tunnel::checksum6(src, dst, a[6], std::span(a).subspan(40)) == 0);
  if (a[6] == 6) require(a.size() == 60 && (a[40 + 13] & 0x04));
  if (a[6] == 58) require(a.size() >= 88 && a[40] == 1 && a[41] == 1);
}

// Hands out one scripted batch, then fails (which ends the guard's reading).
class OneBatch final : public talvo::engine::TunDevice {
 public:
  explicit OneBatch(std::vector<Bytes> batch) : batch_(std::move(batch)) {}
  std::vector<Bytes> written;

  int BatchSize() override { return 8; }
  Status Close() override { return {}; }
  bool WaitEvent(talvo::engine::TunEvent*) override { return false; }
  int File() override { return -1; }
  Status MTU(int* mtu) override {
    *mtu = 1500;
    return {};
  }
  Status Name(std::string* name) override {
    *name = "fuzz";
    return {};
  }
  Status Read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
              std::size_t offset, int* count) override {
    *count = 0;
    if (done_) return Status::Error("done");
    done_ = true;
    for (std::size_t i = 0; i < batch_.size() && i < bufs.size(); ++i) {
      if (!batch_[i].empty())
        std::memcpy(bufs[i].data() + offset, batch_[i].data(), batch_[i].size());
      sizes[i] = batch_[i].size();
      ++*count;
    }
    return {};
  }
  Status Write(std::span<std::span<std::uint8_t>> bufs, std::size_t offset, int* count) override {
    for (auto b : bufs) written.emplace_back(b.begin() + static_cast<long>(offset), b.end());
    *count = static_cast<int>(bufs.size());
    return {};
  }

 private:
  std::vector<Bytes> batch_;
  bool done_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto answer = tunnel::rejectIPv6({data, size})) checkAnswer(*answer);

  // A batch: two length bytes before each packet.
  std::vector<Bytes> batch;
  std::size_t at = 0;
  while (at + 2 <= size && batch.size() < 8) {
    std::size_t len = (static_cast<std::size_t>(data[at]) << 8 | data[at + 1]) % 1600;
    at += 2;
    len = std::min(len, size - at);
    batch.emplace_back(data + at, data + at + len);
    at += len;
  }
  std::vector<Bytes> kept;
  for (const Bytes& p : batch) {
    if (p.empty() || (p[0] >> 4) != 6) kept.push_back(p);
  }
  auto inner = std::make_unique<OneBatch>(batch);
  OneBatch* raw = inner.get();
  tunnel::v6guard guard(std::move(inner));
  constexpr std::size_t kOffset = 16;
  std::vector<Bytes> store(8, Bytes(kOffset + 1600));
  std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
  std::vector<std::size_t> sizes(8);
  int n = -1;
  Status st = guard.Read(bufs, sizes, kOffset, &n);
  if (batch.empty()) {
    require(st.ok() && n == 0);  // the inner device's empty read, passed on
  } else if (kept.empty()) {
    require(!st.ok() && n == 0);  // read again after an all-IPv6 batch
  } else {
    require(st.ok() && n == static_cast<int>(kept.size()));
    for (int i = 0; i < n; ++i) {
      const auto& b = store[static_cast<std::size_t>(i)];
      require(Bytes(b.begin() + kOffset, b.begin() + static_cast<long>(kOffset + sizes[i])) ==
              kept[static_cast<std::size_t>(i)]);
    }
  }
  for (const Bytes& w : raw->written) checkAnswer(w);
  require(guard.Rejected() == raw->written.size());
  return 0;
}
