#include "am824_bursts.h"

#include <cstdint>

namespace quillon {

namespace {

// ST 337 preamble words, left-justified in the 24-bit AES3 sample.
constexpr uint32_t kPa24 = 0x96F872;
constexpr uint32_t kPb24 = 0xA54E1F;
constexpr uint32_t kPa20 = 0x6F8720;  // with the 4 unused low bits cleared
constexpr uint32_t kPb20 = 0x54E1F;   // word >> 4
constexpr uint32_t kPa16 = 0xF87200;  // with the 4 unused low bits cleared
constexpr uint32_t kPb16 = 0x4E1F0;   // word >> 4
constexpr uint8_t kZeroRunFull = 4;
constexpr uint32_t kIdleWordMax = 15;
constexpr uint32_t kTypeMask = 0x1F;            // Pc data type
constexpr uint32_t kTypeAndStreamMask = 0xE01F; // Pc data type and data stream number
constexpr uint32_t kStreamBits = 0xFFFFE000;
constexpr uint32_t kStream7 = 0xE000;
constexpr uint32_t kPeMax = 0xFFFF;

void sat_add(uint64_t& v, uint64_t n) { v = (v > UINT64_MAX - n) ? UINT64_MAX : v + n; }

// A 16-bit word fills the top 16 bits of the sample; anything in bits 7-4
// means it is not a clean 16-bit word.
bool low_nibble_fault(uint32_t g, uint32_t w) { return g == 16 && (w & 0xF0u) != 0; }

// The candidate's Pc as the 16-bit ST 337 burst info.
uint32_t candidate_info(const BurstDetector& d) { return d.candidate_pc >> (d.candidate_bits - 16); }

bool holds_frame(const BurstDetector& d, uint64_t frame) {
  return d.word_bits != 0 && d.start <= frame && frame <= d.end;
}

// Detectors 1 and 2 defer to the pair stream's burst; the pair stream defers
// to either subframe's.
bool inside_sibling(const BurstDetector* pair, uint32_t index, uint64_t frame) {
  if (index != kBurstPairStream) return holds_frame(pair[kBurstPairStream], frame);
  return holds_frame(pair[kBurstSubframe1], frame) || holds_frame(pair[kBurstSubframe2], frame);
}

void clear_burst(BurstDetector& d) {
  d.zero_run = 0;
  d.state = kBurstIdle;
  d.word_bits = 0;
  d.notes = 0;
  d.skip = 0;
  d.start = 0;
  d.end = 0;
  d.pc = d.pd = d.pe = d.pf = 0;
}

void preamble_failure(BurstDetector& d) {
  sat_add(d.preamble_failures, 1);
  sat_add(d.abandoned, 1);
  d.event = kBurstEventPreambleFailure;
  clear_burst(d);
}

// Word size of a Pa word: 24, 20 or 16; 0 when the word is no Pa.
uint32_t pa_word_bits(uint32_t w) {
  if (w == kPa24) return 24;
  if ((w & ~0xFu) == kPa20) return 20;
  if ((w & ~0xFu) == kPa16) return 16;
  return 0;
}

bool is_pb(uint32_t g, uint32_t w) {
  if (low_nibble_fault(g, w)) return false;
  switch (g) {
    case 24: return w == kPb24;
    case 20: return (w >> 4) == kPb20;
    case 16: return (w >> 4) == kPb16;
    default: return false;
  }
}

bool overlaps(const BurstDetector& a, const BurstDetector& b) {
  return b.word_bits != 0 && a.start <= b.end && b.start <= a.end;
}

// One word of a candidate past Pa. Returns false on a preamble failure.
bool advance_candidate(BurstDetector* pair, uint32_t index, uint32_t w) {
  BurstDetector& d = pair[index];
  const uint32_t g = d.candidate_bits;
  if (g != 16 && g != 20 && g != 24) return false;  // no Pa behind this candidate
  const uint32_t h = w >> (24 - g);
  const bool clean = !low_nibble_fault(g, w);
  switch (d.state) {
    case kBurstSawPa:
      if (!is_pb(g, w)) return false;
      d.state = kBurstSawPb;
      return true;
    case kBurstSawPb:
      d.candidate_pc = h;
      // Pc bits 5-6 (sample bits 13-14) carry the data mode: 0 for 16-bit,
      // 1 for 20-bit, 2 for 24-bit words; it must agree with the Pa found.
      if (!clean || ((w >> 13) & 0x3u) != (g - 16) / 4) return false;
      d.state = kBurstSawPc;
      return true;
    case kBurstSawPc:
      d.candidate_pd = h;
      if (!clean) return false;
      if ((candidate_info(d) & kTypeMask) != kBurstExtendedType) {
        burst_detector_accept(pair, index, 0);
        return true;
      }
      // Extended type: Pd must at least cover Pe and Pf.
      if (h < 2 * g) return false;
      d.state = kBurstSawPd;
      return true;
    case kBurstSawPd:
      d.candidate_pe = h;
      if (!clean || h > kPeMax) return false;
      d.state = kBurstSawPe;
      return true;
    case kBurstSawPe:
      if (!clean) return false;
      burst_detector_accept(pair, index, h);
      return true;
    default:
      return false;
  }
}

}  // namespace

void burst_detector_feed(BurstDetector* pair, uint32_t index, uint32_t word, bool validity,
                         uint64_t frame, bool first_word) {
  if (pair == nullptr || index >= kBurstDetectorsPerPair) return;
  BurstDetector& d = pair[index];
  const uint32_t w = word & 0xFFFFFFu;

  if (d.skip > 0) {
    --d.skip;
    return;
  }

  if (d.state != kBurstIdle) {
    if (validity) d.candidate_notes |= kBurstNoteValidity;
    if (!advance_candidate(pair, index, w)) preamble_failure(d);
    return;
  }

  const bool shadowed = inside_sibling(pair, index, frame);
  if (first_word && shadowed) sat_add(d.shadowed, 1);
  const uint32_t g = (first_word && !shadowed) ? pa_word_bits(w) : 0;
  if (g != 0) {
    d.candidate_bits = static_cast<uint8_t>(g);
    d.candidate_start = frame;
    d.state = kBurstSawPa;
    d.candidate_notes = static_cast<uint8_t>((d.zero_run == kZeroRunFull ? kBurstNoteZeroRun : 0) |
                                             (validity ? kBurstNoteValidity : 0));
    d.candidate_pc = d.candidate_pd = d.candidate_pe = 0;
    d.zero_run = 0;
    return;
  }
  if (w <= kIdleWordMax) {
    if (d.zero_run < kZeroRunFull) ++d.zero_run;
  } else {
    d.zero_run = 0;
  }
}

void burst_detector_accept(BurstDetector* pair, uint32_t index, uint32_t pf) {
  if (pair == nullptr || index >= kBurstDetectorsPerPair) return;
  BurstDetector& d = pair[index];
  const uint32_t g = d.candidate_bits;
  if (g < 16 || g > 24) return;  // no candidate to record
  const uint32_t info = candidate_info(d);
  const bool extended = (info & kTypeMask) == kBurstExtendedType;

  if (d.word_bits != 0) {
    const uint32_t recorded = d.pc >> (d.word_bits - 16);
    if (((recorded ^ info) & kTypeAndStreamMask) != 0 || (extended && d.pe != d.candidate_pe)) {
      sat_add(d.changes, 1);
    }
  }

  sat_add(d.bursts, 1);
  d.event = kBurstEventRecognised;
  d.word_bits = static_cast<uint8_t>(g);
  d.pc = d.candidate_pc;
  d.pd = d.candidate_pd;
  d.pe = d.candidate_pe;
  d.pf = pf;

  uint8_t notes = d.candidate_notes;
  if ((d.candidate_pc & ((1u << (g - 16)) - 1u)) != 0 || pf != 0) notes |= kBurstNoteLowBits;
  const bool type2 = (info & kTypeMask) == 2;
  const bool stream7 = (info & kStreamBits) == kStream7;
  if (type2 != stream7) notes |= kBurstNoteStreamType;
  d.notes = notes;

  // Pd is the payload length in bits; the payload fills whole words.
  const uint64_t words = (static_cast<uint64_t>(d.candidate_pd) + g - 1) / g;
  uint64_t skip = 0;
  uint64_t span = 0;  // frames from Pa to the burst's last frame
  if (index == kBurstPairStream) {
    const uint64_t even = words + (words & 1u);  // two words per frame
    span = even / 2 + 1;
    skip = even;
  } else {
    span = words + 3;
    skip = words;
  }
  // Pe and Pf of an extended burst are counted in Pd but were read already.
  if (extended) skip = skip >= 2 ? skip - 2 : 0;
  d.skip = static_cast<uint32_t>(skip > UINT32_MAX ? UINT32_MAX : skip);
  d.start = d.candidate_start;
  d.end = d.candidate_start;
  sat_add(d.end, span);
  d.state = kBurstIdle;
  d.zero_run = 0;

  // Two detectors of one pair claiming the same frames disagree on how the
  // pair is laid out; both are marked.
  const uint32_t siblings[2][2] = {{kBurstSubframe1, kBurstSubframe2},
                                   {kBurstPairStream, kBurstPairStream}};
  const uint32_t* list = index == kBurstPairStream ? siblings[0] : siblings[1];
  const uint32_t count = index == kBurstPairStream ? 2 : 1;
  bool any = false;
  for (uint32_t i = 0; i < count; ++i) {
    BurstDetector& s = pair[list[i]];
    if (!overlaps(d, s)) continue;
    if (s.event != kBurstEventConflict) sat_add(s.conflicts, 1);
    s.event = kBurstEventConflict;
    d.event = kBurstEventConflict;
    any = true;
  }
  if (any) sat_add(d.conflicts, 1);
}

void burst_detector_reset(BurstDetector& d, uint8_t event) {
  if (d.state != kBurstIdle || d.skip != 0) sat_add(d.abandoned, 1);
  d.event = event;
  clear_burst(d);
}

}  // namespace quillon
