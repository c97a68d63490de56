/*
 * Installs two kinds of nftables table: one that refuses DNS outside an allowed list, and one that
 * redirects IPv4 DNS to a single server. A spec is checked, then a builder turns it into netlink
 * messages in a Batch, and commit() sends them as one transaction and reads the answers.
 * RuleBuilder composes a rule in memory, while Writer puts tables, chains, sets and rules into the
 * batch in the order of the calls, which is also the order of matching. On success the socket
 * moves into the returned object, whose lifetime is then the table's.
 */
#include "platform/nftables.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <libnftnl/udata.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "platform/nftables_linux.h"

namespace talvo::platform {
namespace {

// nft's own type numbers for set keys: only listings read them.
constexpr std::uint32_t kTypeIpv4Addr = 7;
constexpr std::uint32_t kTypeIpv6Addr = 8;
constexpr std::uint32_t kTypeInetProto = 12;

constexpr std::uint16_t kDnsPort = 53;

// unique_ptr does not call its deleter for null, so a socket that failed to open needs no special
// case.
struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

class SocketTable final : public OwnedTable {
 public:
  explicit SocketTable(Socket s) : sock_(std::move(s)) {}

 private:
  // Closing the socket is what removes the table.
  Socket sock_;
};

// Makes a deleter of libnftnl's free function for T. Freeing a rule also frees the expressions
// added to it, and freeing a set its elements, so those have no owner of their own in this code.
template <class T, void (*Free)(const T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Table = std::unique_ptr<nftnl_table, Freer<nftnl_table, nftnl_table_free>>;
using Chain = std::unique_ptr<nftnl_chain, Freer<nftnl_chain, nftnl_chain_free>>;
using Rule = std::unique_ptr<nftnl_rule, Freer<nftnl_rule, nftnl_rule_free>>;
using Set = std::unique_ptr<nftnl_set, Freer<nftnl_set, nftnl_set_free>>;
using Udata = std::unique_ptr<nftnl_udata_buf, Freer<nftnl_udata_buf, nftnl_udata_buf_free>>;

// One transaction: the messages between a batch begin and end, which the
// kernel applies together or not at all. Each message asks for an
// acknowledgement, so that a refusal can be told by what it refused.
class Batch {
 public:
  // The buffer has room beyond the limit for the message that crosses it,
  // which done() then reports.
  Batch() : buf_(2 * kSize), batch_(mnl_nlmsg_batch_start(buf_.data(), kSize)) {
    // The begin message takes sequence number 1 and gets no entry in what_; the first real message
    // has number 2. An error for number 1, such as a refusal for want of privilege, is then
    // reported as "the transaction".
    nftnl_batch_begin(static_cast<char*>(mnl_nlmsg_batch_current(batch_)), seq_++);
    mnl_nlmsg_batch_next(batch_);
  }
  ~Batch() { mnl_nlmsg_batch_stop(batch_); }
  // A copy would hold a batch_ that still points into the other object's buffer, and both would
  // free it.
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Room for the next message, with its header built; note() says what it is.
  nlmsghdr* next(std::uint16_t type, std::uint16_t flags, std::string what) {
    // Filed under the number that the header gets below, before seq_ moves on; commit() finds the
    // text again by the number in the answer.
    what_[seq_] = std::move(what);
    return nftnl_nlmsg_build_hdr(static_cast<char*>(mnl_nlmsg_batch_current(batch_)), type,
                                 NFPROTO_INET, flags | NLM_F_ACK, seq_++);
  }
  // Ends the message just built; false when the buffer is full.
  bool done() { return mnl_nlmsg_batch_next(batch_); }
  // Counts what next() has started, without the begin and end messages.
  int messages() const { return static_cast<int>(what_.size()); }

  // Sends the batch and reads every answer. Netlink handles a batch inside
  // the send, so the answers are queued when it returns.
  Error commit(mnl_socket* sock) {
    // The end message is what makes the kernel commit; a batch without it is discarded. Like the
    // begin message it has no entry in what_.
    nftnl_batch_end(static_cast<char*>(mnl_nlmsg_batch_current(batch_)), seq_++);
    mnl_nlmsg_batch_next(batch_);
    if (mnl_socket_sendto(sock, mnl_nlmsg_batch_head(batch_), mnl_nlmsg_batch_size(batch_)) < 0)
      return Error::fromErrno(errno, "nftables: send the transaction");
    // A copy from which answered messages are struck out; what is left after the loop got no
    // answer.
    std::map<std::uint32_t, std::string> waiting = what_;
    Error first;
    std::vector<char> in(MNL_SOCKET_BUFFER_SIZE * 4);
    const int fd = mnl_socket_get_fd(sock);
    for (;;) {
      // Must not block: an empty queue is the sign that all answers are read, and a blocking recv
      // would wait there for more.
      ssize_t n = recv(fd, in.data(), in.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0) return Error::fromErrno(errno, "nftables: read the answers");
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(in.data()); mnl_nlmsg_ok(h, left);
           h = mnl_nlmsg_next(h, &left)) {
        // A plain acknowledgement is an NLMSG_ERROR too, with error 0, so both outcomes go on from
        // here.
        if (h->nlmsg_type != NLMSG_ERROR) continue;
        const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(h));
        auto it = waiting.find(h->nlmsg_seq);
        const std::string what = it != waiting.end() ? it->second : "the transaction";
        if (it != waiting.end()) waiting.erase(it);
        // The kernel gives a negative errno, -17 for EEXIST, so the sign is turned. The first
        // refusal is kept, and reading goes on until the queue is empty.
        if (err->error != 0 && !first) first = Error::fromErrno(-err->error, "nftables: " + what);
      }
    }
    if (first) return first;
    // Silence counts as failure. The map is ordered by sequence number, so the earliest unanswered
    // message is named.
    if (!waiting.empty())
      return Error::make(Errc::System, "nftables: no answer to " + waiting.begin()->second);
    return {};
  }

 private:
  static constexpr std::size_t kSize = 1 << 16;
  // Declared ahead of batch_, which the constructor starts on this memory: members are initialised
  // in the order of their declaration.
  std::vector<char> buf_;
  mnl_nlmsg_batch* batch_;
  std::uint32_t seq_ = 1;
  std::map<std::uint32_t, std::string> what_;
};

// Composes one rule; nothing reaches a batch until the rule is serialised. The kernel runs the
// expressions in the order of the calls, and a test that fails ends the rule for that packet.
// meta(), payload() and load() all write NFT_REG_1 over what was there, so a test has to follow
// directly on the call that loads its value: in meta(NFT_META_L4PROTO).equals(&udp, 1), a
// payload() in between would make equals() look at packet bytes instead of the protocol.
class RuleBuilder {
 public:
  RuleBuilder(const std::string& table, const char* chain) : r_(nftnl_rule_alloc()) {
    nftnl_rule_set_str(r_.get(), NFTNL_RULE_TABLE, table.c_str());
    nftnl_rule_set_str(r_.get(), NFTNL_RULE_CHAIN, chain);
    nftnl_rule_set_u32(r_.get(), NFTNL_RULE_FAMILY, NFPROTO_INET);
  }

  // Loads the packet property that key names, for the test that follows. The rule takes ownership
  // of e, here and in the methods below.
  RuleBuilder& meta(std::uint32_t key) {
    nftnl_expr* e = nftnl_expr_alloc("meta");
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, NFT_REG_1);
    nftnl_rule_add_expr(r_.get(), e);
    return *this;
  }
  // Loads len bytes, counted from offset in the header that base names. The register holds 16
  // bytes, enough for an IPv6 address. The bytes stay in network order, which is why callers pass
  // ports through htons().
  RuleBuilder& payload(std::uint32_t base, std::uint32_t offset, std::uint32_t len) {
    nftnl_expr* e = nftnl_expr_alloc("payload");
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, base);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, len);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
    nftnl_rule_add_expr(r_.get(), e);
    return *this;
  }
  // The rule goes on only if the register equals data. len has to be the length that was loaded,
  // and data in the same byte order. The bytes are copied into the expression, so a caller's local
  // variable will do.
  RuleBuilder& equals(const void* data, std::uint32_t len) {
    nftnl_expr* e = nftnl_expr_alloc("cmp");
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, NFT_CMP_EQ);
    nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, data, len);
    nftnl_rule_add_expr(r_.get(), e);
    return *this;
  }
  // The reverse of equals(): here equal bytes end the rule.
  RuleBuilder& differs(const void* data, std::uint32_t len) {
    nftnl_expr* e = nftnl_expr_alloc("cmp");
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, NFT_CMP_NEQ);
    nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, data, len);
    nftnl_rule_add_expr(r_.get(), e);
    return *this;
  }
  // Puts a constant into the register that nat() reads.
  RuleBuilder& load(const void* data, std::uint32_t len) {
    nftnl_expr* e = nftnl_expr_alloc("immediate");
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_1);
    nftnl_expr_set(e, NFTNL_EXPR_IMM_DATA, data, len);
    nftnl_rule_add_expr(r_.get(), e);
    return *this;
  }
  // Changes the IPv4 destination or source to the address in the register.
  RuleBuilder& nat(std::uint32_t type) {
    nftnl_expr* e = nftnl_expr_alloc("nat");
    nftnl_expr_set_u32(e, NFTNL_EXPR_NAT_TYPE, type);
    nftnl_expr_set_u32(e, NFTNL_EXPR_NAT_FAMILY, NFPROTO_IPV4);
    // Gives an address and no port, so a redirected query keeps destination port 53.
    nftnl_expr_set_u32(e, NFTNL_EXPR_NAT_REG_ADDR_MIN, NFT_REG_1);
    nftnl_rule_add_expr(r_.get(), e);
    return *this;
  }
  // Sends the reset and drops the packet, so no verdict() follows. The rule must have matched TCP
  // before this. The code has a meaning for ICMP rejects only, hence 0.
  RuleBuilder& rejectTcp() {
    nftnl_expr* e = nftnl_expr_alloc("reject");
    nftnl_expr_set_u32(e, NFTNL_EXPR_REJECT_TYPE, NFT_REJECT_TCP_RST);
    nftnl_expr_set_u8(e, NFTNL_EXPR_REJECT_CODE, 0);
    nftnl_rule_add_expr(r_.get(), e);
    return *this;
  }
  // The rule goes on if the register's value is in the set. The kernel gives an anonymous set its
  // final name, so the "__set%d" that callers pass does not identify it; id does, and must be the
  // one given to set() in the same batch.
  RuleBuilder& inSet(const char* name, std::uint32_t id) {
    nftnl_expr* e = nftnl_expr_alloc("lookup");
    nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SREG, NFT_REG_1);
    nftnl_expr_set_str(e, NFTNL_EXPR_LOOKUP_SET, name);
    nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SET_ID, id);
    nftnl_rule_add_expr(r_.get(), e);
    return *this;
  }
  // Writes the verdict register, which ends the rule. An accept ends this chain alone: a later
  // base chain, of another table for instance, can still refuse the packet. A drop is final.
  RuleBuilder& verdict(int v) {
    nftnl_expr* e = nftnl_expr_alloc("immediate");
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, static_cast<std::uint32_t>(v));
    nftnl_rule_add_expr(r_.get(), e);
    return *this;
  }
  RuleBuilder& comment(const std::string& text) {
    Udata ud(nftnl_udata_buf_alloc(NFT_USERDATA_MAXLEN));
    nftnl_udata_put_strz(ud.get(), NFTNL_UDATA_RULE_COMMENT, text.c_str());
    // The text is copied into the rule, so the buffer may go when this method returns.
    nftnl_rule_set_data(r_.get(), NFTNL_RULE_USERDATA, nftnl_udata_buf_data(ud.get()),
                        nftnl_udata_buf_len(ud.get()));
    return *this;
  }
  nftnl_rule* get() { return r_.get(); }

 private:
  Rule r_;
};

// Says where the remote side of a packet is found. On output that is the destination, on input the
// source, so one rule-building method serves both directions.
struct Direction {
  const char* chain;
  std::uint32_t hook;
  const char* word;          // in the rule names
  std::uint32_t ifnameKey;   // loopback check
  std::uint32_t portOffset;  // the remote port in the transport header
  std::uint32_t v4Offset;    // the remote address in the IPv4 header
  std::uint32_t v6Offset;    // the remote address in the IPv6 header
};
// UDP and TCP both start with the source port at byte 0 and the destination port at byte 2. The
// destination address follows the source address: 12 + 4 = 16 in IPv4, 8 + 16 = 24 in IPv6.
constexpr Direction kOut{"output", NF_INET_LOCAL_OUT, "outbound", NFT_META_OIFNAME, 2, 16, 24};
constexpr Direction kIn{"input", NF_INET_LOCAL_IN, "inbound", NFT_META_IIFNAME, 0, 12, 8};

// The priorities of the kernel's own NAT hooks: destination before the
// filters, source after them.
constexpr std::int32_t kNatDstPriority = -100;
constexpr std::int32_t kNatSrcPriority = 100;

// What the two tables share: the table, base chains, rules and anonymous
// sets, each message checked against the buffer and the test knob.
class Writer {
 public:
  Writer(Batch& batch, std::string table, int brokenAfter)
      : b_(batch), table_(std::move(table)), brokenAfter_(brokenAfter) {}

 protected:
  // Closes the message just built; has to run after each next() and before the following one. With
  // a brokenAfter_ of 2, the table and the first chain are messages 1 and 2, the refused rule goes
  // in third, and the real messages follow it. A negative value turns this off, and 0 has no
  // effect either, since one message is already there at the first check.
  Error finish() {
    if (!b_.done()) return Error::make(Errc::TooLarge, "nftables: the transaction is too large");
    if (brokenAfter_ >= 0 && b_.messages() == brokenAfter_) return broken();
    return {};
  }

  // A rule for a chain that is not there: the kernel refuses it.
  Error broken() {
    // Turned off first, so that the finish() below cannot lead back here.
    brokenAfter_ = -1;
    RuleBuilder r(table_, "missing");
    r.verdict(NF_ACCEPT);
    nftnl_rule_nlmsg_build_payload(
        b_.next(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND, "add rule to a missing chain"),
        r.get());
    return finish();
  }

  // Has to come first in the batch, since chains, sets and rules refer to the table by name.
  Error table(const std::string& comment) {
    Table t(nftnl_table_alloc());
    nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, table_.c_str());
    nftnl_table_set_u32(t.get(), NFTNL_TABLE_FAMILY, NFPROTO_INET);
    // Other sockets, the nft tool's among them, cannot change a table that has an owner.
    nftnl_table_set_u32(t.get(), NFTNL_TABLE_FLAGS, NFT_TABLE_F_OWNER);
    if (!comment.empty()) {
      Udata ud(nftnl_udata_buf_alloc(NFT_USERDATA_MAXLEN));
      nftnl_udata_put_strz(ud.get(), NFTNL_UDATA_TABLE_COMMENT, comment.c_str());
      nftnl_table_set_data(t.get(), NFTNL_TABLE_USERDATA, nftnl_udata_buf_data(ud.get()),
                           nftnl_udata_buf_len(ud.get()));
    }
    // Exclusive: a table of that name that is already there is an error, not
    // ours to change.
    nftnl_table_nlmsg_build_payload(
        b_.next(NFT_MSG_NEWTABLE, NLM_F_CREATE | NLM_F_EXCL, "add table " + table_), t.get());
    return finish();
  }

  // Adds a base chain. Among chains on one hook the lower priority runs first: the nat output
  // chain at -100 changes the destination before the filter output chain at 0 sees the packet.
  Error chain(const char* name, const char* type, std::uint32_t hook, std::int32_t priority) {
    Chain c(nftnl_chain_alloc());
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TABLE, table_.c_str());
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_NAME, name);
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_FAMILY, NFPROTO_INET);
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TYPE, type);
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_HOOKNUM, hook);
    nftnl_chain_set_s32(c.get(), NFTNL_CHAIN_PRIO, priority);
    // What no rule decides passes, so traffic other than DNS is left alone by this chain.
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_POLICY, NF_ACCEPT);
    nftnl_chain_nlmsg_build_payload(
        b_.next(NFT_MSG_NEWCHAIN, NLM_F_CREATE | NLM_F_EXCL, std::string("add chain ") + name),
        c.get());
    return finish();
  }

  // NLM_F_APPEND puts the rule last in its chain, so callers decide precedence by the order of
  // their calls. The name becomes both the rule's comment and the text for a refusal. r is
  // serialised here and may go afterwards.
  Error add(RuleBuilder& r, const std::string& name) {
    r.comment(name);
    nftnl_rule_nlmsg_build_payload(
        b_.next(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND, "add rule \"" + name + "\""),
        r.get());
    return finish();
  }

  // An anonymous constant set of keys of one length, in the same batch.
  Error set(std::uint32_t id, std::uint32_t keyType, std::uint32_t keyLen,
            const std::vector<std::vector<std::uint8_t>>& keys) {
    Set s(nftnl_set_alloc());
    nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, table_.c_str());
    // The kernel fills in %d with a free number, so several sets of one table can share this
    // pattern.
    nftnl_set_set_str(s.get(), NFTNL_SET_NAME, "__set%d");
    nftnl_set_set_u32(s.get(), NFTNL_SET_FAMILY, NFPROTO_INET);
    nftnl_set_set_u32(s.get(), NFTNL_SET_ID, id);
    nftnl_set_set_u32(s.get(), NFTNL_SET_FLAGS, NFT_SET_ANONYMOUS | NFT_SET_CONSTANT);
    nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_TYPE, keyType);
    nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_LEN, keyLen);
    nftnl_set_nlmsg_build_payload(b_.next(NFT_MSG_NEWSET, NLM_F_CREATE, "add set"), s.get());
    if (Error e = finish()) return e;
    // The elements travel in a second message. A constant set takes no more of them once a rule
    // uses it, so both messages must be in the batch before that rule. Each key has to be keyLen
    // bytes long.
    for (const auto& k : keys) {
      nftnl_set_elem* el = nftnl_set_elem_alloc();
      nftnl_set_elem_set(el, NFTNL_SET_ELEM_KEY, k.data(), static_cast<std::uint32_t>(k.size()));
      nftnl_set_elem_add(s.get(), el);
    }
    nftnl_set_elems_nlmsg_build_payload(
        b_.next(NFT_MSG_NEWSETELEM, NLM_F_CREATE, "add set elements"), s.get());
    return finish();
  }

  // The set {udp, tcp}, for a rule that matches DNS over both.
  Result<std::uint32_t> udpOrTcp() {
    // Makes a new set on each call, because an anonymous set can be bound to one rule only.
    const std::uint32_t id = nextSetId_++;
    if (Error e = set(id, kTypeInetProto, 1, {{IPPROTO_UDP}, {IPPROTO_TCP}})) return e;
    return id;
  }

  Error loopback(const char* chain, std::uint32_t ifnameKey, const std::string& name) {
    // Zero-padded to 16 bytes, as the kernel loads interface names. Comparing the padding too
    // makes the match exact; with two bytes, a name like "lowpan0" would pass as well.
    char lo[IFNAMSIZ] = "lo";
    RuleBuilder r(table_, chain);
    r.meta(ifnameKey).equals(lo, sizeof lo).verdict(NF_ACCEPT);
    return add(r, name);
  }

  // Accepts UDP to or from one endpoint. Both builders call it before their DNS rules, so that an
  // endpoint on port 53 is neither blocked nor redirected.
  Error endpoint(const Direction& d, const char* chain, const DnsBlockSpec::Endpoint& ep,
                 const std::string& name) {
    const bool v4 = ep.addr.family == AF_INET;
    const std::uint8_t proto = v4 ? NFPROTO_IPV4 : NFPROTO_IPV6;
    const std::uint8_t udp = IPPROTO_UDP;
    const std::uint16_t port = htons(ep.port);
    RuleBuilder r(table_, chain);
    // The IP version is tested first, because an inet table sees both and the address offset fits
    // one of them. For outbound IPv4 the later tests read 2 bytes at 2 of the UDP header and 4
    // bytes at 16 of the IP header.
    r.meta(NFT_META_NFPROTO).equals(&proto, 1);
    r.meta(NFT_META_L4PROTO).equals(&udp, 1);
    r.payload(NFT_PAYLOAD_TRANSPORT_HEADER, d.portOffset, 2).equals(&port, 2);
    r.payload(NFT_PAYLOAD_NETWORK_HEADER, v4 ? d.v4Offset : d.v6Offset, v4 ? 4 : 16)
        .equals(ep.addr.bytes.data(), v4 ? 4 : 16);
    r.verdict(NF_ACCEPT);
    return add(r, name);
  }

  Batch& b_;
  std::string table_;
  int brokenAfter_;
  // Ids need to differ only within one batch, and each builder fills a batch of its own.
  std::uint32_t nextSetId_ = 1;
};

class BlockBuilder : Writer {
 public:
  BlockBuilder(Batch& batch, const DnsBlockSpec& spec, int brokenAfter)
      : Writer(batch, spec.table, brokenAfter), spec_(spec) {}

  // With one exempt endpoint and one allowed IPv4 server, the output chain gets seven rules:
  // loopback, endpoint, allow IPv4, then reset and drop for IPv4 and again for IPv6. Input gets
  // five, having no resets.
  Error build() {
    if (Error e = table(spec_.comment)) return e;
    for (const Direction* d : {&kOut, &kIn}) {
      if (Error e = chain(d->chain, "filter", d->hook, 0)) return e;
      if (Error e = loopback(d->chain, d->ifnameKey, "Allow loopback")) return e;
      for (const auto& ep : spec_.exempt) {
        if (Error e = endpoint(*d, d->chain, ep, "Allow tunnel endpoint")) return e;
      }
      // The first verdict in a chain wins, so the accepts for both families go ahead of the
      // refusals.
      for (int family : {AF_INET, AF_INET6}) {
        if (Error e = dns(*d, family, true)) return e;
      }
      for (int family : {AF_INET, AF_INET6}) {
        // The reset goes before the drop, which matches TCP as well and would otherwise leave the
        // connection waiting.
        if (d == &kOut) {
          if (Error e = resetTcp(*d, family)) return e;
        }
        if (Error e = dns(*d, family, false)) return e;
      }
    }
    return {};
  }

 private:
  static std::string name(bool allow, const Direction& d, bool v4) {
    return std::string(allow ? "Allow" : "Block") + " DNS " + d.word + (v4 ? " (IPv4)" : " (IPv6)");
  }

  // Adds the accept rule or the drop rule for one family. They differ in the address test: the
  // drop has none and takes whatever DNS the accept let by. If IPv4 alone has allowed servers, the
  // outbound accept uses set 1 for the protocols and set 2 for the addresses, and the two drops
  // use sets 3 and 4.
  Error dns(const Direction& d, int family, bool allow) {
    const bool v4 = family == AF_INET;
    std::vector<std::vector<std::uint8_t>> addrs;
    for (const IpAddr& a : spec_.allowed) {
      if (a.family != family) continue;
      addrs.emplace_back(a.bytes.begin(), a.bytes.begin() + (v4 ? 4 : 16));
    }
    // No allowed server of this family: the accept is left out, and the drop rule takes all its
    // DNS.
    if (allow && addrs.empty()) return {};
    auto protoSet = udpOrTcp();
    if (!protoSet) return protoSet.error();
    std::uint32_t addrSet = 0;
    if (allow) {
      addrSet = nextSetId_++;
      if (Error e = set(addrSet, v4 ? kTypeIpv4Addr : kTypeIpv6Addr, v4 ? 4 : 16, addrs)) return e;
    }
    const std::uint8_t proto = v4 ? NFPROTO_IPV4 : NFPROTO_IPV6;
    const std::uint16_t port = htons(kDnsPort);
    RuleBuilder r(table_, d.chain);
    r.meta(NFT_META_NFPROTO).equals(&proto, 1);
    r.meta(NFT_META_L4PROTO).inSet("__set%d", *protoSet);
    r.payload(NFT_PAYLOAD_TRANSPORT_HEADER, d.portOffset, 2).equals(&port, 2);
    if (allow) {
      r.payload(NFT_PAYLOAD_NETWORK_HEADER, v4 ? d.v4Offset : d.v6Offset, v4 ? 4 : 16)
          .inSet("__set%d", addrSet);
    }
    r.verdict(allow ? NF_ACCEPT : NF_DROP);
    return add(r, name(allow, d, v4));
  }

  // A blocked TCP connection is refused with a reset (to the local socket,
  // over loopback), so that it fails at once.
  Error resetTcp(const Direction& d, int family) {
    const bool v4 = family == AF_INET;
    const std::uint8_t proto = v4 ? NFPROTO_IPV4 : NFPROTO_IPV6;
    const std::uint8_t tcp = IPPROTO_TCP;
    const std::uint16_t port = htons(kDnsPort);
    RuleBuilder r(table_, d.chain);
    r.meta(NFT_META_NFPROTO).equals(&proto, 1);
    r.meta(NFT_META_L4PROTO).equals(&tcp, 1);
    r.payload(NFT_PAYLOAD_TRANSPORT_HEADER, d.portOffset, 2).equals(&port, 2);
    r.rejectTcp();
    // Has the same name as the drop rule after it, so a listing shows that name twice.
    return add(r, name(false, d, v4));
  }

  const DnsBlockSpec& spec_;
};

// Connection tracking consults nat chains for the first packet of a flow and applies the outcome
// to the rest, replies included. That is why there are no rules for the way back.
class RedirectBuilder : Writer {
 public:
  RedirectBuilder(Batch& batch, const DnsRedirectSpec& spec, int brokenAfter)
      : Writer(batch, spec.table, brokenAfter), spec_(spec) {}

  Error build() {
    if (Error e = table(spec_.comment)) return e;
    if (Error e = chain("output", "nat", NF_INET_LOCAL_OUT, kNatDstPriority)) return e;
    if (Error e = loopback("output", NFT_META_OIFNAME, "Keep loopback")) return e;
    for (const auto& ep : spec_.exempt) {
      if (Error e = endpoint(kOut, "output", ep, "Keep tunnel endpoint")) return e;
    }
    if (Error e = keep()) return e;
    if (Error e = redirect()) return e;
    if (Error e = chain("postrouting", "nat", NF_INET_POST_ROUTING, kNatSrcPriority)) return e;
    return source();
  }

 private:
  // Matches IPv4 DNS over UDP or TCP to a remote port 53.
  Error ipv4Dns(RuleBuilder& r) {
    // The set enters the batch here, while r stays in memory until add(), so the set precedes its
    // rule as it must.
    auto protoSet = udpOrTcp();
    if (!protoSet) return protoSet.error();
    const std::uint8_t proto = NFPROTO_IPV4;
    const std::uint16_t port = htons(kDnsPort);
    r.meta(NFT_META_NFPROTO).equals(&proto, 1);
    r.meta(NFT_META_L4PROTO).inSet("__set%d", *protoSet);
    r.payload(NFT_PAYLOAD_TRANSPORT_HEADER, kOut.portOffset, 2).equals(&port, 2);
    return {};
  }

  // An accept in this chain leaves the destination as it is, so this rule has to come before
  // redirect(). IPv6 entries are skipped, since the redirect does not touch IPv6; without an IPv4
  // entry there is no rule.
  Error keep() {
    std::vector<std::vector<std::uint8_t>> addrs;
    for (const IpAddr& a : spec_.keep) {
      if (a.family == AF_INET) addrs.emplace_back(a.bytes.begin(), a.bytes.begin() + 4);
    }
    if (addrs.empty()) return {};
    RuleBuilder r(table_, "output");
    if (Error e = ipv4Dns(r)) return e;
    const std::uint32_t addrSet = nextSetId_++;
    if (Error e = set(addrSet, kTypeIpv4Addr, 4, addrs)) return e;
    r.payload(NFT_PAYLOAD_NETWORK_HEADER, kOut.v4Offset, 4).inSet("__set%d", addrSet);
    r.verdict(NF_ACCEPT);
    return add(r, "Keep the tunnel's DNS servers");
  }

  Error redirect() {
    RuleBuilder r(table_, "output");
    if (Error e = ipv4Dns(r)) return e;
    // The address is loaded after the tests, which use the same register, and directly before
    // nat() reads it.
    r.load(spec_.server.bytes.data(), 4).nat(NFT_NAT_DNAT);
    return add(r, "Redirect DNS (IPv4)");
  }

  // Corrects the source address of queries that leave through spec_.interface. The sender's
  // address was chosen for the route to the original server, so without this the query could enter
  // the tunnel with another network's address.
  Error source() {
    RuleBuilder r(table_, "postrouting");
    if (Error e = ipv4Dns(r)) return e;
    // The kernel loads an interface index in host byte order, unlike packet fields, so it is not
    // converted.
    const std::uint32_t oif = static_cast<std::uint32_t>(spec_.interface);
    r.meta(NFT_META_OIF).equals(&oif, 4);
    // The output chain has run by now, so a redirected query already has server as its
    // destination.
    r.payload(NFT_PAYLOAD_NETWORK_HEADER, kOut.v4Offset, 4).equals(spec_.server.bytes.data(), 4);
    // Byte 12 is the IPv4 source address. A query that already has the tunnel's address needs no
    // change and leaves the rule here.
    r.payload(NFT_PAYLOAD_NETWORK_HEADER, 12, 4).differs(spec_.source.bytes.data(), 4);
    r.load(spec_.source.bytes.data(), 4).nat(NFT_NAT_SNAT);
    return add(r, "Tunnel address for redirected DNS");
  }

  const DnsRedirectSpec& spec_;
};

// Rejects what the builder would take wrongly without an error: dns() skips an allowed address of
// another family, and endpoint() treats whatever is not AF_INET as IPv6. The name limit leaves
// room for the terminating zero.
Error check(const DnsBlockSpec& spec) {
  if (spec.table.empty() || spec.table.size() >= NFT_TABLE_MAXNAMELEN)
    return Error::make(Errc::Invalid, "nftables: bad table name");
  for (const auto& a : spec.allowed) {
    if (a.family != AF_INET && a.family != AF_INET6)
      return Error::make(Errc::Invalid, "nftables: an allowed address of no known family");
  }
  for (const auto& ep : spec.exempt) {
    if (ep.addr.family != AF_INET && ep.addr.family != AF_INET6)
      return Error::make(Errc::Invalid, "nftables: an exempt address of no known family");
  }
  return {};
}

// server and source must be IPv4, because the rules use exactly 4 bytes of each. The keep list
// needs no check, as keep() passes over other families. Interface indexes start at 1, so 0 means
// that none was set.
Error check(const DnsRedirectSpec& spec) {
  if (spec.table.empty() || spec.table.size() >= NFT_TABLE_MAXNAMELEN)
    return Error::make(Errc::Invalid, "nftables: bad table name");
  if (spec.server.family != AF_INET || spec.source.family != AF_INET)
    return Error::make(Errc::Invalid, "nftables: the DNS redirect takes IPv4 addresses");
  if (spec.interface <= 0) return Error::make(Errc::Invalid, "nftables: no interface");
  for (const auto& ep : spec.exempt) {
    if (ep.addr.family != AF_INET && ep.addr.family != AF_INET6)
      return Error::make(Errc::Invalid, "nftables: an exempt address of no known family");
  }
  return {};
}

// Sends what build() adds as one transaction over a socket that then owns
// the table.
template <class Builder, class Spec>
Result<std::unique_ptr<OwnedTable>> apply(const Spec& spec, int brokenAfter);

// Has no state: each call opens its own socket and fills its own batch.
class LinuxNftables final : public Nftables {
 public:
  Result<std::unique_ptr<OwnedTable>> applyDnsBlock(const DnsBlockSpec& spec) override {
    return nft::applyDnsBlock(spec);
  }
  Result<std::unique_ptr<OwnedTable>> applyDnsRedirect(const DnsRedirectSpec& spec) override {
    return nft::applyDnsRedirect(spec);
  }
};

// Runs the whole sequence for either builder; the overload of check() is chosen by the spec's
// type. Each early return closes the socket, if it was opened, through its owner.
template <class Builder, class Spec>
Result<std::unique_ptr<OwnedTable>> apply(const Spec& spec, int brokenAfter) {
  if (Error e = check(spec)) return e;
  // Close-on-exec: a child that inherited the socket would keep the table
  // after the service is gone.
  Socket sock(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
  if (!sock) return Error::fromErrno(errno, "nftables: open a netlink socket");
  if (mnl_socket_bind(sock.get(), 0, MNL_SOCKET_AUTOPID) < 0)
    return Error::fromErrno(errno, "nftables: bind the netlink socket");
  Batch batch;
  Builder builder(batch, spec, brokenAfter);
  // Nothing has been sent yet, so an error here leaves the kernel's tables as they were.
  if (Error e = builder.build()) return e;
  if (Error e = batch.commit(sock.get())) return e;
  // The socket that committed the batch must be the one handed over, as the table goes when it
  // closes.
  return std::unique_ptr<OwnedTable>(new SocketTable(std::move(sock)));
}

}  // namespace

namespace nft {

Result<std::unique_ptr<OwnedTable>> applyDnsBlock(const DnsBlockSpec& spec, int brokenAfter) {
  return apply<BlockBuilder>(spec, brokenAfter);
}

Result<std::unique_ptr<OwnedTable>> applyDnsRedirect(const DnsRedirectSpec& spec, int brokenAfter) {
  return apply<RedirectBuilder>(spec, brokenAfter);
}

}  // namespace nft

Nftables& systemNftables() {
  // Made on the first call, which C++ keeps to one construction even when threads race for it.
  static LinuxNftables nft;
  return nft;
}

}  // namespace talvo::platform
