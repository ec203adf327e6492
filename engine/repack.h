// Repack modes: the classic four-input repack ("--repack-pcm") and the
// matrix repack ("--repack-pcm-matrix"): setup, the single-threaded receive,
// release and send loop, the output builder and the repack status lines.
// Not here: command-line parsing (repack_cli.h), the window itself
// (repack_window.h), the input legs' wait and receive (repack_rx.h), the
// mix arithmetic (mix.h).
// repack_main runs on the main thread, which is also the media thread; the
// output builder and the stats line run inside its loop and never allocate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mix.h"
#include "net.h"
#include "repack_cli.h"
#include "repack_pool.h"
#include "repack_rx.h"
#include "repack_table.h"
#include "repack_window.h"

namespace quillon {

constexpr size_t kRepackStatsLineBytes = 3500;
// The fixed ready line of every repack run (38 bytes).
constexpr char kRepackReadyLine[] = "{\"event\":\"ready\",\"repack_ready\":true}\n";

// What the output builder works with. Everything is prepared at setup.
struct RepackEmitContext {
  const RepackInputSpec* inputs = nullptr;
  RepackOutputStream* outputs = nullptr;
  const RepackMapEntry* map = nullptr;  // the flat channel map
  const MixPlan* mix = nullptr;         // none: mapped or passthrough streams
  uint32_t output_peaks[kRepackMaxMapped] = {};  // 24-bit magnitudes, per flat-map position
  bool valid_output = false;            // a sample was measured since the last stats line
  uint32_t output_count = 0;
  uint32_t input_count = 0;
  uint32_t frames = 0;
  uint32_t bytes_per_sample = 0;
  uint64_t sent = 0;                    // slots at least one destination took, per stream
  uint8_t packet[kMaxDatagramBytes] = {};  // the packet being built
  uint8_t zeros[kMaxPayloadBytes] = {};    // stands in for an absent input of a mix
};

// Builds and sends one packet per output stream for a released slot. 0, or
// -1 when the mix did not produce a whole payload (the run then ends).
int repack_emit_streams(RepackEmitContext& context, const RepackSlotView& slot);
// The same, in the window's emit form (`user` is the RepackEmitContext).
int repack_emit_trampoline(void* user, const RepackSlotView& slot);

// The repack stats line into `out`; its length, or -1 when a part does not
// fit (or a statistics call fails), in which case nothing is to be written.
int format_repack_stats(char* out, size_t capacity, const RepackEngine* table, RepackHandle handle,
                        const RepackOutputStream* outputs, uint32_t output_count, uint64_t sent,
                        uint32_t input_count, uint32_t mapped_channels, const uint32_t* peaks,
                        bool valid_output, bool final, uint64_t now);
// Formats into a 3500-byte buffer at the monotonic now and writes it with one
// write; a line that does not fit is dropped.
void write_repack_stats(const RepackEngine* table, RepackHandle handle,
                        const RepackOutputStream* outputs, uint32_t output_count, uint64_t sent,
                        uint32_t input_count, uint32_t mapped_channels, const uint32_t* peaks,
                        bool valid_output, bool final);

// Entry for "--repack-pcm" and "--repack-pcm-matrix": `argc`/`argv` are the
// program's own (argv[1] is the mode). Returns the process exit status.
int repack_main(int argc, char** argv);

}  // namespace quillon
