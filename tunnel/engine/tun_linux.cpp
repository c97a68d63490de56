/*
 * Runs a kernel TUN interface over non-blocking descriptors: sets it up, moves packet batches and
 * reports link changes. Reads hand out leftover segments first, then kernel frames, and sleep in
 * poll only when nothing waits. Writes join TCP segments into larger frames if the kernel took the
 * virtio-net header. A watcher thread turns netlink messages into the events WaitEvent returns.
 * Packet calls hold io_mu_ shared; Close sets closed_, signals the eventfd and then takes io_mu_
 * exclusively, so the descriptors are closed after those calls have left.
 */
#include "tunnel/engine/tun_linux.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvo::engine {
namespace {

using offload::virtio_net_hdr;
using offload::VIRTIO_NET_HDR_GSO_NONE;

// With vnet_hdr_ set, each frame starts with this header in both directions. Open tells the kernel
// the same size.
constexpr std::size_t kHdr = sizeof(virtio_net_hdr);
// Largest frame the kernel hands over: a 64 KB super-packet and its header.
constexpr std::size_t kFrameSize = 65535 + kHdr + 64;

// Reads errno when called, so nothing that may change errno can come between the failed call and
// this one.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Clears the whole structure, because its fields share one union and a value from an earlier ioctl
// would otherwise be left in it. At most 15 bytes are copied, which keeps the ending zero.
void SetName(ifreq* ifr, const std::string& name) {
  std::memset(ifr, 0, sizeof(*ifr));
  std::memcpy(ifr->ifr_name, name.data(), std::min(name.size(), std::size_t{IFNAMSIZ - 1}));
}

int InterfaceIoctl(int ctl, unsigned long request, ifreq* ifr) { return ioctl(ctl, request, ifr); }

// Sets the device's largest GSO packet through rtnetlink (no ioctl has it).
// A kernel that refuses keeps its default; the device works either way.
void SetGsoMaxSize(int ifindex, std::uint32_t size) {
  int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (nl < 0) return;
  // Header, link info and one attribute lie back to back, as netlink expects them in a single
  // message.
  struct {
    nlmsghdr h;
    ifinfomsg info;
    alignas(4) std::uint8_t attrs[16];
  } req{};
  req.h.nlmsg_type = RTM_NEWLINK;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  req.h.nlmsg_seq = 1;
  req.info.ifi_family = AF_UNSPEC;
  req.info.ifi_index = ifindex;
  auto* attr = reinterpret_cast<rtattr*>(req.attrs);
  attr->rta_type = IFLA_GSO_MAX_SIZE;
  attr->rta_len = RTA_LENGTH(sizeof(size));
  std::memcpy(RTA_DATA(attr), &size, sizeof(size));
  // The attribute is 4 bytes of header and 4 of value, so rta_len is 8; with 16 bytes each for the
  // message header and the link info the message is 40 bytes long.
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg)) + RTA_ALIGN(attr->rta_len);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(nl, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) >
      0) {
    // Waits at most a second for the answer, so that a missing one cannot hang Open.
    timeval tv{1, 0};
    setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char ack[512];
    (void)!recv(nl, ack, sizeof(ack), 0);  // the answer; an error leaves the default
  }
  close(nl);
}

}  // namespace

// Tests the start of the message, so errors meant for this case must begin with kTunDriverMissing,
// as the two in Open do.
bool IsTunDriverMissing(const Status& status) {
  return !status.ok() && status.message().starts_with(kTunDriverMissing);
}

Status LinuxTun::Create(const std::string& name, int mtu, std::unique_ptr<LinuxTun>* out,
                        bool offloads) {
  // IFNAMSIZ is 16 and counts the ending zero. A longer name is refused here because SetName would
  // cut it silently.
  if (name.empty() || name.size() >= IFNAMSIZ)
    return Status::Error("tun: interface name must have 1 to 15 characters");
  std::unique_ptr<LinuxTun> tun(new LinuxTun());
  // If this fails, the unfinished object is destroyed on return, which closes whatever Open had
  // opened, and *out stays untouched.
  Status s = tun->Open(name, mtu, offloads);
  if (!s) return s;
  *out = std::move(tun);
  return {};
}

Status LinuxTun::Open(const std::string& name, int mtu, bool offloads) {
  // First with the virtio-net header and TCP offloads; a kernel that refuses
  // either gets a plain device.
  for (int attempt = offloads ? 0 : 1; attempt < 2 && fd_ < 0; ++attempt) {
    const bool want_vnet = attempt == 0;
    // Non-blocking, because ReadWaiting reads until EAGAIN. Sleeping is left to poll, which can
    // watch the eventfd at the same time; a thread blocked in read could not be woken by Close.
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENODEV || errno == ENXIO)
        return Status::Error(std::string(kTunDriverMissing) + ": " + Errno("open /dev/net/tun"));
      return Status::Error(Errno("tun: open /dev/net/tun"));
    }
    ifreq ifr;
    SetName(&ifr, name);
    // Only a device of our own making: an interface of that name that exists
    // already (a persistent one, or another program's) is not attached to,
    // so nothing of it is changed and nothing of ours goes into it.
    ifr.ifr_flags =
        static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL | (want_vnet ? IFF_VNET_HDR : 0));
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
      // Saved because close may overwrite errno, and put back below for the error text.
      int err = errno;
      close(fd);
      if (err == EBUSY)
        return Status::Error("tun: create " + name + ": an interface of that name exists already");
      // EINVAL on the first attempt is taken as a kernel without the virtio-net header; the second
      // attempt asks without it.
      if (want_vnet && err == EINVAL) continue;
      errno = err;
      if (err == EBADFD || err == ENODEV)
        return Status::Error(std::string(kTunDriverMissing) + ": " + Errno("create interface"));
      return Status::Error(Errno(("tun: create " + name).c_str()));
    }
    if (want_vnet) {
      int hdr_size = static_cast<int>(kHdr);
      const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
      // From here on the kernel may hand over TCP packets larger than the MTU and checksums left
      // unfinished. ReadWaiting has to deal with both, which is why vnet_hdr_ is set only when
      // both calls succeed.
      if (ioctl(fd, TUNSETVNETHDRSZ, &hdr_size) < 0 || ioctl(fd, TUNSETOFFLOAD, offloads) < 0) {
        close(fd);  // the interface goes with its only descriptor
        continue;
      }
      vnet_hdr_ = true;
    }
    fd_ = fd;
    // The kernel writes the name it gave back into the request; for a pattern such as tun%d that
    // is the numbered name, and the calls below need it.
    name_ = ifr.ifr_name;
  }
  if (fd_ < 0) return Status::Error("tun: create " + name + ": refused by the kernel");

  // Interface calls go through a socket of the device's own network
  // namespace, whichever thread makes them later.
  ctl_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ctl_fd_ < 0) return Status::Error(Errno("tun: control socket"));
  ifreq ifr;
  SetName(&ifr, name_);
  if (InterfaceIoctl(ctl_fd_, SIOCGIFINDEX, &ifr) < 0)
    return Status::Error(Errno("tun: interface index"));
  ifindex_ = ifr.ifr_ifindex;
  if (mtu > 0) {
    SetName(&ifr, name_);
    ifr.ifr_mtu = mtu;
    if (InterfaceIoctl(ctl_fd_, SIOCSIFMTU, &ifr) < 0) return Status::Error(Errno("tun: set MTU"));
  }
  SetName(&ifr, name_);
  ifr.ifr_qlen = kTxQueueLen;
  InterfaceIoctl(ctl_fd_, SIOCSIFTXQLEN, &ifr);  // a longer queue still works
  if (vnet_hdr_) SetGsoMaxSize(ifindex_, kGsoMaxSize);
  frame_.resize(kFrameSize);

  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return Status::Error(Errno("tun: eventfd"));
  // Non-blocking, so that WatchLinks can drain it until EAGAIN.
  nl_fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (nl_fd_ < 0) return Status::Error(Errno("tun: netlink socket"));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK;
  // Subscribed before the state is read below, so a change in between waits in the socket as a
  // message instead of being lost.
  if (bind(nl_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0)
    return Status::Error(Errno("tun: netlink bind"));

  // The first event tells the current state; the watcher reports changes.
  SetName(&ifr, name_);
  if (InterfaceIoctl(ctl_fd_, SIOCGIFFLAGS, &ifr) == 0) last_up_ = (ifr.ifr_flags & IFF_UP) != 0;
  int current = 0;
  // If this fails, current stays 0 and the first link message that carries an MTU causes a
  // kMtuUpdate.
  MTU(&current);
  last_mtu_ = current;
  if (last_up_) PushEvent(TunEvent::kUp);
  // Started last: the watcher uses the descriptors, ifindex_, last_up_ and last_mtu_ without a
  // lock, so they must be in place before it runs. After this point only the watcher touches the
  // last two.
  watcher_ = std::thread([this] { WatchLinks(); });
  return {};
}

// Close joins the watcher, since destroying a running thread object would end the process. It also
// sets the descriptors to -1, so the checks below do not close them twice.
LinuxTun::~LinuxTun() {
  Close();
  // Open may have failed half-way, before the watcher started.
  if (fd_ >= 0) close(fd_);
  if (nl_fd_ >= 0) close(nl_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  if (ctl_fd_ >= 0) close(ctl_fd_);
}

Status LinuxTun::Close() {
  // The exchange lets one caller through; later calls return at once.
  if (closed_.exchange(true)) return {};
  if (wake_fd_ >= 0) {
    // Nobody reads the eventfd, so it stays readable and wakes the watcher as well as all sleeping
    // readers with this one write.
    std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
  }
  { std::lock_guard lock(event_mu_); }
  // The lock taken and released just before matters: a WaitEvent that saw closed_ still false is
  // asleep by now and gets this notice, instead of missing it between its check and its wait.
  event_cv_.notify_all();
  // The watcher uses the descriptors without holding io_mu_, so it must have ended before they are
  // closed.
  if (watcher_.joinable()) watcher_.join();
  std::unique_lock io(io_mu_);  // waits for Read and Write to leave
  if (fd_ >= 0) close(fd_);     // removes the interface
  if (nl_fd_ >= 0) close(nl_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  if (ctl_fd_ >= 0) close(ctl_fd_);
  fd_ = nl_fd_ = wake_fd_ = ctl_fd_ = -1;
  return {};
}

void LinuxTun::PushEvent(TunEvent e) {
  {
    std::lock_guard lock(event_mu_);
    events_.push_back(e);
  }
  event_cv_.notify_all();
}

bool LinuxTun::WaitEvent(TunEvent* event) {
  std::unique_lock lock(event_mu_);
  event_cv_.wait(lock, [this] { return !events_.empty() || closed_.load(); });
  // Closing wins over the queue: events still in it are not delivered.
  if (closed_.load()) return false;
  *event = events_.front();
  events_.pop_front();
  return true;
}

void LinuxTun::WatchLinks() {
  std::vector<std::uint8_t> buf(32768);
  while (!closed_.load()) {
    pollfd fds[2] = {{nl_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Only Close signals the eventfd, so the thread ends here.
    if (fds[1].revents) return;
    for (;;) {
      ssize_t n = recv(nl_fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == ENOBUFS) {  // lost messages: ask the interface directly
          ifreq ifr;
          if (CurrentName(&ifr) && InterfaceIoctl(ctl_fd_, SIOCGIFFLAGS, &ifr) == 0) {
            bool up = (ifr.ifr_flags & IFF_UP) != 0;
            if (up != last_up_) PushEvent(up ? TunEvent::kUp : TunEvent::kDown);
            last_up_ = up;
          }
          // Messages that survived the overflow are still queued, so the drain goes on.
          continue;
        }
        break;  // EAGAIN: drained
      }
      int len = static_cast<int>(n);
      // The kernel's NLMSG_OK compares the signed length with an unsigned
      // field; clang warns where g++ does not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
           h = NLMSG_NEXT(h, len)) {
#pragma GCC diagnostic pop
        if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) continue;
        auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
        // The subscription covers the links of the whole network namespace, so others are skipped.
        if (info->ifi_index != ifindex_) continue;
        // A removed interface counts as down, whatever its flags say.
        bool up = h->nlmsg_type == RTM_NEWLINK && (info->ifi_flags & IFF_UP) != 0;
        // Starts from the last known value, so a message without an MTU attribute does not look
        // like a change.
        int mtu = last_mtu_;
        int alen = static_cast<int>(IFLA_PAYLOAD(h));
        for (auto* a = IFLA_RTA(info); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
          if (a->rta_type == IFLA_MTU && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
            std::uint32_t v;
            std::memcpy(&v, RTA_DATA(a), sizeof(v));
            mtu = static_cast<int>(v);
          }
        }
        // Link messages come for many reasons, so only differences become events. If the MTU of an
        // interface that is up goes from 1420 to 1280, one kMtuUpdate is pushed and no kUp.
        if (up != last_up_) PushEvent(up ? TunEvent::kUp : TunEvent::kDown);
        if (mtu != last_mtu_) PushEvent(TunEvent::kMtuUpdate);
        last_up_ = up;
        last_mtu_ = mtu;
      }
    }
  }
}

Status LinuxTun::MTU(int* mtu) {
  std::shared_lock io(io_mu_);
  if (ctl_fd_ < 0) return Status::Error("tun: closed");
  ifreq ifr;
  if (!CurrentName(&ifr) || InterfaceIoctl(ctl_fd_, SIOCGIFMTU, &ifr) < 0)
    return Status::Error(Errno("tun: get MTU"));
  *mtu = ifr.ifr_mtu;
  return {};
}

Status LinuxTun::Name(std::string* name) {
  std::shared_lock io(io_mu_);
  if (closed_.load()) return Status::Error("tun: closed");
  ifreq ifr{};
  // Asks the descriptor itself, so a rename shows. The shared lock keeps fd_ open until the call
  // is done.
  if (ioctl(fd_, TUNGETIFF, &ifr) < 0) return Status::Error(Errno("tun: get name"));
  *name = ifr.ifr_name;
  return {};
}

bool LinuxTun::CurrentName(ifreq* ifr) {
  // By index: the interface may have been renamed since it was made.
  std::memset(ifr, 0, sizeof(*ifr));
  ifr->ifr_ifindex = ifindex_;
  return InterfaceIoctl(ctl_fd_, SIOCGIFNAME, ifr) == 0;
}

Status LinuxTun::ReadFrame(bool* got) {
  *got = false;
  for (;;) {
    ssize_t n = read(fd_, frame_.data(), frame_.size());
    if (n >= 0) {
      frame_len_ = static_cast<std::size_t>(n);
      *got = true;
      return {};
    }
    if (errno == EINTR) continue;
    // Nothing waiting is no error: the status is ok and *got stays false.
    if (errno == EAGAIN) return {};
    return Status::Error(Errno("tun: read"));
  }
}

// Fills buffers from index *n on and remembers where it stopped. With 128 buffers, 100 of them
// filled, and a super-packet of 45 segments, 28 go out now, next_segment_ becomes 28 and the other
// 17 wait for the next call.
void LinuxTun::DrainPending(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                            std::size_t offset, int* n) {
  while (next_segment_ < pending_count_ && static_cast<std::size_t>(*n) < bufs.size()) {
    const std::size_t size = segmenter_.SegmentSize(next_segment_);
    if (bufs[*n].size() >= offset + size) {
      segmenter_.Write(next_segment_, bufs[*n].data() + offset);
      sizes[*n] = size;
      ++*n;
    }  // a buffer too small for a segment loses that segment
    ++next_segment_;
  }
}

Status LinuxTun::ReadWaiting(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                             std::size_t offset, int* count) {
  int n = 0;
  // Leftover segments must go first: they are older than what the kernel holds, and ReadFrame
  // overwrites frame_, which they are cut from. Afterwards either the buffers are full and the
  // loop does not run, or no segment is left.
  if (vnet_hdr_) DrainPending(bufs, sizes, offset, &n);
  while (static_cast<std::size_t>(n) < bufs.size()) {
    if (vnet_hdr_) {
      bool got = false;
      Status s = ReadFrame(&got);
      if (!s) return s;
      if (!got) break;
      if (frame_len_ < kHdr) continue;
      virtio_net_hdr hdr;
      std::memcpy(&hdr, frame_.data(), kHdr);
      std::span<std::uint8_t> pkt(frame_.data() + kHdr, frame_len_ - kHdr);
      if (hdr.gso_type == VIRTIO_NET_HDR_GSO_NONE) {
        // With checksum offload the kernel may leave the transport checksum unfinished, so it is
        // completed before the packet goes on. A packet that fails this, or does not fit its
        // buffer, is dropped and n stays, so the next one takes its place.
        if (!offload::CompletePartialChecksum(hdr, pkt)) continue;
        if (bufs[n].size() < offset + pkt.size()) continue;
        std::memcpy(bufs[n].data() + offset, pkt.data(), pkt.size());
        sizes[n++] = pkt.size();
      } else {
        // The counters are set only after Init succeeds. When it fails they still say that nothing
        // is pending, so no segment of the bad frame is handed out.
        if (!segmenter_.Init(hdr, pkt)) continue;  // dropped, as a NIC would
        next_segment_ = 0;
        pending_count_ = segmenter_.count();
        stats_.super_packets.fetch_add(1, std::memory_order_relaxed);
        DrainPending(bufs, sizes, offset, &n);
      }
    } else {
      // Without the header a packet is read straight into the caller's buffer, with no copy
      // through frame_.
      std::span<std::uint8_t> b = bufs[n];
      if (b.size() <= offset) return Status::Error("tun: buffer smaller than the offset");
      ssize_t r = read(fd_, b.data() + offset, b.size() - offset);
      if (r >= 0) {
        sizes[n++] = static_cast<std::size_t>(r);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Status::Error(Errno("tun: read"));
      break;
    }
  }
  *count = n;
  return {};
}

bool LinuxTun::PollReadable() {
  for (;;) {
    if (closed_.load()) return false;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The eventfd is checked before the device, so closing wins over waiting packets.
    if (closed_.load() || fds[1].revents) return false;
    // Error flags count as readable too; the read that follows then reports the error.
    if (fds[0].revents) return true;
  }
}

Status LinuxTun::Read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                      std::size_t offset, int* count) {
  *count = 0;
  // Held even while asleep in poll. Close can still get the lock, because it signals the eventfd
  // before it asks for it.
  std::shared_lock io(io_mu_);
  for (;;) {
    if (closed_.load()) return Status::Error("tun: closed");
    {
      std::lock_guard reader(read_mu_);
      Status s = ReadWaiting(bufs, sizes, offset, count);
      // An empty bufs returns at once, since no packet could ever end the loop. Otherwise a count
      // of 0 leads to a wait and another try: a thread in TryRead may have taken the packet that
      // ended the wait.
      if (!s || *count > 0 || bufs.empty()) return s;
    }
    // Nothing waiting: wait without holding the read side, so that TryRead
    // on another thread is never held up by a sleeping reader.
    if (!PollReadable()) return Status::Error("tun: closed");
  }
}

Status LinuxTun::TryRead(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                         std::size_t offset, int* count) {
  *count = 0;
  std::shared_lock io(io_mu_);
  if (closed_.load()) return Status::Error("tun: closed");
  std::lock_guard reader(read_mu_);
  return ReadWaiting(bufs, sizes, offset, count);
}

bool LinuxTun::WaitReadable() {
  std::shared_lock io(io_mu_);
  if (closed_.load()) return false;
  {
    std::lock_guard reader(read_mu_);
    // These lie in frame_ and not in the kernel, so poll would not report them and the caller
    // could sleep with packets at hand.
    if (next_segment_ < pending_count_) return true;  // segments of the last super-packet
  }
  return PollReadable();
}

Status LinuxTun::Write(std::span<std::span<std::uint8_t>> bufs, std::size_t offset, int* count) {
  *count = 0;
  std::shared_lock io(io_mu_);
  if (closed_.load()) return Status::Error("tun: closed");
  if (!vnet_hdr_) {
    Status first;
    for (auto& b : bufs) {
      if (b.size() <= offset) continue;
      // A failed packet does not stop the batch. The first error is returned at the end, while
      // *count tells how many packets were taken.
      if (write(fd_, b.data() + offset, b.size() - offset) < 0 && first.ok())
        first = Status::Error(Errno("tun: write"));
      else
        ++*count;
    }
    return first;
  }
  return WriteGroups(bufs, offset, count);
}

Status LinuxTun::WriteGroups(std::span<std::span<std::uint8_t>> bufs, std::size_t offset,
                             int* count) {
  // Kept per thread, so that concurrent writers need no lock and the memory is reused from batch
  // to batch.
  thread_local offload::CoalescePlan plan;
  thread_local std::vector<iovec> iov;
  plan.Build(bufs, offset);
  Status first;
  for (const offload::WriteGroup& g : plan.groups()) {
    // All zero means no segmentation and no checksum work, which is right for a packet sent alone;
    // PrepareHead fills it in for a group.
    virtio_net_hdr hdr{};
    iov.clear();
    iov.push_back({&hdr, kHdr});
    const std::uint16_t head = plan.member(g.first);
    if (bufs[head].size() <= offset) continue;
    if (g.count > 1) {
      plan.PrepareHead(g, bufs, offset, &hdr);
      const std::size_t hl = plan.HeaderLen(g);
      iov.push_back({bufs[head].data() + offset, bufs[head].size() - offset});
      // The followers add only their payload, as the kernel builds their headers from the head's.
      // Three packets of 1420 bytes with 52 bytes of headers go out as 1420 + 1368 + 1368 = 4156
      // bytes behind the virtio-net header.
      for (std::size_t j = 1; j < g.count; ++j) {
        auto& b = bufs[plan.member(g.first + j)];
        iov.push_back({b.data() + offset + hl, b.size() - offset - hl});
      }
    } else {
      iov.push_back({bufs[head].data() + offset, bufs[head].size() - offset});
    }
    ssize_t r;
    do {
      // Each writev is one frame to the device, so all pieces of a group must go in a single call.
      r = writev(fd_, iov.data(), static_cast<int>(iov.size()));
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      if (first.ok()) first = Status::Error(Errno("tun: write"));
    } else {
      *count += g.count;
      if (g.count > 1) {
        stats_.gso_writes.fetch_add(1, std::memory_order_relaxed);
        stats_.coalesced.fetch_add(g.count, std::memory_order_relaxed);
      }
    }
  }
  return first;
}

}  // namespace talvo::engine
