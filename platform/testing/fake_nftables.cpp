/*
 * Keeps block and redirect specs in two maps that act as one name space: a name present in either
 * is refused with EEXIST. Each successful apply hands back an owner object, and the table lasts
 * exactly as long as that object. The state is shared with those owners, mutex and faults
 * included.
 */
#include "platform/testing/fake_nftables.h"

namespace talvo::platform::testing {

class FakeNftables::Held final : public OwnedTable {
 public:
  Held(std::shared_ptr<State> state, std::string name)
      : state_(std::move(state)), name_(std::move(name)) {}
  // The result of the fault check is dropped because a destructor cannot report it, so the table
  // goes even when a failure was planted. Erasing from both maps is right for either kind, since a
  // name is in only one of them at a time.
  ~Held() override {
    (void)state_->faults->hit("release", name_);
    std::lock_guard lock(state_->mu);
    state_->tables.erase(name_);
    state_->redirects.erase(name_);
  }

 private:
  std::shared_ptr<State> state_;
  std::string name_;
};

FakeNftables::FakeNftables() : state_(std::make_shared<State>()) {}
FakeNftables::~FakeNftables() = default;

Result<std::unique_ptr<OwnedTable>> FakeNftables::applyDnsBlock(const DnsBlockSpec& spec) {
  if (Error e = state_->faults->hit("applyDnsBlock", spec.table)) return e;
  std::lock_guard lock(state_->mu);
  // As the kernel does: a table of that name that is there already is refused.
  if (state_->tables.count(spec.table) || state_->redirects.count(spec.table))
    return Error{Errc::Exists, EEXIST, "nftables: add table " + spec.table + ": File exists"};
  state_->tables[spec.table] = spec;
  return std::unique_ptr<OwnedTable>(new Held(state_, spec.table));
}

Result<std::unique_ptr<OwnedTable>> FakeNftables::applyDnsRedirect(const DnsRedirectSpec& spec) {
  if (Error e = state_->faults->hit("applyDnsRedirect", spec.table)) return e;
  std::lock_guard lock(state_->mu);
  if (state_->tables.count(spec.table) || state_->redirects.count(spec.table))
    return Error{Errc::Exists, EEXIST, "nftables: add table " + spec.table + ": File exists"};
  state_->redirects[spec.table] = spec;
  return std::unique_ptr<OwnedTable>(new Held(state_, spec.table));
}

std::map<std::string, DnsRedirectSpec> FakeNftables::redirects() const {
  std::lock_guard lock(state_->mu);
  return state_->redirects;
}

std::map<std::string, DnsBlockSpec> FakeNftables::tables() const {
  std::lock_guard lock(state_->mu);
  return state_->tables;
}

}  // namespace talvo::platform::testing
