// Test failures name the bridge's closed vocabularies by their page texts
// ("running", "degraded_b") rather than by their numbers.
#pragma once

#include <ostream>

#include "health.h"
#include "snapshot.h"

namespace kestova {

inline void PrintTo(BridgeState state, std::ostream* os) { *os << bridge_state_name(state); }
inline void PrintTo(InputHealth health, std::ostream* os) { *os << input_health_name(health); }
inline void PrintTo(Activity activity, std::ostream* os) { *os << activity_name(activity); }

}  // namespace kestova
