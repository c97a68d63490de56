#pragma once

// The Linux nftables implementation, with one test knob that no program
// sets: the batch gets a message that the kernel refuses (a rule for a chain
// that does not exist) after its first `brokenAfter` messages, to show that
// a refusal in the middle leaves nothing behind.

#include <memory>

#include "platform/nftables.h"

namespace talvo::platform::nft {

Result<std::unique_ptr<OwnedTable>> applyDnsBlock(const DnsBlockSpec& spec, int brokenAfter = -1);
Result<std::unique_ptr<OwnedTable>> applyDnsRedirect(const DnsRedirectSpec& spec,
                                                     int brokenAfter = -1);

}  // namespace talvo::platform::nft
