// Engine status lines: one compact JSON object per line on standard output
// (descriptor 1, which the engine has made non-blocking). Every line is built
// in a fixed caller-owned buffer and handed to the system with one `write`;
// a line that does not fit its buffer is dropped whole, and the write's result
// is not examined, so the engine never waits for its reader.
// Not here: when lines are due, or resetting the peaks after a line.
// Media thread only (and setup, for the ready line); nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bridge_output.h"
#include "net.h"

namespace quillon {

struct MergeState;
struct MergeStats;

// Buffer sizes (bytes, including room for a terminating NUL, so a line is
// written only when it is 1 to size - 1 bytes long).
constexpr size_t kReadyLineBytes = 384;        // bridge ready line
constexpr size_t kStatsLineBytes = 2048;       // bridge stats line
constexpr size_t kRedundancyBlockBytes = 512;  // "rx_a" .. "both_inputs_down"
constexpr size_t kTxBlockBytes = 100;          // one {"sent","send_errors"} object
constexpr size_t kPeakArrayBytes = 100;        // bridge level array (up to 8 values)
constexpr size_t kRepackPeakArrayBytes = 579;  // repack level array (up to 64 values)

// ---------------------------------------------------------------------------
// Primitives, shared by the bridge and repack lines.

// Text being built in a fixed buffer. Once an append does not fit,
// `overflow` is set and later appends do nothing: a line with overflow is
// never written. `data` stays NUL-terminated.
struct StatusText {
  char* data = nullptr;
  size_t capacity = 0;  // bytes of `data`, the terminating NUL included
  size_t length = 0;    // bytes used, NUL excluded
  bool overflow = false;
};

// Starts an empty text in `buffer`. A capacity of 0 or a missing buffer
// gives a text that is already overflowed.
void status_text_init(StatusText& t, char* buffer, size_t capacity);
// Appends `length` bytes (or the NUL-terminated `text`) as they are.
void status_append_raw(StatusText& t, const char* text, size_t length);
void status_append_raw(StatusText& t, const char* text);
// Appends "," unless the text is empty or ends with '{', '[' or ':', so
// members and array elements can be appended without tracking "first".
void status_append_comma(StatusText& t);
void status_append_u64(StatusText& t, uint64_t value);
void status_append_bool(StatusText& t, bool value);
// Appends `text` in double quotes. The engine's texts need no escaping; a
// text that would (a quote, a backslash or a control byte) sets overflow, so
// no malformed line can be written.
void status_append_string(StatusText& t, const char* text);
// Appends `"key":` after a comma where one is due (see status_append_comma).
void status_append_key(StatusText& t, const char* key);
// A member: key, then a value.
void status_field_u64(StatusText& t, const char* key, uint64_t value);
void status_field_bool(StatusText& t, const char* key, bool value);
void status_field_string(StatusText& t, const char* key, const char* text);
// A member whose value is ready-made JSON text (an array, an object, null).
void status_field_raw(StatusText& t, const char* key, const char* json);

// Writes `length` bytes to descriptor 1 with one `write` when the length is
// 1 to `capacity` - 1; the result of the write is ignored (a full pipe loses
// the line, a short write leaves it cut). 1 when the write was issued, 0 when
// the line was dropped for its size.
int status_write(const char* data, size_t length, size_t capacity);
// The same for a built text: dropped when it overflowed. Nothing in the
// product calls it; the line writers use status_write with their buffers.
int status_write_text(const StatusText& t);

// Setup: makes descriptor 1 non-blocking so a slow or absent reader costs
// lines, never a stall. The flag belongs to the open file description, which
// a terminal shares with the user's shell, so the flags as they were go to
// `saved_flags` (-1 when they could not be read) for status_output_restore.
// 0, or -1 with errno when the flags cannot be read or set.
int status_output_nonblocking(int* saved_flags);
// End of a run: puts descriptor 1's flags back as saved; a negative value
// (nothing was saved) leaves them alone.
void status_output_restore(int saved_flags);

// Level array: "null" when `valid` is false, else "[v0,v1,...]" with the
// first `count` values. An array that does not fit `capacity` (NUL
// included) is written as "null". Returns the text's length, or -1 (nothing
// usable) when `out` is missing or `capacity` is below 5.
int format_level_array(const uint32_t* values, uint32_t count, bool valid, char* out,
                       size_t capacity);
// The level array of a `PeakRecord`; a count above 8 is not a valid record
// and gives "null".
int format_peak_array(const PeakRecord& peaks, char* out, size_t capacity);

// Text of a PTP observer status code: -6..1 as listed, "unknown" otherwise.
const char* observer_status_text(int32_t code);

// ---------------------------------------------------------------------------
// Bridge lines.

// The bridge ready line into `out`; its length, or -1 when it does not fit or
// an address cannot be turned into text. Addresses in network byte order are
// taken from the endpoints' `address`; ports in host order.
int format_ready_line(char* out, size_t capacity, const NetEndpoint& input_a, uint16_t input_port,
                      const NetEndpoint& output_a, uint16_t output_port, uint32_t own_ssrc,
                      bool redundant_input, bool redundant_output, uint32_t pcm_rate);
// Setup, once, with "--json-status": formats into a 384-byte buffer and writes.
void write_ready_line(const NetEndpoint& input_a, uint16_t input_port, const NetEndpoint& output_a,
                      uint16_t output_port, uint32_t own_ssrc, bool redundant_input,
                      bool redundant_output, uint32_t pcm_rate);

// The redundancy block ("rx_a" through "both_inputs_down", without braces):
// the fixed no-B text when `stats` is null. Length, or -1 when it does not fit.
int format_redundancy_block(const MergeStats* stats, char* out, size_t capacity);

// The bridge stats line into `out`; its length, or -1 when it or one of its
// parts does not fit. `merge` is null without input B; with it the merge's
// statistics are taken at `now` (monotonic ns). `preview` is the PTP egress
// preview; without it "ptp_egress" and "ptp_observer" read "disabled" and
// `egress_qualified` and `observer_status` are not used.
int format_bridge_stats(char* out, size_t capacity, const BridgeStats& stats,
                        const MergeState* merge, uint64_t now, bool output_b, bool final,
                        bool preview, bool egress_qualified, int32_t observer_status);
// Media thread: formats into a 2048-byte buffer and writes; nothing on failure.
void write_bridge_stats(const BridgeStats& stats, const MergeState* merge, uint64_t now,
                        bool output_b, bool final, bool preview, bool egress_qualified,
                        int32_t observer_status);

}  // namespace quillon
