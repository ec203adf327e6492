// SMPTE ST 337 data-burst detectors for one AES3 channel pair.
// Each pair runs three detectors: 0 reads the pair as one word stream
// (subframe 1 then subframe 2 of every frame), 1 reads subframe 1 alone and
// 2 subframe 2 alone. A detector recognises a burst's preamble (Pa, Pb, Pc,
// Pd and, for the extended data type, Pe and Pf) in 16-, 20- or 24-bit words,
// records the last burst, skips over its payload and counts what it saw.
// Not here: any verdict on audio. The detectors are diagnostics only; nothing
// the engine outputs depends on them. Media thread only; no allocation.
#pragma once

#include <cstdint>

namespace quillon {

// Detector indices within a pair.
constexpr uint32_t kBurstPairStream = 0;  // both subframes, interleaved
constexpr uint32_t kBurstSubframe1 = 1;
constexpr uint32_t kBurstSubframe2 = 2;
constexpr uint32_t kBurstDetectorsPerPair = 3;

// `BurstDetector::event`: the last thing that happened to the detector.
enum BurstEvent : uint8_t {
  kBurstEventNone = 0,
  kBurstEventRecognised = 1,
  kBurstEventConflict = 2,    // overlapped a burst recorded by a sibling detector
  kBurstEventFaultyFrame = 3, // reset because the pair failed its frame checks
  kBurstEventEngineReset = 4,
  kBurstEventPreambleFailure = 5,
};

// `BurstDetector::state`: how far into a preamble the candidate has got.
enum BurstState : uint8_t {
  kBurstIdle = 0,
  kBurstSawPa = 1,
  kBurstSawPb = 2,
  kBurstSawPc = 3,
  kBurstSawPd = 4,  // extended data type: Pe and Pf follow
  kBurstSawPe = 5,
};

// Flags in `notes` / `candidate_notes`.
enum BurstNote : uint8_t {
  kBurstNoteZeroRun = 1,      // at least four idle words <= 15 came just before Pa
  kBurstNoteValidity = 2,     // a V bit was set on a preamble word
  kBurstNoteLowBits = 8,      // Pc bits below its 16-bit burst info, or Pf, not zero
  kBurstNoteStreamType = 16,  // exactly one of: data type 2; data stream number 7
};

// ST 337 Pc: data type in bits 0-4 (31 = extended type), data stream number
// in bits 13-15 of the 16-bit burst info.
constexpr uint32_t kBurstExtendedType = 31;

// One detector. Counters are unsigned 64-bit and saturate at their maximum;
// frame numbers are the receive engine's frame counter.
struct BurstDetector {
  uint64_t bursts = 0;             // bursts recognised
  uint64_t preamble_failures = 0;  // candidates whose words after Pa did not match
  uint64_t abandoned = 0;          // candidates or running bursts given up
  uint64_t changes = 0;            // bursts whose type or stream differs from the one before
  uint64_t conflicts = 0;          // bursts overlapping a sibling's recorded burst
  uint64_t shadowed = 0;           // first words seen inside a sibling's recorded burst
  uint64_t start = 0;              // frame of the recorded burst's Pa
  uint64_t end = 0;                // last frame of the recorded burst (inclusive)
  uint64_t candidate_start = 0;    // frame of the candidate's Pa
  uint32_t pc = 0, pd = 0, pe = 0, pf = 0;  // recorded burst's words, shifted to its word size
  uint32_t candidate_pc = 0, candidate_pd = 0, candidate_pe = 0;
  uint32_t skip = 0;               // payload words still to skip
  uint8_t event = kBurstEventNone;
  uint8_t word_bits = 0;           // 16, 20 or 24 for the recorded burst; 0 = none recorded
  uint8_t notes = 0;               // BurstNote flags of the recorded burst
  uint8_t state = kBurstIdle;
  uint8_t candidate_bits = 0;      // word size of the candidate
  uint8_t candidate_notes = 0;     // BurstNote flags collected for the candidate
  uint8_t zero_run = 0;            // idle words <= 15 in a row, counted up to 4
};

// Advances detector `index` of the pair's three detectors (`pair` points at
// all three) by one 24-bit word. `frame` is the engine's frame number;
// `first_word` is set for a word that opens a frame for this detector (always
// for detectors 1 and 2; subframe 1's word for detector 0).
void burst_detector_feed(BurstDetector* pair, uint32_t index, uint32_t word, bool validity,
                         uint64_t frame, bool first_word);

// Records detector `index`'s candidate as a burst, with Pf value `pf` (0 for a
// burst that is not of the extended type), and checks it against the siblings.
void burst_detector_accept(BurstDetector* pair, uint32_t index, uint32_t pf);

// Drops the candidate and the recorded burst; counts an abandoned burst when
// the detector was busy. `event` is kBurstEventFaultyFrame or
// kBurstEventEngineReset. Counters other than `abandoned` are kept.
void burst_detector_reset(BurstDetector& d, uint8_t event);

}  // namespace quillon
