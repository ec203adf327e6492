// Bridge mode: setup and media loop for one conversion route.
#pragma once

namespace quillon {

struct BridgeConfig;

// Runs the bridge for a validated configuration until the stop flag is set.
// Returns the process exit status (0 orderly stop, 1 setup or fatal failure,
// 2 usage-class refusal at setup).
int bridge_run(const BridgeConfig& config);

}  // namespace quillon
