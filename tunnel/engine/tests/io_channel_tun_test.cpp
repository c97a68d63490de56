/*
 * Checks a tunnel device that lives in memory, where packets given to Inject come out of Read or
 * TryRead, and packets given to Write come out of Take. Blocking calls run on helper threads so
 * that a test can show what wakes them: a packet, or Close, after which reads, writes and waits
 * all fail. A minimal device shows what the base class does when the non-blocking calls are not
 * overridden. The ICMP echo builder supplies packets for the first test and has its own round trip
 * at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tunnel/engine/channel_tun.h"
#include "tunnel/engine/icmp.h"

namespace talvo::engine {
namespace {

using namespace std::chrono_literals;

TEST(IoChannelTun, PacketsFlowBothWaysWithOffset) {
  ChannelTun tun(1280, "chan0");
  IcmpEcho e;
  ASSERT_TRUE(ParseIpv4("10.77.0.2", &e.src));
  ASSERT_TRUE(ParseIpv4("192.0.2.1", &e.dst));
  e.id = 7;
  e.payload = {1, 2, 3};
  const auto a = BuildIcmpEcho(e);
  // Only the sequence number changes, which is enough to tell the two packets apart and so to
  // check their order.
  e.seq = 1;
  const auto b = BuildIcmpEcho(e);
  ASSERT_TRUE(tun.Inject(a));
  ASSERT_TRUE(tun.Inject(b));

  // Each packet is placed 16 bytes into its buffer, while `sizes` counts the packet alone. With 20
  // + 8 + 3 = 31 bytes, packet `a` fills bytes 16 to 46.
  const std::size_t offset = 16;
  std::vector<std::vector<std::uint8_t>> storage(4, std::vector<std::uint8_t>(2048));
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(4);
  int n = 0;
  // Four buffers are offered but two packets wait: Read returns with those two and does not hold
  // out for a full batch.
  ASSERT_TRUE(tun.Read(bufs, sizes, offset, &n).ok());
  ASSERT_EQ(n, 2);
  EXPECT_EQ(std::vector<std::uint8_t>(storage[0].begin() + offset,
                                      storage[0].begin() + offset + sizes[0]),
            a);
  EXPECT_EQ(std::vector<std::uint8_t>(storage[1].begin() + offset,
                                      storage[1].begin() + offset + sizes[1]),
            b);

  // What the engine writes comes out of Take, in order, without the offset.
  std::vector<std::span<std::uint8_t>> out = {std::span(storage[0]).first(offset + sizes[0]),
                                              std::span(storage[1]).first(offset + sizes[1])};
  // Write gets no sizes, so each span must end where its packet ends: 16 + 31 = 47 bytes for the
  // first.
  ASSERT_TRUE(tun.Write(out, offset, &n).ok());
  EXPECT_EQ(n, 2);
  EXPECT_EQ(tun.Take(1s), a);
  EXPECT_EQ(tun.Take(1s), b);
  EXPECT_FALSE(tun.Take(20ms).has_value()) << "nothing more was written";

  int mtu = 0;
  std::string name;
  EXPECT_TRUE(tun.MTU(&mtu).ok());
  EXPECT_EQ(mtu, 1280);
  EXPECT_TRUE(tun.Name(&name).ok());
  EXPECT_EQ(name, "chan0");
  // No descriptor stands behind this device, so a caller can't poll it and must use its wait
  // calls.
  EXPECT_EQ(tun.File(), -1);
}

TEST(IoChannelTun, CloseUnblocksReadersAndEvents) {
  ChannelTun tun;
  TunEvent ev;
  // A new device already has the up event queued. It has to be taken first, or the next WaitEvent
  // would return it in place of the MTU change.
  ASSERT_TRUE(tun.WaitEvent(&ev));
  EXPECT_EQ(ev, TunEvent::kUp);
  tun.SetMTU(1300);
  ASSERT_TRUE(tun.WaitEvent(&ev));
  EXPECT_EQ(ev, TunEvent::kMtuUpdate);

  std::vector<std::uint8_t> storage(2048);
  std::vector<std::span<std::uint8_t>> bufs = {storage};
  std::vector<std::size_t> sizes(1);
  Status read_status;
  // Starts as true so that the false checked later must come from WaitEvent.
  bool event = true;
  std::thread reader([&] {
    int n = 0;
    read_status = tun.Read(bufs, sizes, 0, &n);
  });
  std::thread waiter([&] { event = tun.WaitEvent(&ev); });
  std::this_thread::sleep_for(50ms);
  // One Close has to release both the reader and the event waiter. Their results are plain
  // variables, so they are read only after the joins.
  tun.Close();
  reader.join();
  waiter.join();
  EXPECT_FALSE(read_status.ok());
  EXPECT_FALSE(event);
  EXPECT_FALSE(tun.Inject(storage));
  int n = 0;
  EXPECT_FALSE(tun.Write(bufs, 0, &n).ok());
  EXPECT_FALSE(tun.Take(10ms).has_value());
  EXPECT_TRUE(tun.Close().ok()) << "closing twice is fine";
}

TEST(IoChannelTun, TryReadTakesOnlyWhatIsWaitingAndWaitReadableBlocksUntilAPacket) {
  ChannelTun tun;
  EXPECT_TRUE(tun.CanTryRead());
  std::vector<std::vector<std::uint8_t>> storage(2, std::vector<std::uint8_t>(2048));
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(2);
  int n = -1;
  ASSERT_TRUE(tun.TryRead(bufs, sizes, 8, &n).ok()) << "nothing waiting is no error";
  EXPECT_EQ(n, 0);

  // WaitReadable returns once a packet waits, and leaves it to TryRead.
  const std::vector<std::uint8_t> packets[3] = {{0x45, 1}, {0x45, 2}, {0x45, 3}};
  std::atomic<bool> readable{false};
  std::thread waiter([&] { readable = tun.WaitReadable(); });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(readable.load()) << "nothing was there to read";
  // The waiter may wake after the first packet. That does no harm, since it takes nothing and the
  // main thread reads only after the join.
  for (const auto& p : packets) ASSERT_TRUE(tun.Inject(p));
  waiter.join();
  EXPECT_TRUE(readable.load());
  EXPECT_TRUE(tun.WaitReadable()) << "the packets are still waiting";
  // Three packets wait for two buffers, so this call takes the first two and leaves the third
  // queued for the Read below.
  ASSERT_TRUE(tun.TryRead(bufs, sizes, 8, &n).ok());
  ASSERT_EQ(n, 2) << "at most one per buffer";
  EXPECT_EQ(std::vector<std::uint8_t>(storage[1].begin() + 8, storage[1].begin() + 8 + sizes[1]),
            packets[1]);
  ASSERT_TRUE(tun.Read(bufs, sizes, 0, &n).ok()) << "the rest, in order";
  ASSERT_EQ(n, 1);
  EXPECT_EQ(std::vector<std::uint8_t>(storage[0].begin(), storage[0].begin() + sizes[0]),
            packets[2]);

  // Closing after a delay, with the queue now empty, makes WaitReadable end because of Close and
  // not because of a packet.
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    tun.Close();
  });
  EXPECT_FALSE(tun.WaitReadable()) << "Close ends the wait";
  closer.join();
  EXPECT_FALSE(tun.TryRead(bufs, sizes, 0, &n).ok());
}

// A device that only has the required operations, as a wrapper that does not
// forward the non-blocking ones looks to the engine.
class PlainTun final : public TunDevice {
 public:
  int BatchSize() override { return 1; }
  Status Close() override { return {}; }
  bool WaitEvent(TunEvent*) override { return false; }
  int File() override { return -1; }
  Status MTU(int* mtu) override {
    *mtu = 1420;
    return {};
  }
  Status Name(std::string* name) override {
    *name = "plain";
    return {};
  }
  // Read fails every time, so the successful TryRead in the test below can't have passed on its
  // status.
  Status Read(std::span<std::span<std::uint8_t>>, std::span<std::size_t>, std::size_t,
              int* count) override {
    *count = 0;
    return Status::Error("tun: closed");
  }
  Status Write(std::span<std::span<std::uint8_t>>, std::size_t, int* count) override {
    *count = 0;
    return {};
  }
};

TEST(IoTunDevice, WithoutNonBlockingReadsTheDefaultsFindNothing) {
  PlainTun tun;
  // CanTryRead is what a caller must ask first: without it, a TryRead that succeeds with zero
  // packets looks like an idle device, and a false WaitReadable looks like a closed one.
  EXPECT_FALSE(tun.CanTryRead());
  std::vector<std::uint8_t> storage(64);
  std::vector<std::span<std::uint8_t>> bufs = {storage};
  std::vector<std::size_t> sizes(1);
  int n = -1;
  EXPECT_TRUE(tun.TryRead(bufs, sizes, 0, &n).ok());
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(tun.WaitReadable());
}

TEST(IoIcmp, BuildParseRoundTripAndRejects) {
  IcmpEcho e;
  ASSERT_TRUE(ParseIpv4("10.77.0.2", &e.src));
  ASSERT_TRUE(ParseIpv4("203.0.113.9", &e.dst));
  // The two bytes of each number differ, so a mistake in byte order between building and parsing
  // would show.
  e.id = 0x1234;
  e.seq = 0xbeef;
  e.payload.assign(57, 0xab);  // odd length exercises the checksum tail
  auto p = BuildIcmpEcho(e);
  ASSERT_EQ(p.size(), 20u + 8 + 57);
  // 0x45 means IP version 4 with a header of 5 words, or 20 bytes, so the ICMP message starts at
  // index 20 with its type.
  EXPECT_EQ(p[0], 0x45);
  EXPECT_EQ(p[20], 8) << "echo request";
  IcmpEcho got;
  ASSERT_TRUE(ParseIcmpEcho(p, &got));
  EXPECT_EQ(got.src, e.src);
  EXPECT_EQ(got.dst, e.dst);
  EXPECT_FALSE(got.reply);
  EXPECT_EQ(got.id, e.id);
  EXPECT_EQ(got.seq, e.seq);
  EXPECT_EQ(got.payload, e.payload);

  e.reply = true;
  auto r = BuildIcmpEcho(e);
  ASSERT_TRUE(ParseIcmpEcho(r, &got));
  EXPECT_TRUE(got.reply);

  // The last byte belongs to the payload, which the IP header checksum does not cover, so only the
  // ICMP checksum can catch this flip.
  auto corrupt = p;
  corrupt.back() ^= 1;
  EXPECT_FALSE(ParseIcmpEcho(corrupt, &got)) << "ICMP checksum";
  // Starting again from the intact packet leaves one wrong byte. Index 8 is the time-to-live
  // field, which lies outside the ICMP message, so here only the header checksum can notice.
  corrupt = p;
  corrupt[8] ^= 1;
  EXPECT_FALSE(ParseIcmpEcho(corrupt, &got)) << "IP header checksum";
  // The two headers need 20 + 8 = 28 bytes, so 27 is one byte too few.
  EXPECT_FALSE(ParseIcmpEcho(std::span(p).first(27), &got)) << "truncated";
  Ipv4 a;
  // An address with three parts and an IPv6 address are both refused: the parser wants all four
  // numbers.
  EXPECT_FALSE(ParseIpv4("10.77.0", &a));
  EXPECT_FALSE(ParseIpv4("::1", &a));
}

}  // namespace
}  // namespace talvo::engine
