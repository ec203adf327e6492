#include "am824_bursts.h"

namespace quillon {

void burst_detector_feed(BurstDetector*, uint32_t, uint32_t, bool, uint64_t, bool) {}
void burst_detector_accept(BurstDetector*, uint32_t, uint32_t) {}
void burst_detector_reset(BurstDetector& d, uint8_t event) { d.event = event; }

}  // namespace quillon
