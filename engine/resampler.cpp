// Resampler stage, libsamplerate backend and block resampler engine.
#include "resampler.h"

#include <samplerate.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quillon {

namespace {

// Returns false at the first NaN or infinity, and a count of zero passes. It is applied to pushed
// input and to library output, so non-finite samples never enter a ring.
bool all_finite(const float* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

bool finite(double v) { return std::isfinite(v); }

// Copies `frames` frames out of a ring of `ring_frames` frames starting at
// slot `start`, wrapping to slot 0.
void copy_from_ring(float* dest, const float* ring, uint32_t ring_frames, uint32_t start,
                    uint32_t frames, uint32_t channels) {
  // The first copy runs to the end of the ring or to `frames`, whichever comes first, and the rest
  // wraps to slot 0. Example: a ring of 8 frames, start 6 and 5 frames copy slots 6-7 and then
  // slots 0-2. Callers keep start below ring_frames and frames no larger than ring_frames.
  const uint32_t first = frames < ring_frames - start ? frames : ring_frames - start;
  std::memcpy(dest, ring + static_cast<size_t>(start) * channels,
              sizeof(float) * static_cast<size_t>(first) * channels);
  if (first < frames) {
    std::memcpy(dest + static_cast<size_t>(first) * channels, ring,
                sizeof(float) * static_cast<size_t>(frames - first) * channels);
  }
}

// The mirror of copy_from_ring.
void copy_into_ring(float* ring, uint32_t ring_frames, uint32_t start, const float* src,
                    uint32_t frames, uint32_t channels) {
  // Same split as copy_from_ring: writes at `start` and wraps the remainder to slot 0.
  const uint32_t first = frames < ring_frames - start ? frames : ring_frames - start;
  std::memcpy(ring + static_cast<size_t>(start) * channels, src,
              sizeof(float) * static_cast<size_t>(first) * channels);
  if (first < frames) {
    std::memcpy(ring, src + static_cast<size_t>(first) * channels,
                sizeof(float) * static_cast<size_t>(frames - first) * channels);
  }
}

bool config_valid(const BlockResamplerConfig& c) {
  if (c.channels < 1 || c.channels > kBlockResamplerMaxChannels) return false;
  if (c.in_block < 1 || c.in_block > kBlockResamplerMaxBlock) return false;
  if (c.out_block < 1 || c.out_block > kBlockResamplerMaxBlock) return false;
  // Capacity is counted in frames and must hold at least two input blocks.
  if (c.capacity < 2 * c.in_block || c.capacity > kBlockResamplerMaxCapacity) return false;
  if (c.max_calls < 1 || c.max_calls > kBlockResamplerMaxCalls) return false;
  if (c.max_drain < 1 || c.max_drain > kBlockResamplerMaxDrain) return false;
  // Zero stream and epoch ids are refused, so ids start at 1; block_resampler_reset later requires
  // stream ids to grow strictly.
  if (c.input_stream == 0 || c.output_stream == 0 || c.input_epoch == 0 || c.output_epoch == 0) {
    return false;
  }
  if (c.stale_ns == 0) return false;
  if (!finite(c.ratio) || !finite(c.ratio_min) || !finite(c.ratio_max) || !finite(c.ratio_step)) {
    return false;
  }
  // ratio_min and ratio_max must lie inside the engine's fixed limits, with the starting ratio
  // between them. A ratio_step of 0 only allows scheduling the ratio already in force.
  if (c.ratio_min < kBlockResamplerMinRatio || c.ratio_max > kBlockResamplerMaxRatio) return false;
  if (c.ratio_min > c.ratio_max) return false;
  if (c.ratio < c.ratio_min || c.ratio > c.ratio_max) return false;
  if (c.ratio_step < 0) return false;
  if (c.reserve < 0) return false;
  return true;
}

// A stale engine is one whose oldest piece of work has waited longer than
// `stale_ns`: a starvation, the loaded (or draining) block, or the oldest
// frame still in the input ring.
bool engine_stale(const BlockResampler& e, uint64_t now) {
  const uint64_t limit = e.config.stale_ns;
  // These are unsigned differences. Push and run keep `now` monotonic, so each subtraction is
  // elapsed time. Push stamps frames in ring order, so the oldest waiting frame is the one at
  // read_index.
  if (e.starving && now - e.starve_since > limit) return true;
  if ((e.loaded || e.draining) && now - e.block_stamp > limit) return true;
  if (e.fill > 0 && now - e.stamps[e.read_index] > limit) return true;
  return false;
}

// Stores the code as a sticky engine error. Push, run, finish and schedule_ratio return it until
// reset clears it.
int engine_fail(BlockResampler* e, int code) {
  e->error = code;
  return code;
}

// Moves the next input block (`n` frames) from the ring into the engine's
// block buffer, taking a scheduled ratio change that starts with it.
void load_block(BlockResampler* e, uint32_t n) {
  const uint32_t channels = e->config.channels;
  const uint32_t in_block = e->config.in_block;
  // Only the head of the schedule is checked, because entries are kept in strictly increasing
  // block order. consumed / in_block is the index of the block being loaded. Example: in_block 480
  // and consumed 960 load block 2, so a change scheduled for block 2 takes effect here and is
  // shifted out.
  if (e->scheduled > 0 && e->schedule[0].block == e->consumed / in_block) {
    e->current_ratio = e->schedule[0].ratio;
    std::memmove(&e->schedule[0], &e->schedule[1], sizeof(RatioChange) * (e->scheduled - 1));
    e->scheduled -= 1;
  }
  // The block takes the push time of its first frame, and engine_stale ages the loaded block from
  // it.
  e->block_stamp = e->stamps[e->read_index];
  copy_from_ring(e->block, e->ring, e->config.capacity, e->read_index, n, channels);
  e->read_index = (e->read_index + n) % e->config.capacity;
  e->fill -= n;
  e->block_frames = n;
  e->block_used = 0;
  // The final block is the one whose frames reach `end` exactly. Its library call carries the
  // end-of-input flag, and once it is used up, draining begins.
  e->last_block = e->end_set && e->consumed + n == e->end;
  e->loaded = true;
  e->consumed += n;
  // A loaded block ends any starvation: otherwise the starvation seen
  // between two steady pushes would keep its first time for ever and the
  // stream would go stale half a second into normal streaming.
  e->starving = false;
}

// What the next library call reads: the rest of the loaded block, nothing
// while draining, or a newly loaded block. `starved` when no full block
// waits yet (the run ends there); an error code, or 0.
int next_input(BlockResampler* e, uint64_t now, RunStats* stats, const float*& input,
               uint32_t& input_frames, bool& starved) {
  const uint32_t channels = e->config.channels;
  // A partly used block is fed again from where the library stopped, skipping the block_used
  // frames already taken.
  if (e->loaded && !e->draining) {
    e->starving = false;
    input = e->block + static_cast<size_t>(e->block_used) * channels;
    input_frames = e->block_frames - e->block_used;
    return 0;
  }
  // Drain calls pass no input (input_frames stays 0), so the library flushes what it holds.
  // max_drain caps them, and the call that would exceed the cap fails the engine.
  if (e->draining) {
    e->starving = false;
    if (e->drain_calls == e->config.max_drain) return engine_fail(e, kResamplerDrainLimit);
    e->drain_calls += 1;
    return 0;
  }
  uint32_t n = e->config.in_block;
  // Near a known end the block shrinks to what remains. Example: end 1000, in_block 480 and
  // consumed 960 give n = 40. An n of 0 means everything up to the end was consumed while not
  // draining, and that is refused.
  if (e->end_set && e->end - e->consumed < n) n = static_cast<uint32_t>(e->end - e->consumed);
  if (n == 0) return engine_fail(e, kResamplerWrongState);
  if (e->consumed + n < e->consumed) return engine_fail(e, kResamplerOverflow);
  // Hold back one block: a block is taken only when a full block plus at
  // least one more frame waits (or the end is known), so the library is
  // never asked to finish a block that more input would still extend.
  if (e->fill < n || (!e->end_set && e->pushed <= e->consumed + n)) {
    // Example with in_block 480 and nothing consumed: 480 pushed frames starve, while 481 load the
    // first block. starve_since keeps the first time of an unbroken starvation so engine_stale can
    // age it.
    stats->starved = true;
    if (!e->starving) {
      e->starving = true;
      e->starve_since = now;
    }
    starved = true;
    return 0;
  }
  load_block(e, n);
  input_frames = n;
  return 0;
}

// One library call on `input`, its output handed to the sink, and the
// block and drain bookkeeping after it. Sets stats->finished once a drain
// call produced nothing. An error code, or 0.
int process_step(BlockResampler* e, const float* input, uint32_t input_frames, BlockSinkFn sink,
                 void* sink_user, RunStats* stats) {
  const uint32_t channels = e->config.channels;
  uint32_t used = 0;
  uint32_t generated = 0;
  // busy is set around the library call and around the sink. Any engine entry point called back
  // from them is refused with kResamplerWrongState.
  e->busy = true;
  const int rc = e->ops.process(e->user, input, input_frames, e->out, e->config.out_block,
                                e->current_ratio, e->last_block, &used, &generated);
  e->busy = false;
  stats->calls += 1;
  // The result is rejected when the library reports an error, or claims more input than it was
  // given. It is also rejected for more output than out_block holds, or for no progress at all on
  // non-empty input. A drain call with no input and no output passes, since that is how draining
  // ends.
  if (rc != 0 || used > input_frames || generated > e->config.out_block ||
      (input_frames > 0 && used == 0 && generated == 0)) {
    return engine_fail(e, kResamplerFailed);
  }
  // produced is the absolute output frame position. Its wraparound is refused before anything
  // reaches the sink.
  if (e->produced + generated < e->produced) return engine_fail(e, kResamplerOverflow);
  if (!all_finite(e->out, static_cast<size_t>(generated) * channels)) {
    return engine_fail(e, kResamplerFailed);
  }

  e->block_used += used;
  if (generated > 0) {
    // position is the absolute index of this block's first output frame, taken before produced
    // grows. The sink also gets both stream ids and the output epoch.
    const OutputBlock block{e->out,
                            generated,
                            channels,
                            e->produced,
                            e->config.output_stream,
                            e->config.output_epoch,
                            e->config.input_stream};
    e->busy = true;
    sink(sink_user, block);
    e->busy = false;
    e->produced += generated;
    stats->produced += generated;
  }
  // A drain call that yields nothing ends the stream. After that, push and schedule_ratio refuse,
  // and run returns at once with finished set.
  if (e->draining && generated == 0) {
    e->finished = true;
    stats->finished = true;
    return 0;
  }
  // A block is unloaded only once the library has used every frame of it. After the last block,
  // the engine switches to drain calls.
  if (e->block_used == e->block_frames) {
    e->loaded = false;
    if (e->last_block) e->draining = true;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Block resampler

size_t block_resampler_size(const BlockResamplerConfig& c) {
  // The engine is one allocation laid out in order. First comes the header, then one uint64_t
  // stamp per ring frame. Then come floats for the input ring (capacity frames), the loaded block
  // (in_block frames) and the library output (out_block frames), each frame `channels` samples
  // wide.
  const size_t ring_frames = static_cast<size_t>(c.capacity) + c.in_block + c.out_block;
  return sizeof(BlockResampler) + sizeof(uint64_t) * c.capacity +
         sizeof(float) * static_cast<size_t>(c.channels) * ring_frames;
}

int block_resampler_create(BlockResampler** out, const BlockResamplerConfig* config,
                           const BlockResamplerOps* ops, void* user) {
  // *out is cleared only once `out` is known valid, so every later failure leaves the caller
  // holding null.
  if (out == nullptr || config == nullptr || ops == nullptr) return kResamplerBadArgument;
  *out = nullptr;
  if (ops->process == nullptr || ops->reset == nullptr) return kResamplerBadArgument;
  if (!config_valid(*config)) return kResamplerBadArgument;

  const int64_t size = static_cast<int64_t>(block_resampler_size(*config));
  // The budget must cover the engine and still leave `reserve` bytes free. Example: budget 10000,
  // size 6000 and reserve 5000 leave only 4000, so the result is kResamplerNoRoom.
  if (config->budget < size || config->budget - size < config->reserve) return kResamplerNoRoom;

  // calloc zeroes the memory and the placement new value-initialises the header. Destroy runs the
  // destructor and frees with std::free to match.
  void* memory = std::calloc(1, static_cast<size_t>(size));
  if (memory == nullptr) return kResamplerNoRoom;
  auto* e = new (memory) BlockResampler{};
  e->config = *config;
  e->ops = *ops;
  e->user = user;
  e->current_ratio = config->ratio;
  // The header's alignment is 8, so the stamps right behind it are aligned.
  auto* base = static_cast<uint8_t*>(memory) + sizeof(BlockResampler);
  e->stamps = reinterpret_cast<uint64_t*>(base);
  // Each area starts where the previous one ends, as block_resampler_size counted. The ring
  // follows the capacity stamps, the block buffer follows capacity ring frames, and the output
  // buffer follows in_block block frames.
  e->ring = reinterpret_cast<float*>(base + sizeof(uint64_t) * config->capacity);
  e->block = e->ring + static_cast<size_t>(config->capacity) * config->channels;
  e->out = e->block + static_cast<size_t>(config->in_block) * config->channels;
  *out = e;
  return kResamplerDone;
}

int block_resampler_push(BlockResampler* e, uint64_t input_stream, uint64_t input_epoch,
                         uint64_t position, uint64_t now, const float* data, uint32_t frames,
                         uint32_t kind) {
  if (e == nullptr) return kResamplerBadArgument;
  // A finished engine takes no more input, and a stored error is returned again until reset.
  if (e->busy || e->finished) return kResamplerWrongState;
  if (e->error != 0) return e->error;
  // Frames must arrive contiguously within the current stream and epoch: position has to equal the
  // count already pushed.
  if (input_stream != e->config.input_stream || input_epoch != e->config.input_epoch ||
      position != e->pushed) {
    return kResamplerOutOfOrder;
  }
  // kind values above 2 are refused, and kind is not used any further here. A single push can be
  // at most the ring capacity.
  if (data == nullptr || frames == 0 || kind > 2 || frames > e->config.capacity) {
    return kResamplerBadArgument;
  }
  if (position + frames < position) return kResamplerOverflow;
  // After finish, no pushed frame may lie past the declared end.
  if (e->end_set && position + frames > e->end) return kResamplerWrongState;
  // last_time is shared with run, so time must not go backwards across pushes and runs.
  if (e->time_seen && e->last_time > now) return kResamplerOutOfOrder;
  // The push is all or nothing: without room for every frame, nothing is copied.
  if (e->config.capacity - e->fill < frames) return kResamplerNoRoom;
  const uint32_t channels = e->config.channels;
  if (!all_finite(data, static_cast<size_t>(frames) * channels)) return kResamplerBadArgument;

  const uint32_t capacity = e->config.capacity;
  // New frames go at the tail of the ring, fill frames after the oldest one.
  const uint32_t start = (e->read_index + e->fill) % capacity;
  copy_into_ring(e->ring, capacity, start, data, frames, channels);
  // Every frame carries its arrival time, so the age of the oldest waiting frame can be read at
  // read_index.
  for (uint32_t i = 0; i < frames; ++i) e->stamps[(start + i) % capacity] = now;
  e->fill += frames;
  e->pushed += frames;
  e->last_time = now;
  e->time_seen = true;
  return kResamplerDone;
}

int block_resampler_run(BlockResampler* e, uint64_t now, BlockSinkFn sink, void* sink_user,
                        RunStats* stats) {
  if (e == nullptr || sink == nullptr || stats == nullptr) return kResamplerBadArgument;
  if (e->busy) return kResamplerWrongState;
  *stats = RunStats{};
  if (e->error != 0) return e->error;
  // Run also advances last_time, so a later push with an earlier time is refused.
  if (e->time_seen && e->last_time > now) return kResamplerOutOfOrder;
  e->last_time = now;
  e->time_seen = true;
  if (e->finished) {
    stats->finished = true;
    return kResamplerDone;
  }
  // Staleness is stored as the engine error, so it stays until reset.
  if (engine_stale(*e, now)) return engine_fail(e, kResamplerStale);

  // Each pass makes one library call. The run ends when input starves, the drain finishes, or
  // max_calls calls were made, and leftover input waits for the next run.
  for (;;) {
    // input defaults to the block buffer, and a drain call passes it with zero frames.
    const float* input = e->block;
    uint32_t input_frames = 0;
    bool starved = false;
    if (const int rc = next_input(e, now, stats, input, input_frames, starved); rc != 0) return rc;
    if (starved) return kResamplerDone;
    if (const int rc = process_step(e, input, input_frames, sink, sink_user, stats); rc != 0) {
      return rc;
    }
    if (stats->finished || stats->calls >= e->config.max_calls) return kResamplerDone;
  }
}

int block_resampler_finish(BlockResampler* e, uint64_t input_stream, uint64_t end_position) {
  if (e == nullptr) return kResamplerBadArgument;
  if (e->busy) return kResamplerWrongState;
  if (input_stream != e->config.input_stream) return kResamplerOutOfOrder;
  if (e->error != 0) return e->error;
  // Repeating finish with the same end succeeds, while a different end is refused.
  if (e->end_set) return end_position == e->end ? kResamplerDone : kResamplerWrongState;
  // The end cannot lie before frames already pushed.
  if (end_position < e->pushed) return kResamplerWrongState;
  const uint64_t in_block = e->config.in_block;
  // Example with in_block 480 and end 1000: the last block starts at 960, so finish is allowed
  // while consumed is at most 960. With consumed 1440, that block would already have gone to the
  // library without the end flag. An end of 0 is allowed only before any block was loaded, and it
  // finishes the engine at once.
  if (end_position > 0) {
    // The block holding the last frame must not have been consumed yet, or
    // the library would never see the end-of-input flag with it.
    if ((end_position - 1) / in_block * in_block < e->consumed) return kResamplerWrongState;
  } else {
    if (e->consumed != 0) return kResamplerWrongState;
    e->finished = true;
  }
  e->end = end_position;
  e->end_set = true;
  return kResamplerDone;
}

int block_resampler_schedule_ratio(BlockResampler* e, uint64_t input_stream, uint64_t block_index,
                                   double ratio) {
  if (e == nullptr) return kResamplerBadArgument;
  if (e->busy || e->finished) return kResamplerWrongState;
  if (e->error != 0) return e->error;
  if (input_stream != e->config.input_stream) return kResamplerOutOfOrder;
  const uint64_t in_block = e->config.in_block;
  // first_open rounds consumed up to whole blocks, so a block already loaded, even partly, cannot
  // change its ratio. Example: with in_block 480, consumed 960 gives 2 and consumed 1000 gives 3.
  const uint64_t first_open = e->consumed / in_block + (e->consumed % in_block != 0 ? 1 : 0);
  if (block_index < first_open) return kResamplerOutOfOrder;
  if (!finite(ratio) || ratio < e->config.ratio_min || ratio > e->config.ratio_max) {
    return kResamplerBadArgument;
  }
  // Keeps the block_index * in_block product below from overflowing.
  if (block_index > UINT64_MAX / in_block) return kResamplerBadArgument;
  // When the end is known, the change must start at a block that begins before the end; with an
  // end of 0, no block remains.
  if (e->end_set && (e->end == 0 || block_index * in_block >= e->end)) {
    return kResamplerWrongState;
  }
  if (e->scheduled == kBlockResamplerScheduleSize) return kResamplerNoRoom;
  // Each change may differ by at most ratio_step from the ratio in force before it. That is the
  // last scheduled ratio, or the current one when the schedule is empty.
  const double previous =
      e->scheduled > 0 ? e->schedule[e->scheduled - 1].ratio : e->current_ratio;
  // Block indices must strictly increase, which load_block relies on when it checks only the head.
  if (e->scheduled > 0 && block_index <= e->schedule[e->scheduled - 1].block) {
    return kResamplerOutOfOrder;
  }
  if (std::fabs(ratio - previous) > e->config.ratio_step) return kResamplerBadArgument;
  e->schedule[e->scheduled] = RatioChange{block_index, ratio};
  e->scheduled += 1;
  return kResamplerDone;
}

int block_resampler_reset(BlockResampler* e, uint64_t input_stream, uint64_t output_stream,
                          uint64_t input_epoch, uint64_t output_epoch) {
  if (e == nullptr) return kResamplerBadArgument;
  if (e->busy) return kResamplerWrongState;
  BlockResamplerConfig& c = e->config;
  // Stream ids must strictly grow and epochs must not fall, so blocks delivered after the reset
  // carry new ids.
  if (input_stream <= c.input_stream || output_stream <= c.output_stream ||
      input_epoch < c.input_epoch || output_epoch < c.output_epoch) {
    return kResamplerOutOfOrder;
  }
  e->busy = true;
  // The library is reset first. If that fails, the engine keeps its old ids and state and is
  // marked failed.
  const int rc = e->ops.reset(e->user);
  e->busy = false;
  if (rc != 0) return engine_fail(e, kResamplerFailed);
  c.input_stream = input_stream;
  c.output_stream = output_stream;
  c.input_epoch = input_epoch;
  c.output_epoch = output_epoch;
  // Everything but the configuration is cleared, including any stored error and the schedule. The
  // ratio returns to the configured starting ratio.
  e->error = 0;
  e->read_index = 0;
  e->fill = 0;
  e->block_frames = 0;
  e->block_used = 0;
  e->scheduled = 0;
  e->drain_calls = 0;
  e->pushed = 0;
  e->consumed = 0;
  e->block_stamp = 0;
  e->produced = 0;
  e->end = 0;
  e->last_time = 0;
  e->starve_since = 0;
  e->starving = e->time_seen = e->end_set = e->loaded = false;
  e->last_block = e->draining = e->finished = false;
  e->current_ratio = c.ratio;
  return kResamplerDone;
}

int block_resampler_destroy(BlockResampler* e) {
  if (e == nullptr) return kResamplerBadArgument;
  // A busy engine is inside a library call or the sink and cannot be freed.
  if (e->busy) return kResamplerWrongState;
  e->~BlockResampler();
  std::free(e);
  return kResamplerDone;
}

// ---------------------------------------------------------------------------
// Backend

namespace {

// The library's own state per channel, by quality index, in bytes (sinc
// filter tables are shared; the per-channel buffers dominate), plus the fixed
// part of its state record.
constexpr int64_t kLibraryBytesPerChannel[3] = {439000, 140404, 59152};
constexpr int64_t kLibraryFixedBytes = 2228;

// Output/input ratios the backend is qualified for, besides a variable ratio
// near 1 (drift correction).
constexpr double kFixedRatios[] = {48000.0 / 44100.0, 44100.0 / 48000.0, 2.0, 0.5};

bool ratio_profile_supported(const BlockResamplerConfig& c) {
  // A range inside 0.999..1.001 is the variable drift-correction profile. Anything else must be
  // one fixed ratio that equals a listed value exactly.
  if (c.ratio_min >= 0.999 && c.ratio_max <= 1.001) return true;
  if (c.ratio_min != c.ratio_max) return false;
  for (double r : kFixedRatios) {
    if (c.ratio_min == r) return true;
  }
  return false;
}

}  // namespace

bool resampler_library_supported(const char* version_text) {
  // Null text fails, and otherwise the version text must contain this exact substring.
  return version_text != nullptr && std::strstr(version_text, "0.2.2") != nullptr;
}

int backend_process(void* user, const float* in, uint32_t in_frames, float* out,
                    uint32_t out_capacity, double ratio, bool last_block, uint32_t* used,
                    uint32_t* generated) {
  auto* backend = static_cast<ResamplerBackend*>(user);
  if (backend == nullptr || backend->state == nullptr || used == nullptr || generated == nullptr) {
    return -1;
  }
  // end_of_input is set only with the final block.
  SRC_DATA data{};
  data.data_in = in;
  data.data_out = out;
  data.input_frames = in_frames;
  data.output_frames = out_capacity;
  data.input_frames_used = 0;
  data.output_frames_gen = 0;
  data.end_of_input = last_block ? 1 : 0;
  data.src_ratio = ratio;
  const int rc = src_process(static_cast<SRC_STATE*>(backend->state), &data);
  // A library error code is passed through unchanged; the engine treats any nonzero result as
  // failure.
  if (rc != 0) return rc;
  // The library's counts are checked against what was offered before they are narrowed to
  // uint32_t.
  if (data.input_frames_used < 0 || data.output_frames_gen < 0 ||
      data.input_frames_used > static_cast<long>(in_frames) ||
      data.output_frames_gen > static_cast<long>(out_capacity)) {
    return -1;
  }
  *used = static_cast<uint32_t>(data.input_frames_used);
  *generated = static_cast<uint32_t>(data.output_frames_gen);
  return 0;
}

int backend_reset(void* user) {
  auto* backend = static_cast<ResamplerBackend*>(user);
  if (backend == nullptr || backend->state == nullptr) return -1;
  // Returns the library's reset result, and block_resampler_reset treats nonzero as failure.
  return src_reset(static_cast<SRC_STATE*>(backend->state));
}

int resampler_backend_create(ResamplerBackend** out, const BlockResamplerConfig* config,
                             uint32_t quality, int64_t budget, int64_t used,
                             ResamplerBudgetReport* report) {
  if (quality > kResamplerQualityFastest || out == nullptr || config == nullptr ||
      report == nullptr) {
    return kResamplerBadArgument;
  }
  *out = nullptr;
  const uint32_t ch = config->channels;
  // The backend takes 1, 2, 4, 6, 8 or 64 channels, and only the fixed block and capacity sizes.
  if (ch != 1 && ch != 2 && ch != 4 && ch != 6 && ch != 8 && ch != 64) return kResamplerBadArgument;
  if (config->in_block != kResamplerChunkFrames || config->out_block != kResamplerOutBlock ||
      config->capacity != kResamplerInputCapacity) {
    return kResamplerBadArgument;
  }
  if (!ratio_profile_supported(*config)) return kResamplerBadArgument;
  if (!resampler_library_supported(src_get_version())) return kResamplerBadArgument;
  // Signed arithmetic throughout: a caller already over budget must come out
  // negative here, not wrap to a huge unsigned amount that looks like room.
  if (budget < 0 || used < 0) return kResamplerBadArgument;
  const int64_t backend_bytes = static_cast<int64_t>(sizeof(ResamplerBackend));
  // Signed example: budget 1000000, used 200 and a backend record of 64 bytes would leave 999736.
  // The library reserve computed next must fit in that.
  const int64_t left = budget - used - backend_bytes;
  if (left < 0) return kResamplerNoRoom;
  // The reserve is the per-channel bytes for the quality times the channel count, plus the fixed
  // part. It is passed on as well, so block_resampler_create must also leave it free after the
  // engine's own size.
  const int64_t reserve = kLibraryBytesPerChannel[quality] * ch + kLibraryFixedBytes;
  if (reserve > left) return kResamplerNoRoom;

  auto* backend = new (std::nothrow) ResamplerBackend{};
  if (backend == nullptr) return kResamplerNoRoom;
  int error = 0;
  // quality is passed as the library's converter type, and the same index selects the per-channel
  // table entry.
  backend->state = src_new(static_cast<int>(quality), static_cast<int>(ch), &error);
  if (backend->state == nullptr) {
    delete backend;
    return kResamplerFailed;
  }
  // The engine's budget is what remains after the caller's use and the backend record, with the
  // library reserve that it must leave free.
  BlockResamplerConfig engine_config = *config;
  engine_config.budget = left;
  engine_config.reserve = reserve;
  const BlockResamplerOps ops{backend_process, backend_reset};
  const int rc = block_resampler_create(&backend->engine, &engine_config, &ops, backend);
  // On failure, the library state and then the backend record are released, and the engine's code
  // is returned.
  if (rc != kResamplerDone) {
    src_delete(static_cast<SRC_STATE*>(backend->state));
    delete backend;
    return rc;
  }
  *report = ResamplerBudgetReport{reserve, backend_bytes, used, left - reserve};
  *out = backend;
  return kResamplerDone;
}

BlockResampler* resampler_backend_engine(ResamplerBackend* backend) {
  return backend == nullptr ? nullptr : backend->engine;
}

int resampler_backend_destroy(ResamplerBackend* backend) {
  if (backend == nullptr) return kResamplerBadArgument;
  // When the engine refuses, the backend stays whole and destroy can be called again.
  if (backend->engine != nullptr) {
    const int rc = block_resampler_destroy(backend->engine);
    if (rc != kResamplerDone) return rc;
    backend->engine = nullptr;
  }
  if (backend->state != nullptr) src_delete(static_cast<SRC_STATE*>(backend->state));
  delete backend;
  return kResamplerDone;
}

// ---------------------------------------------------------------------------
// Stage

namespace {

bool stage_profile_supported(uint32_t input_rate, uint32_t output_rate) {
  // The stage takes only these rate pairs, and each output/input ratio is one of the backend's
  // fixed ratios.
  constexpr uint32_t kProfiles[][2] = {{44100, 48000}, {48000, 44100}, {48000, 96000}, {96000, 48000}};
  for (const auto& p : kProfiles) {
    if (p[0] == input_rate && p[1] == output_rate) return true;
  }
  return false;
}

bool stage_channels_supported(uint32_t channels) {
  // The stage does not offer the backend's 64-channel profile.
  return channels == 1 || channels == 2 || channels == 4 || channels == 6 || channels == 8;
}

// Same sticky pattern for the stage: push, pull and flush return the stored code until
// resampler_reset.
int stage_fail(ResamplerStage* stage, int code) {
  stage->error = code;
  return code;
}

}  // namespace

int resampler_create(ResamplerStage** out, uint32_t channels, uint32_t input_rate,
                     uint32_t output_rate, uint32_t frames) {
  if (out == nullptr) return kResamplerBadArgument;
  *out = nullptr;
  if (!stage_profile_supported(input_rate, output_rate)) return kResamplerBadArgument;
  if (!stage_channels_supported(channels)) return kResamplerBadArgument;
  if (frames < 1 || frames > kResamplerMaxFrames) return kResamplerBadArgument;

  auto* stage = new (std::nothrow) ResamplerStage{};
  if (stage == nullptr) return kResamplerNoRoom;

  // Example: 44100 in and 48000 out give 48000/44100, the same double division as the backend's
  // fixed list, so the exact comparison there matches.
  const double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
  BlockResamplerConfig config;
  config.channels = channels;
  config.in_block = kResamplerChunkFrames;
  config.out_block = kResamplerOutBlock;
  config.capacity = kResamplerInputCapacity;
  config.max_calls = kResamplerMaxCallsPerRun;
  config.max_drain = kResamplerMaxDrainCalls;
  // All ids start at 1 because the engine refuses zero. The stage then uses stream_id for both
  // streams and both epochs.
  config.input_stream = config.output_stream = config.input_epoch = config.output_epoch = 1;
  config.stale_ns = kResamplerStaleNs;
  config.ratio = config.ratio_min = config.ratio_max = ratio;
  // A fixed ratio with a step of 0 means no different ratio can ever be scheduled.
  config.ratio_step = 0;

  ResamplerBudgetReport report;
  // The stage record counts as already used against the overall budget.
  const int rc = resampler_backend_create(&stage->backend, &config, kResamplerQualityMedium,
                                          kResamplerBudgetBytes,
                                          static_cast<int64_t>(sizeof(ResamplerStage)), &report);
  if (rc != kResamplerDone) {
    delete stage;
    return rc;
  }
  stage->engine = resampler_backend_engine(stage->backend);
  stage->channels = channels;
  stage->frames = frames;
  stage->stream_id = 1;
  *out = stage;
  return kResamplerDone;
}

bool resampler_overloaded(const ResamplerStage* stage) {
  // At or above the pressure mark, push and flush refuse with kResamplerNoRoom until pull drains
  // the output ring.
  return stage != nullptr && stage->fill >= kResamplerPressureMark;
}

void resampler_accept_block(void* user, const OutputBlock& block) {
  auto* stage = static_cast<ResamplerStage*>(user);
  // The sink returns nothing, so failures go into stage->error, which push and flush check after
  // each run. Once it is set, later blocks are dropped.
  if (stage == nullptr || stage->error != 0) return;
  // A block must continue exactly where the last one ended, with the stage's channel count and
  // current stream id. Its input and output stream ids must also be equal, as create and reset set
  // them.
  if (block.position != stage->frames_received || block.channels != stage->channels ||
      block.output_stream != stage->stream_id || block.input_stream != block.output_stream) {
    stage->error = kResamplerOutOfOrder;
    return;
  }
  // A block that does not fit whole in the output ring is not partly copied; it marks the stage
  // overflowed.
  if (block.frames > kResamplerRingFrames - stage->fill) {
    stage->error = kResamplerOverflow;
    return;
  }
  const uint32_t start = (stage->read_index + stage->fill) % kResamplerRingFrames;
  copy_into_ring(stage->ring, kResamplerRingFrames, start, block.data, block.frames,
                 stage->channels);
  stage->fill += block.frames;
  stage->frames_received += block.frames;
}

int resampler_push(ResamplerStage* stage, const float* samples, uint32_t frames, uint64_t now) {
  if (stage == nullptr || samples == nullptr || frames < 1 || frames > kResamplerMaxFrames) {
    return kResamplerBadArgument;
  }
  if (stage->error != 0) return stage->error;
  if (stage->flushed) return kResamplerWrongState;
  if (stage->fill >= kResamplerPressureMark) return kResamplerNoRoom;
  if (!all_finite(samples, static_cast<size_t>(frames) * stage->channels)) {
    return kResamplerBadArgument;
  }

  // Input goes to the engine in chunks, each followed by a run, so output is produced during a
  // long push. Example: with a chunk of 480 frames, 1000 frames go as 480, 480 and 40.
  for (uint32_t offset = 0; offset < frames; offset += kResamplerChunkFrames) {
    const uint32_t chunk =
        frames - offset < kResamplerChunkFrames ? frames - offset : kResamplerChunkFrames;
    int rc = block_resampler_push(stage->engine, stage->stream_id, stage->stream_id,
                                  stage->frames_pushed, now,
                                  samples + static_cast<size_t>(offset) * stage->channels, chunk, 0);
    if (rc != kResamplerDone) {
      // A refused first chunk leaves nothing behind; a later one would leave
      // half a packet in the stream, so it ends the stream.
      if (offset == 0) return rc;
      return stage_fail(stage, rc);
    }
    stage->frames_pushed += chunk;
    RunStats stats;
    rc = block_resampler_run(stage->engine, now, resampler_accept_block, stage, &stats);
    // A failed run is stored on the stage, and an error raised by the sink is already on the stage
    // and is returned as is.
    if (rc != kResamplerDone) return stage_fail(stage, rc);
    if (stage->error != 0) return stage->error;
  }
  return kResamplerDone;
}

int resampler_pull(ResamplerStage* stage, float* dest, uint32_t capacity, uint64_t* index) {
  if (stage == nullptr || dest == nullptr || index == nullptr || capacity < stage->frames) {
    return kResamplerBadArgument;
  }
  if (stage->error != 0) return stage->error;
  // Only whole packets of `frames` frames are handed out. index gives the output frame index of
  // the first one, counted from the last reset.
  if (stage->fill < stage->frames) return kResamplerNotYet;
  copy_from_ring(dest, stage->ring, kResamplerRingFrames, stage->read_index, stage->frames,
                 stage->channels);
  stage->read_index = (stage->read_index + stage->frames) % kResamplerRingFrames;
  stage->fill -= stage->frames;
  *index = stage->output_index;
  stage->output_index += stage->frames;
  return kResamplerDone;
}

int resampler_flush(ResamplerStage* stage, uint64_t now) {
  if (stage == nullptr) return kResamplerBadArgument;
  if (stage->error != 0) return stage->error;
  if (stage->fill >= kResamplerPressureMark) return kResamplerNoRoom;
  // finish declares the end at frames_pushed only once. Later calls just keep running the engine
  // until the drain ends.
  if (!stage->flushed) {
    const int rc = block_resampler_finish(stage->engine, stage->stream_id, stage->frames_pushed);
    if (rc != kResamplerDone) return rc;
    stage->flushed = true;
  }
  RunStats stats;
  const int rc = block_resampler_run(stage->engine, now, resampler_accept_block, stage, &stats);
  if (rc != kResamplerDone) return stage_fail(stage, rc);
  if (stage->error != 0) return stage->error;
  // kResamplerNotYet means the drain is still going, so pull output and call again.
  return stats.finished ? kResamplerDone : kResamplerNotYet;
}

int resampler_reset(ResamplerStage* stage) {
  if (stage == nullptr) return kResamplerBadArgument;
  // block_resampler_reset needs a larger id, and none follows the largest value.
  if (stage->stream_id == UINT64_MAX) return kResamplerOverflow;
  const uint64_t next = stage->stream_id + 1;
  // One new id serves as both stream ids and both epochs, which meets the engine reset's ordering
  // rules.
  const int rc = block_resampler_reset(stage->engine, next, next, next, next);
  if (rc != kResamplerDone) return stage_fail(stage, rc);
  stage->stream_id = next;
  // Output still waiting in the stage ring is dropped along with the counters.
  stage->read_index = 0;
  stage->fill = 0;
  stage->frames_pushed = 0;
  stage->frames_received = 0;
  stage->output_index = 0;
  stage->flushed = false;
  stage->error = 0;
  return kResamplerDone;
}

int resampler_destroy(ResamplerStage* stage) {
  if (stage == nullptr) return kResamplerBadArgument;
  const int rc = resampler_backend_destroy(stage->backend);
  // Only a busy engine keeps the stage alive. Any other result still frees the stage record.
  if (rc == kResamplerWrongState) return rc;
  delete stage;
  return kResamplerDone;
}

}  // namespace quillon
