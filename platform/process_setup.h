#pragma once

namespace talvo::platform {

// Puts the process into the state both programs rely on before they start
// any thread: SIGPIPE ignored, so that a peer that goes away mid-write gives
// EPIPE instead of killing us. Children get the default disposition back
// (see spawn code), since ignored signals are inherited across exec.
void initProcess();

}  // namespace talvo::platform
