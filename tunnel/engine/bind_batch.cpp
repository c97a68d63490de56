#include "tunnel/engine/bind_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace talvo::engine {
namespace {

constexpr std::size_t kControlSize = 64;
// One GSO send: the kernel takes at most 64 segments and a UDP length that
// fits 16 bits.
constexpr std::size_t kMaxGsoSegments = 64;
constexpr std::size_t kMaxGsoBytes = 64000;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

void SetBuffer(int fd, int force_opt, int opt, int size) {
  if (setsockopt(fd, SOL_SOCKET, force_opt, &size, sizeof(size)) < 0)
    setsockopt(fd, SOL_SOCKET, opt, &size, sizeof(size));  // without CAP_NET_ADMIN: up to the limit
}

struct SendScratch {
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iov;
  std::vector<std::uint8_t> control;
  std::vector<std::size_t> first;  // first datagram of each message
};

}  // namespace

BatchBind::BatchBind()
    : recv_data_(kRecvMessages * kRecvBufSize),
      recv_msgs_(kRecvMessages),
      recv_iov_(kRecvMessages),
      recv_addr_(kRecvMessages),
      recv_control_(kRecvMessages * kControlSize) {}

void BatchBind::Configure(int fd, int) {
  // Called while the sockets change and no Receive runs: datagrams left from
  // the old sockets are dropped.
  recv_count_ = recv_msg_ = 0;
  recv_off_ = 0;
  SetBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, kSocketBuffer);
  SetBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, kSocketBuffer);
  int one = 1;
  if (setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof(one)) < 0) gro_ = false;
  // Arrival stamps tell how long datagrams waited in the socket, which the
  // engine's receive side judges its delay by.
  if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one)) < 0) stamps_ = false;
}

void BatchBind::Drain(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                      std::span<Endpoint> from, int* n) {
  while (recv_msg_ < recv_count_ && static_cast<std::size_t>(*n) < bufs.size()) {
    mmsghdr& m = recv_msgs_[recv_msg_];
    std::size_t len = m.msg_len;
    std::size_t seg = len;
    std::int64_t arrived = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr); c; c = CMSG_NXTHDR(&m.msg_hdr, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int v;
        std::memcpy(&v, CMSG_DATA(c), sizeof(v));
        if (v > 0) seg = static_cast<std::size_t>(v);
      } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
        arrived = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
      }
    }
    if (m.msg_hdr.msg_flags & MSG_TRUNC) seg = len = 0;  // cut off: unusable
    const std::uint8_t* data =
        recv_data_.data() + static_cast<std::size_t>(recv_msg_) * kRecvBufSize;
    while (recv_off_ < len && static_cast<std::size_t>(*n) < bufs.size()) {
      const std::size_t size = std::min(seg, len - recv_off_);
      if (bufs[*n].size() >= size) {
        std::memcpy(bufs[*n].data(), data + recv_off_, size);
        sizes[*n] = size;
        Endpoint& ep = from[*n];
        ep.len = m.msg_hdr.msg_namelen;
        std::memcpy(&ep.addr, &recv_addr_[recv_msg_], sizeof(ep.addr));
        arrivals_[static_cast<std::size_t>(*n)] = arrived;
        ++*n;
      }
      recv_off_ += size;
    }
    if (recv_off_ >= len) {
      ++recv_msg_;
      recv_off_ = 0;
    }
  }
}

Status BatchBind::ReceiveWaiting(std::span<std::span<std::uint8_t>> bufs,
                                 std::span<std::size_t> sizes, std::span<Endpoint> from,
                                 int* count) {
  int n = 0;
  arrivals_.resize(std::max(arrivals_.size(), bufs.size()));
  Drain(bufs, sizes, from, &n);
  // One recvmmsg per socket at most, starting with the one not served last.
  for (int k = 0; k < 2 && n == 0; ++k) {
    const int i = (next_socket_ + k) % 2;
    if (fds_[i] < 0) continue;
    for (int j = 0; j < kRecvMessages; ++j) {
      recv_iov_[j] = {recv_data_.data() + static_cast<std::size_t>(j) * kRecvBufSize, kRecvBufSize};
      msghdr& h = recv_msgs_[j].msg_hdr;
      h = {};
      h.msg_name = &recv_addr_[j];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &recv_iov_[j];
      h.msg_iovlen = 1;
      h.msg_control = recv_control_.data() + static_cast<std::size_t>(j) * kControlSize;
      h.msg_controllen = kControlSize;
      recv_msgs_[j].msg_len = 0;
    }
    int r = recvmmsg(fds_[i], recv_msgs_.data(), kRecvMessages, MSG_DONTWAIT, nullptr);
    if (r < 0) {
      // ECONNREFUSED: a port-unreachable answer to an earlier send.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) continue;
      *count = n;
      return Status::Error(Errno("bind: receive"));
    }
    recv_count_ = r;
    recv_msg_ = 0;
    recv_off_ = 0;
    // Next time, the socket that had datagrams comes first: a peer uses one
    // address family, and asking the other one first costs a system call.
    // A full batch, or a run of them from one socket, hands the turn to the
    // other, so that neither starves.
    if (r == kRecvMessages || ++served_in_row_ >= kMaxServedInRow) {
      next_socket_ = (i + 1) % 2;
      served_in_row_ = 0;
    } else {
      next_socket_ = i;
    }
    Drain(bufs, sizes, from, &n);
  }
  *count = n;
  return {};
}

Status BatchBind::Receive(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                          std::span<Endpoint> from, int* count) {
  *count = 0;
  std::shared_lock io(io_mu_);
  if (bufs.empty()) return Status::Error("bind: no buffers");
  for (;;) {
    {
      std::lock_guard lock(recv_mu_);
      Status s = ReceiveWaiting(bufs, sizes, from, count);
      if (!s || *count > 0) return s;
    }
    // Wait without the receive side, so that TryReceive on another thread
    // is never held up by a sleeping receiver.
    bool ready[2];
    if (!PollSockets(ready)) return Status::Error("bind: closed");
  }
}

Status BatchBind::TryReceive(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                             std::span<Endpoint> from, int* count) {
  *count = 0;
  std::shared_lock io(io_mu_);
  if (!open_.load()) return Status::Error("bind: closed");
  if (bufs.empty()) return Status::Error("bind: no buffers");
  std::lock_guard lock(recv_mu_);
  return ReceiveWaiting(bufs, sizes, from, count);
}

bool BatchBind::WaitReadable() {
  std::shared_lock io(io_mu_);
  {
    std::lock_guard lock(recv_mu_);
    if (recv_msg_ < recv_count_) return open_.load();  // datagrams left from the last recvmmsg
  }
  bool ready[2];
  return PollSockets(ready);
}

bool BatchBind::Arrivals(std::span<std::int64_t> out) {
  std::lock_guard lock(recv_mu_);
  if (!stamps_) return false;
  const std::size_t n = std::min(out.size(), arrivals_.size());
  std::copy_n(arrivals_.begin(), n, out.begin());
  return true;
}

Status BatchBind::Send(std::span<const std::span<const std::uint8_t>> bufs, const Endpoint& to) {
  std::shared_lock io(io_mu_);
  if (!open_.load()) return Status::Error("bind: closed");
  const int fd = SocketFor(to);
  if (fd < 0) return Status::Error("bind: no socket for the endpoint's address family");
  thread_local SendScratch s;
  std::size_t done = 0;  // datagrams sent
  while (done < bufs.size()) {
    const bool gso = gso_.load();
    // Plan messages: with GSO, a run of equal sizes (the last may be shorter)
    // becomes one message; without, one message per datagram.
    s.msgs.clear();
    s.iov.resize(bufs.size() - done);
    s.control.assign((bufs.size() - done) * kControlSize, 0);
    s.first.clear();
    std::size_t i = done;
    while (i < bufs.size()) {
      const std::size_t start = i;
      const std::size_t seg = bufs[i].size();
      std::size_t total = 0;
      while (i < bufs.size() && (i == start || gso)) {
        const std::size_t sz = bufs[i].size();
        if (i > start && (sz > seg || i - start >= kMaxGsoSegments || total + sz > kMaxGsoBytes))
          break;
        s.iov[i - done] = {const_cast<std::uint8_t*>(bufs[i].data()), sz};
        total += sz;
        ++i;
        if (sz < seg) break;  // a shorter datagram ends the run
      }
      mmsghdr m{};
      m.msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to.addr);
      m.msg_hdr.msg_namelen = to.len;
      m.msg_hdr.msg_iov = &s.iov[start - done];
      m.msg_hdr.msg_iovlen = i - start;
      if (i - start > 1) {
        std::uint8_t* ctl = s.control.data() + (start - done) * kControlSize;
        m.msg_hdr.msg_control = ctl;
        m.msg_hdr.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto v = static_cast<std::uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &v, sizeof(v));
      }
      s.msgs.push_back(m);
      s.first.push_back(start);
    }
    // Send the plan; a GSO refusal re-plans the rest without GSO.
    std::size_t sent = 0;
    bool replan = false;
    while (sent < s.msgs.size()) {
      int r = sendmmsg(fd, s.msgs.data() + sent, static_cast<unsigned>(s.msgs.size() - sent), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EIO && gso && s.msgs[sent].msg_hdr.msg_iovlen > 1) {
          gso_ = false;
          replan = true;
          break;
        }
        return Status::Error(Errno("bind: send to " + to.ToString()));
      }
      sent += static_cast<std::size_t>(r);
    }
    if (!replan) return {};
    done = s.first[sent];
  }
  return {};
}

}  // namespace talvo::engine
