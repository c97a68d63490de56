#pragma once

// An nftables stand-in for tests: it keeps the tables it "added" in memory
// and records, in faults(), "applyDnsBlock <table>" for each call and
// "release <table>" when a table's owner lets go of it; the same with
// "applyDnsRedirect". A planted failure of either makes the call add nothing.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/nftables.h"
#include "platform/testing/faults.h"

namespace talvo::platform::testing {

class FakeNftables final : public Nftables {
 public:
  FakeNftables();
  ~FakeNftables() override;

  Result<std::unique_ptr<OwnedTable>> applyDnsBlock(const DnsBlockSpec& spec) override;
  Result<std::unique_ptr<OwnedTable>> applyDnsRedirect(const DnsRedirectSpec& spec) override;

  Faults& faults() { return *state_->faults; }
  // The tables present now, by name, with the DnsBlockSpec each came from.
  std::map<std::string, DnsBlockSpec> tables() const;
  std::map<std::string, DnsRedirectSpec> redirects() const;

 private:
  struct State {
    std::unique_ptr<Faults> faults = std::make_unique<Faults>();
    mutable std::mutex mu;
    std::map<std::string, DnsBlockSpec> tables;
    std::map<std::string, DnsRedirectSpec> redirects;
  };
  class Held;
  // Shared with the tables handed out, which may outlive the fake.
  std::shared_ptr<State> state_;
};

}  // namespace talvo::platform::testing
