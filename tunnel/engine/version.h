#pragma once

namespace talvo::engine {

// The engine's own identification, printed by the service's `version` verb
// and reported in the tunnel status.
inline constexpr const char* kEngineName = "talvo-wg";
inline constexpr const char* kEngineVersion = "0.1.0";

}  // namespace talvo::engine
