#include "pacer.h"

namespace quillon {

int resampler_pull_packet(ResamplerStage*, OutputPacer&, uint64_t) { return -1; }
int resampler_restart(ResamplerStage*, OutputPacer&, Am824Encoder*, WireFormat, uint32_t, uint32_t&, bool&) { return 0; }
size_t encode_output_block(const OutputPacer&, Am824Encoder*, WireFormat, uint32_t, uint32_t, uint32_t, uint8_t*) { return 0; }
int pacer_feed(OutputPacer&, PacerContext&, const uint8_t*, uint32_t, uint16_t, uint64_t) { return kPacerFatal; }
int pacer_send(OutputPacer&, PacerContext&, uint64_t) { return kPacerFatal; }
int pacer_recover(OutputPacer&, PacerContext&) { return kPacerFatal; }
uint64_t pacer_due_in_ns(const OutputPacer&, uint64_t) { return UINT64_MAX; }

}  // namespace quillon
