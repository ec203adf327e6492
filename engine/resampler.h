// Resampler stage: changes the sample rate of the bridge's PCM stream between
// 44.1/48 kHz and 48/96 kHz. The bridge pushes mapped input packets as float
// frames with their arrival time and pulls fixed output packets from a
// 2048-frame output ring whose fill is the path's pressure gauge.
// Three layers: the stage (the bridge's view), the backend (libsamplerate
// state) and the block resampler (a general block-streaming engine with an
// input ring, arrival stamps, stream keys, drain, ratio schedule, staleness
// rule and a memory budget checked before anything is allocated).
// Not here: pacing, encoding, sockets. Every operation runs on the media
// thread; create/destroy are setup-only, everything else allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillon {

// Results shared by every operation of the three layers.
enum ResamplerResult : int32_t {
  kResamplerDone = 0,
  kResamplerNotYet = 1,        // pull/flush: fewer frames than a packet; not yet drained
  kResamplerBadArgument = -1,  // missing record/buffer, count out of range, non-finite value
  kResamplerNoRoom = -2,       // pressure mark, full input ring or schedule, budget, allocation
  kResamplerOutOfOrder = -3,   // stream key/position mismatch, time going back
  kResamplerWrongState = -4,   // busy (re-entered), finished/flushed, past the end
  kResamplerStale = -5,        // waiting input, loaded block or starvation too old
  kResamplerFailed = -6,       // the library refused, stalled or produced non-finite output
  kResamplerDrainLimit = -7,   // the drain did not finish within `max_drain` calls
  kResamplerOverflow = -8,     // a 64-bit position or the stream id would wrap; ring overrun
};

// ---------------------------------------------------------------------------
// Block resampler (engine)

constexpr uint32_t kBlockResamplerMaxChannels = 64;
constexpr uint32_t kBlockResamplerMaxBlock = 1024;      // frames, in_block and out_block
constexpr uint32_t kBlockResamplerMaxCapacity = 8192;   // frames of the input ring
constexpr uint32_t kBlockResamplerMaxCalls = 64;
constexpr uint32_t kBlockResamplerMaxDrain = 4096;
constexpr uint32_t kBlockResamplerScheduleSize = 64;
constexpr double kBlockResamplerMinRatio = 0.25;
constexpr double kBlockResamplerMaxRatio = 4.0;

struct BlockResamplerConfig {
  uint32_t channels = 0;         // 1..64
  uint32_t in_block = 0;         // input frames per process block, 1..1024
  uint32_t out_block = 0;        // output frames per process call, 1..1024
  uint32_t capacity = 0;         // input ring frames, 2 x in_block..8192
  uint32_t max_calls = 0;        // process calls per run, 1..64
  uint32_t max_drain = 0;        // drain calls after the end, 1..4096
  uint64_t input_stream = 0;     // stream keys, never 0
  uint64_t output_stream = 0;
  uint64_t input_epoch = 0;
  uint64_t output_epoch = 0;
  uint64_t stale_ns = 0;         // staleness limit, ns, not 0
  double ratio = 0;              // output rate / input rate, within [ratio_min, ratio_max]
  double ratio_min = 0;          // >= 0.25
  double ratio_max = 0;          // <= 4
  double ratio_step = 0;         // largest change between scheduled ratios, >= 0
  int64_t budget = 0;            // bytes left for the engine (signed: may be short)
  int64_t reserve = 0;           // bytes to keep free beside the engine for the library
};

// One process call of the resampling library: consume up to `in_frames`
// interleaved frames, write up to `out_capacity` frames, report both counts.
// 0 on success, the library's non-zero code otherwise.
using BlockProcessFn = int (*)(void* user, const float* in, uint32_t in_frames, float* out,
                               uint32_t out_capacity, double ratio, bool last_block,
                               uint32_t* used, uint32_t* generated);
// Clears the library's stream state. 0 on success.
using BlockResetFn = int (*)(void* user);

struct BlockResamplerOps {
  BlockProcessFn process = nullptr;
  BlockResetFn reset = nullptr;
};

// What the engine hands its sink; `data` is valid only during the call.
struct OutputBlock {
  const float* data = nullptr;   // frames x channels interleaved floats
  uint32_t frames = 0;
  uint32_t channels = 0;
  uint64_t position = 0;         // output frames produced before this block
  uint64_t output_stream = 0;
  uint64_t output_epoch = 0;
  uint64_t input_stream = 0;
};

using BlockSinkFn = void (*)(void* user, const OutputBlock& block);

// Result of one run.
struct RunStats {
  uint32_t calls = 0;      // process calls made
  uint32_t produced = 0;   // frames handed to the sink
  bool starved = false;    // stopped for lack of input
  bool finished = false;   // drained after the end
};

struct RatioChange {
  uint64_t block = 0;      // index of the process block (consumed / in_block) it applies to
  double ratio = 0;
};

// One allocation: this header, then the arrival stamps, the input ring, the
// process-block buffer and the output-block buffer.
struct BlockResampler {
  BlockResamplerConfig config;
  BlockResamplerOps ops;
  void* user = nullptr;          // handed to the ops (the backend)
  uint64_t* stamps = nullptr;    // arrival time (monotonic ns) per input ring frame
  float* ring = nullptr;         // capacity frames
  float* block = nullptr;        // in_block frames: the loaded process block
  float* out = nullptr;          // out_block frames
  uint32_t read_index = 0;       // input ring slot of the oldest waiting frame
  uint32_t fill = 0;             // frames waiting in the input ring
  uint32_t block_frames = 0;     // frames in the loaded block
  uint32_t block_used = 0;       // of those, consumed by the library
  uint32_t scheduled = 0;        // entries in `schedule`
  uint32_t drain_calls = 0;
  uint64_t pushed = 0;           // frames pushed
  uint64_t consumed = 0;         // frames moved into blocks
  uint64_t block_stamp = 0;      // arrival of the loaded block's first frame, ns
  uint64_t produced = 0;         // output frames handed to the sink
  uint64_t end = 0;              // end position once `end_set`
  uint64_t last_time = 0;        // last time seen, ns
  uint64_t starve_since = 0;     // ns
  double current_ratio = 0;
  bool starving = false;
  bool time_seen = false;
  bool end_set = false;
  bool loaded = false;
  bool last_block = false;
  bool draining = false;
  bool finished = false;
  bool busy = false;             // inside an op or the sink: re-entry answers -4
  int32_t error = 0;             // sticky
  RatioChange schedule[kBlockResamplerScheduleSize];
};

// Bytes one allocation of the engine takes for a configuration.
size_t block_resampler_size(const BlockResamplerConfig& config);

// Setup. Checks every field, the budget (-2 when `budget` cannot hold the
// engine and still leave `reserve`), then allocates.
int block_resampler_create(BlockResampler** out, const BlockResamplerConfig* config,
                           const BlockResamplerOps* ops, void* user);
// Media thread. Appends `frames` frames at stream position `position`
// (must equal the frames pushed so far), all stamped with `now`. kind 0..2.
int block_resampler_push(BlockResampler* engine, uint64_t input_stream, uint64_t input_epoch,
                         uint64_t position, uint64_t now, const float* data, uint32_t frames,
                         uint32_t kind);
// Media thread. Processes waiting blocks (at most `max_calls` library calls),
// handing each output block to `sink`. A block is loaded only when more than
// a block's worth waits, so one block is held back until more input or the end.
int block_resampler_run(BlockResampler* engine, uint64_t now, BlockSinkFn sink, void* sink_user,
                        RunStats* stats);
// Media thread. Marks the end of input at `end_position`.
int block_resampler_finish(BlockResampler* engine, uint64_t input_stream, uint64_t end_position);
// Media thread. Switches to `ratio` from process block `block_index` on.
// Nothing in the product calls it: the bridge converts at a fixed ratio.
int block_resampler_schedule_ratio(BlockResampler* engine, uint64_t input_stream,
                                   uint64_t block_index, double ratio);
// Media thread. Starts a new stream with four new keys (streams greater,
// epochs not smaller); clears everything including the sticky error.
int block_resampler_reset(BlockResampler* engine, uint64_t input_stream, uint64_t output_stream,
                          uint64_t input_epoch, uint64_t output_epoch);
// Setup. -1 missing, -4 busy (nothing freed), else 0.
int block_resampler_destroy(BlockResampler* engine);

// ---------------------------------------------------------------------------
// Backend (libsamplerate)

constexpr uint32_t kResamplerQualityBest = 0;     // SRC_SINC_BEST_QUALITY
constexpr uint32_t kResamplerQualityMedium = 1;   // SRC_SINC_MEDIUM_QUALITY
constexpr uint32_t kResamplerQualityFastest = 2;  // SRC_SINC_FASTEST

// What the budget check found, in bytes.
struct ResamplerBudgetReport {
  int64_t reserve = 0;        // kept free for the library's own state
  int64_t backend_bytes = 0;  // the backend record
  int64_t used_before = 0;    // bytes already used by the caller
  int64_t engine_budget = 0;  // left for the engine after the reserve
};

struct ResamplerBackend {
  void* state = nullptr;            // SRC_STATE from src_new
  BlockResampler* engine = nullptr;
};

// True when the library's version text names the one release whose output
// this stage has been qualified with.
bool resampler_library_supported(const char* version_text);

// Setup. Accepts only the stage's block geometry (48/127/192) and ratio
// profiles, a 0.2.2 library, and a budget that holds the backend, the engine
// and the library's per-channel estimate. On success `*out` owns the backend.
int resampler_backend_create(ResamplerBackend** out, const BlockResamplerConfig* config,
                             uint32_t quality, int64_t budget, int64_t used,
                             ResamplerBudgetReport* report);
BlockResampler* resampler_backend_engine(ResamplerBackend* backend);
// Setup. Destroys the engine, then the library state, then the backend.
int resampler_backend_destroy(ResamplerBackend* backend);

// The ops the backend gives its engine (exposed for tests).
int backend_process(void* user, const float* in, uint32_t in_frames, float* out,
                    uint32_t out_capacity, double ratio, bool last_block, uint32_t* used,
                    uint32_t* generated);
int backend_reset(void* user);

// ---------------------------------------------------------------------------
// Stage (the bridge's view)

constexpr uint32_t kResamplerRingFrames = 2048;
constexpr uint32_t kResamplerMaxChannels = 8;
constexpr uint32_t kResamplerMaxFrames = 192;        // frames per push or output packet
constexpr uint32_t kResamplerPressureMark = 1537;    // ring fill that refuses pushes
constexpr uint32_t kResamplerChunkFrames = 48;       // push chunk = process block
constexpr uint32_t kResamplerOutBlock = 127;
constexpr uint32_t kResamplerInputCapacity = 192;
constexpr uint32_t kResamplerMaxCallsPerRun = 16;
constexpr uint32_t kResamplerMaxDrainCalls = 32;
constexpr uint64_t kResamplerStaleNs = 500'000'000;
constexpr int64_t kResamplerBudgetBytes = 4'194'304;  // 4 MiB for stage, backend, engine, library

struct ResamplerStage {
  ResamplerBackend* backend = nullptr;
  BlockResampler* engine = nullptr;  // the backend's engine
  uint32_t channels = 0;             // 1, 2, 4, 6 or 8
  uint32_t frames = 0;               // output frames per packet, 1..192
  uint32_t read_index = 0;           // ring slot of the oldest waiting frame, 0..2047
  uint32_t fill = 0;                 // frames waiting, 0..2048
  uint64_t stream_id = 0;            // 1 at creation, +1 per reset
  uint64_t frames_pushed = 0;        // input frames accepted since creation/reset
  uint64_t frames_received = 0;      // output frames taken into the ring
  uint64_t output_index = 0;         // output frames pulled: index of the next one
  bool flushed = false;              // input ended
  int32_t error = 0;                 // sticky; 0 = none
  // 2048 frames x 8 channels whatever `channels` is; frame i at i x channels.
  float ring[kResamplerRingFrames * kResamplerMaxChannels];
};

// Setup. Profiles (input, output): (44100, 48000), (48000, 44100),
// (48000, 96000), (96000, 48000); channels 1, 2, 4, 6, 8; frames 1..192.
// 0; -1 bad profile/argument or library not 0.2.2; -2 budget/allocation; -6.
int resampler_create(ResamplerStage** out, uint32_t channels, uint32_t input_rate,
                     uint32_t output_rate, uint32_t frames);
// True when 1537 or more output frames wait; false for a missing stage.
bool resampler_overloaded(const ResamplerStage* stage);
// Media thread. `frames` (1..192) interleaved frames of `channels` floats
// arriving at `now` (monotonic ns). 0 or an error (see the failure rules:
// a refused first chunk leaves nothing behind; later failures are sticky).
int resampler_push(ResamplerStage* stage, const float* samples, uint32_t frames, uint64_t now);
// Media thread. Copies one packet (`frames` frames) into `dest` (capacity in
// frames) and its first frame's output index into `*index`. 0; 1 when fewer
// frames wait; or the sticky error.
int resampler_pull(ResamplerStage* stage, float* dest, uint32_t capacity, uint64_t* index);
// Media thread. Ends the input and drains. 0 drained; 1 more output to come
// (pull, then flush again); or an error. Nothing in the product calls it:
// a bridge run ends without draining what the resampler still holds.
int resampler_flush(ResamplerStage* stage, uint64_t now);
// Media thread. New stream: new stream id, empty ring, counters and output
// numbering from 0, sticky error cleared.
int resampler_reset(ResamplerStage* stage);
// Setup. 0; -1 missing; -4 busy (nothing freed).
int resampler_destroy(ResamplerStage* stage);
// The stage's sink for the engine's output blocks (exposed for tests).
void resampler_accept_block(void* stage, const OutputBlock& block);

}  // namespace quillon
