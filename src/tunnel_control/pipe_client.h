#pragma once

// The desktop program's side of the tunnel service's control pipe: one
// request per connection (open, write one JSON line, read one JSON line,
// close), and the stored name of the current pipe.
//
// Every call here blocks (it waits on the pipe and sleeps between busy
// retries): call it from blocking jobs only.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pipe.h"
#include "src/core/app_state.h"
#include "src/framework/result.h"

namespace talvo::tunnel_control {

// A reply, or an error word in place of one:
//   not_running  no pipe of that name exists (never retried here)
//   pipe         busy for the whole wait, refused, untrusted, or the
//                exchange failed (an empty or unreadable reply included)
//   bad_request  the request cannot be written as JSON; nothing was sent
using PipeReply = framework::Result<nlohmann::json>;

// Where the client finds the pipe and whom it trusts at the other end. The
// program always uses the defaults (the root-owned pipe folder, a server
// running as root); tests give their own in TunnelSettings.
struct PipeClientOptions {
  platform::DialOptions dial;
};

// One exchange. `wait_secs` bounds only the retries while every instance of
// the pipe is busy (every 50 ms, until the whole seconds elapsed reach it);
// the reply itself is awaited as long as the server keeps the connection.
// The server's credentials are checked before a byte is written, since a
// request may carry the device's private key; the written bytes are wiped
// afterwards.
PipeReply pipe_request(std::string_view name, const nlohmann::json& request, unsigned wait_secs,
                       const PipeClientOptions& options = {});

// A copy of the stored pipe name, or none.
std::optional<std::string> current_pipe(const core::TunnelControl& tunnel);

// Empties the stored name if, and only if, it is exactly `name`, so that a
// late failure of an old exchange never erases a newer service's name.
void forget_pipe(core::TunnelControl& tunnel, const std::string& name);

}  // namespace talvo::tunnel_control
