// AM824 encoder: one block of 48 float frames at 48 kHz becomes the payload
// of an AM824 RTP packet (IEC 60958 subframes as AM824 quadlets, as carried
// by SMPTE ST 2110-31), with a fixed professional AES3 channel-status block
// spread over 192 consecutive frames. The block position follows the RTP
// timestamps, so a lost packet does not put the channel-status blocks out of
// step. Not here: sockets, headers, resampling or sample-rate changes.
// Init is setup (or an output restart); encode runs on the media thread and
// allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillon {

constexpr uint64_t kAm824EncoderProfile = 1;        // the only profile: 48 kHz, 48 frames
constexpr uint32_t kAm824EncoderRate = 48000;        // Hz
constexpr uint32_t kAm824EncoderFrames = 48;         // frames per packet
constexpr uint32_t kAm824EncoderMaxChannels = 6;
constexpr uint32_t kAm824EncoderBlockFrames = 192;   // one channel-status block
constexpr size_t kAm824EncoderQuadletBytes = 4;      // label + 24-bit sample
constexpr size_t kAm824EncoderSampleBytes = 3;       // 24-bit big-endian sample

struct Am824Encoder {
  uint64_t profile = 0;          // kAm824EncoderProfile after init; 0 = not initialised
  uint64_t origin = 0;           // frame number of block position 0
  uint32_t rate = 0;             // Hz, 48000
  uint32_t frames = 0;           // frames per packet, 48
  uint32_t channels = 0;         // 2, 4 or 6
  bool started = false;          // a packet has been encoded since init
  uint32_t last_timestamp = 0;   // RTP timestamp of the last packet encoded
  uint64_t position = 0;         // frame number of the last packet's first frame
};

// Setup (and on every output-stream restart, so the block position starts
// over at 0). 0, or -1 when `enc` is missing or `channels` is not 2, 4 or 6.
int am824_encoder_init(Am824Encoder* enc, uint32_t channels);

// Media thread. Encodes 48 interleaved frames of `enc->channels` floats
// (full scale +-1.0) carrying RTP timestamp `timestamp` into `out`
// (`enc->channels` x 192 bytes). `*out_length` is 0 unless the answer is 0.
// 0 and the payload; -1 for a bad argument, a too small `capacity`, or a
// sample that is NaN or infinite (nothing written); -2 when the timestamp is
// not a positive multiple of 48 frames after the last one. Nothing in the
// encoder changes unless the answer is 0.
int am824_encode_block(Am824Encoder* enc, const float* samples, uint32_t frame_count,
                       uint32_t timestamp, uint8_t* out, size_t capacity, size_t* out_length);

// The packing step of `am824_encode_block`: writes 48 frames of quadlets
// whose first frame has frame number `position`, from 24-bit big-endian
// samples (`sample_bytes` must be `channels` x 144). `channel_status` must be
// set (the fixed block is the only one this encoder sends). 0; -2 when
// `expected_profile` differs from the encoder's; -1 for any other failed
// check (missing, wrapping or overlapping buffers, sizes, position below
// `origin` or within 47 frames of 2^64).
int am824_pack_frames(const Am824Encoder* enc, uint64_t expected_profile, uint64_t position,
                      bool channel_status, const uint8_t* samples, size_t sample_bytes,
                      uint8_t* out, size_t capacity);

}  // namespace quillon
