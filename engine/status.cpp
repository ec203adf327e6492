/*
 * Builds the bridge's one-line JSON status records (the ready event and the stats event) into
 * caller buffers and writes each finished line to standard output. A StatusText holds the buffer,
 * its capacity, the length so far and a sticky overflow flag. Every append checks that flag first,
 * so once something does not fit or is refused, all later appends do nothing and finish() turns
 * the line into -1. Commas come from status_append_comma, which looks at the last byte written.
 * The stats line builds its peak arrays, redundancy block and "tx_b" in separate buffers before
 * splicing them into the main line.
 */
#include "status.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "merge.h"

namespace quillon {
namespace {

// Observer status codes -6..1, indexed by code + 6.
constexpr const char* kObserverStatusText[8] = {
    "clock-snapshot-unavailable",  // -6
    "port-properties-refused",     // -5
    "clock-evidence-unqualified",  // -4
    "management-exchange-failed",  // -3
    "untrusted-clock-endpoint",    // -2
    "invalid-configuration",       // -1
    "observed",                    // 0
    "pending",                     // 1
};
// Bounds for observer_status_text; the eight table entries cover exactly -6..1.
constexpr int32_t kObserverStatusFirst = -6;
constexpr int32_t kObserverStatusLast = 1;

// Without input B the redundancy block is always this text.
constexpr char kNoRedundancyBlock[] =
    "\"rx_a\":null,\"rx_b\":null,\"merge_mismatches\":0,\"merge_sequence_rejects\":0,"
    "\"both_inputs_down\":false";

// Gives the line length, or -1 when the text overflowed or stayed empty, so callers write only
// positive results.
int finish(const StatusText& t) {
  return (t.overflow || t.length == 0) ? -1 : static_cast<int>(t.length);
}

// Writes "key":{...}; the first field gets no comma because the last byte is then '{'.
void append_leg(StatusText& t, const char* key, const MergeLegStats& leg) {
  status_append_key(t, key);
  status_append_raw(t, "{");
  status_field_u64(t, "packets", leg.packets);
  status_field_u64(t, "accepted", leg.accepted);
  status_field_u64(t, "duplicates", leg.duplicates);
  status_field_u64(t, "invalid", leg.invalid);
  status_field_u64(t, "late", leg.late);
  status_field_bool(t, "active", leg.active);
  status_append_raw(t, "}");
}

// Writes only the object, with no key; callers append the key themselves.
void append_tx(StatusText& t, const TxCounters& tx) {
  status_append_raw(t, "{");
  status_field_u64(t, "sent", tx.sent);
  status_field_u64(t, "send_errors", tx.send_errors);
  status_append_raw(t, "}");
}

}  // namespace

// --- primitives -------------------------------------------------------------

void status_text_init(StatusText& t, char* buffer, size_t capacity) {
  // A null buffer or zero capacity starts out overflowed, so no append ever writes through it.
  t.data = buffer;
  t.capacity = capacity;
  t.length = 0;
  t.overflow = buffer == nullptr || capacity == 0;
  if (!t.overflow) buffer[0] = '\0';
}

void status_append_raw(StatusText& t, const char* text, size_t length) {
  if (t.overflow) return;
  // Keeps length below capacity so the NUL always fits. With capacity 8 and length 5, appending 3
  // bytes overflows (3 >= 3), while 2 bytes fit, leaving length 7 and the NUL at index 7.
  if (text == nullptr || length >= t.capacity - t.length) {  // keeps a byte for the NUL
    t.overflow = true;
    return;
  }
  std::memcpy(t.data + t.length, text, length);
  t.length += length;
  t.data[t.length] = '\0';
}

void status_append_raw(StatusText& t, const char* text) {
  if (text == nullptr) {
    t.overflow = true;
    return;
  }
  status_append_raw(t, text, std::strlen(text));
}

// Does nothing on empty text, and adds no comma after '{', '[' or ':'. This way the first member
// of an object or array, and the value after a key, go bare.
void status_append_comma(StatusText& t) {
  if (t.overflow || t.length == 0) return;
  const char last = t.data[t.length - 1];
  if (last != '{' && last != '[' && last != ':') status_append_raw(t, ",", 1);
}

void status_append_u64(StatusText& t, uint64_t value) {
  // Digits fill the array from its end. For 105, '5' goes to index 19, '0' to 18 and '1' to 17;
  // with n = 3 the append starts at digits + 17.
  char digits[20];  // 2^64 - 1 has 20 decimal digits
  size_t n = 0;
  // The do-while makes a value of 0 print as "0" rather than nothing.
  do {
    digits[sizeof digits - 1 - n] = static_cast<char>('0' + value % 10);
    value /= 10;
    ++n;
  } while (value != 0);
  status_append_raw(t, digits + sizeof digits - n, n);
}

void status_append_bool(StatusText& t, bool value) {
  status_append_raw(t, value ? "true" : "false");
}

void status_append_string(StatusText& t, const char* text) {
  if (text == nullptr) {
    t.overflow = true;
    return;
  }
  // Refuse rather than escape: the engine's own texts never need it, and a
  // text that did would otherwise corrupt the line.
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) {
      t.overflow = true;
      return;
    }
  }
  status_append_raw(t, "\"", 1);
  status_append_raw(t, text);
  status_append_raw(t, "\"", 1);
}

// Comma, quoted key, then ':'; the value that follows sees ':' and gets no comma.
void status_append_key(StatusText& t, const char* key) {
  status_append_comma(t);
  status_append_string(t, key);
  status_append_raw(t, ":", 1);
}

void status_field_u64(StatusText& t, const char* key, uint64_t value) {
  status_append_key(t, key);
  status_append_u64(t, value);
}

void status_field_bool(StatusText& t, const char* key, bool value) {
  status_append_key(t, key);
  status_append_bool(t, value);
}

void status_field_string(StatusText& t, const char* key, const char* text) {
  status_append_key(t, key);
  status_append_string(t, text);
}

// The json text is inserted verbatim, unchecked, so the caller must pass a complete JSON value.
void status_field_raw(StatusText& t, const char* key, const char* json) {
  status_append_key(t, key);
  status_append_raw(t, json);
}

int status_write(const char* data, size_t length, size_t capacity) {
  // Refuses empty data and any length that is not below capacity, that is, a text that left no
  // room for its NUL.
  if (data == nullptr || length == 0 || length >= capacity) return 0;
  // One system call per line so lines never interleave; descriptor 1 is
  // non-blocking and SIGPIPE ignored, so a full or closed pipe costs the
  // line, never a stall. A short write is not completed.
  const ssize_t written = ::write(STDOUT_FILENO, data, length);
  (void)written;
  // Reports 1 whenever the write was attempted, even if it failed or was short.
  return 1;
}

int status_write_text(const StatusText& t) {
  if (t.overflow) return 0;
  return status_write(t.data, t.length, t.capacity);
}

// Stores the original flags, or -1 when they could not be read, for status_output_restore. It
// returns -1 if either fcntl call fails; a failed F_SETFL still leaves the saved flags in place.
int status_output_nonblocking(int* saved_flags) {
  const int flags = fcntl(STDOUT_FILENO, F_GETFL);
  if (saved_flags != nullptr) *saved_flags = flags < 0 ? -1 : flags;
  if (flags < 0) return -1;
  return fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

void status_output_restore(int saved_flags) {
  // A saved value of -1 means there was nothing to restore.
  if (saved_flags >= 0) (void)fcntl(STDOUT_FILENO, F_SETFL, saved_flags);
}

int format_level_array(const uint32_t* values, uint32_t count, bool valid, char* out,
                       size_t capacity) {
  // The capacity must hold "null" and its NUL (5 bytes), so the fallback below always fits.
  if (out == nullptr || capacity < sizeof "null") return -1;
  StatusText t;
  status_text_init(t, out, capacity);
  // Null values are accepted only with a zero count, which gives "[]".
  if (valid && (values != nullptr || count == 0)) {
    status_append_raw(t, "[", 1);
    // The comma check skips the first element. For values {3, 17} the text grows "[", "[3",
    // "[3,17", "[3,17]", and the call returns 6.
    for (uint32_t i = 0; i < count; ++i) {
      status_append_comma(t);
      status_append_u64(t, values[i]);
    }
    status_append_raw(t, "]", 1);
    if (!t.overflow) return static_cast<int>(t.length);
  }
  // When the array is invalid, the values are missing or the array overflowed, any partial text is
  // overwritten with "null" and 4 is returned.
  std::memcpy(out, "null", sizeof "null");
  return 4;
}

int format_peak_array(const PeakRecord& peaks, char* out, size_t capacity) {
  // The element limit comes from the array's own size. A count above it is treated as invalid and
  // prints "null" instead of reading past the array.
  const uint32_t max = sizeof peaks.values / sizeof peaks.values[0];
  return format_level_array(peaks.values, peaks.count, peaks.valid && peaks.count <= max, out,
                            capacity);
}

const char* observer_status_text(int32_t code) {
  // Range check before indexing: code + 6 would overflow near INT32_MAX.
  if (code < kObserverStatusFirst || code > kObserverStatusLast) return "unknown";
  // Subtracting the first code maps -6 to slot 0 and 1 to slot 7.
  return kObserverStatusText[code - kObserverStatusFirst];
}

// --- bridge lines -------------------------------------------------------------

int format_ready_line(char* out, size_t capacity, const NetEndpoint& input_a, uint16_t input_port,
                      const NetEndpoint& output_a, uint16_t output_port, uint32_t own_ssrc,
                      bool redundant_input, bool redundant_output, uint32_t pcm_rate) {
  char input_text[INET_ADDRSTRLEN];
  char output_text[INET_ADDRSTRLEN];
  in_addr in{};
  in.s_addr = input_a.address;
  // The addresses are read as network-order s_addr values; if conversion fails, the line is
  // dropped with -1.
  if (inet_ntop(AF_INET, &in, input_text, sizeof input_text) == nullptr) return -1;
  in.s_addr = output_a.address;
  if (inet_ntop(AF_INET, &in, output_text, sizeof output_text) == nullptr) return -1;

  StatusText t;
  status_text_init(t, out, capacity);
  status_append_raw(t, "{");
  status_field_string(t, "event", "ready");
  status_field_string(t, "input_address", input_text);
  status_field_u64(t, "input_port", input_port);
  status_field_string(t, "output_address", output_text);
  status_field_u64(t, "output_port", output_port);
  status_field_u64(t, "output_ssrc", own_ssrc);
  status_field_bool(t, "redundant_input", redundant_input);
  status_field_bool(t, "redundant_output", redundant_output);
  status_field_u64(t, "pcm_rate", pcm_rate);
  // The newline is counted in the length, so the single write carries the whole line.
  status_append_raw(t, "}\n");
  return finish(t);
}

void write_ready_line(const NetEndpoint& input_a, uint16_t input_port, const NetEndpoint& output_a,
                      uint16_t output_port, uint32_t own_ssrc, bool redundant_input,
                      bool redundant_output, uint32_t pcm_rate) {
  char line[kReadyLineBytes];
  const int n = format_ready_line(line, sizeof line, input_a, input_port, output_a, output_port,
                                  own_ssrc, redundant_input, redundant_output, pcm_rate);
  // Only a positive length is written; an overflowed line is dropped silently.
  if (n > 0) status_write(line, static_cast<size_t>(n), sizeof line);
}

int format_redundancy_block(const MergeStats* stats, char* out, size_t capacity) {
  StatusText t;
  status_text_init(t, out, capacity);
  if (stats == nullptr) {
    // sizeof - 1 leaves out the array's terminating NUL.
    status_append_raw(t, kNoRedundancyBlock, sizeof kNoRedundancyBlock - 1);
    return finish(t);
  }
  // No braces here: the block is a run of object members to splice into the stats line. The first
  // key gets no comma because the text is still empty.
  append_leg(t, "rx_a", stats->legs[0]);
  append_leg(t, "rx_b", stats->legs[1]);
  status_field_u64(t, "merge_mismatches", stats->mismatches);
  status_field_u64(t, "merge_sequence_rejects", stats->sequence_rejects);
  status_field_bool(t, "both_inputs_down", stats->both_inputs_down);
  return finish(t);
}

int format_bridge_stats(char* out, size_t capacity, const BridgeStats& stats,
                        const MergeState* merge, uint64_t now, bool output_b, bool final,
                        bool preview, bool egress_qualified, int32_t observer_status) {
  char input_peak[kPeakArrayBytes];
  char output_peak[kPeakArrayBytes];
  if (format_peak_array(stats.input_peaks, input_peak, sizeof input_peak) < 0 ||
      format_peak_array(stats.output_peaks, output_peak, sizeof output_peak) < 0) {
    return -1;
  }

  // The redundancy block and "tx_b" are formed in their own buffers first;
  // a part that does not fit drops the whole line rather than send a cut one.
  char redundancy[kRedundancyBlockBytes];
  int block = 0;
  if (merge != nullptr) {
    MergeStats ms{};
    // The merge counters are sampled at `now` into a local copy before formatting.
    merge_snapshot_stats(merge, now, &ms);
    block = format_redundancy_block(&ms, redundancy, sizeof redundancy);
  } else {
    block = format_redundancy_block(nullptr, redundancy, sizeof redundancy);
  }
  if (block < 0) return -1;

  char tx_b[kTxBlockBytes];
  StatusText tb;
  status_text_init(tb, tx_b, sizeof tx_b);
  if (output_b) {
    append_tx(tb, stats.tx_b);
  } else {
    // Without output B, "tx_b" is the JSON null.
    status_append_raw(tb, "null");
  }
  if (tb.overflow) return -1;

  // With preview off, both fields read "disabled" and `observer_status` is ignored.
  const char* egress = !preview ? "disabled" : (egress_qualified ? "clock-qualified" : "unqualified");
  const char* observer = !preview ? "disabled" : observer_status_text(observer_status);

  StatusText t;
  status_text_init(t, out, capacity);
  status_append_raw(t, "{");
  status_field_string(t, "event", "stats");
  status_field_u64(t, "received", stats.received);
  status_field_u64(t, "sent", stats.sent);
  status_field_u64(t, "rejected", stats.rejected);
  status_field_u64(t, "send_errors", stats.send_errors);
  status_field_u64(t, "unqualified", stats.unqualified);
  status_field_u64(t, "missing", stats.missing);
  status_field_u64(t, "source_resets", stats.source_resets);
  status_field_u64(t, "src_underruns", stats.src_underruns);
  status_field_u64(t, "src_faults", stats.src_faults);
  status_field_u64(t, "src_pressure_events", stats.src_pressure_events);
  status_field_u64(t, "src_pressure_dropped", stats.src_pressure_dropped);
  status_field_u64(t, "valid_input", stats.valid_input);
  status_field_raw(t, "input_peak", input_peak);
  status_field_raw(t, "output_peak", output_peak);
  status_field_string(t, "ptp_egress", egress);
  status_field_string(t, "ptp_observer", observer);
  // The redundancy block is spliced without a key, so the comma before its leading "rx_a" member
  // has to be added here.
  status_append_comma(t);
  // `block` is the positive length that finish() returned above.
  status_append_raw(t, redundancy, static_cast<size_t>(block));
  status_append_key(t, "tx_a");
  append_tx(t, stats.tx_a);
  status_field_raw(t, "tx_b", tx_b);
  status_field_bool(t, "final", final);
  status_append_raw(t, "}\n");
  return finish(t);
}

void write_bridge_stats(const BridgeStats& stats, const MergeState* merge, uint64_t now,
                        bool output_b, bool final, bool preview, bool egress_qualified,
                        int32_t observer_status) {
  char line[kStatsLineBytes];
  const int n = format_bridge_stats(line, sizeof line, stats, merge, now, output_b, final, preview,
                                    egress_qualified, observer_status);
  // The line buffer's size is passed as capacity, so status_write refuses a line that filled it.
  if (n > 0) status_write(line, static_cast<size_t>(n), sizeof line);
}

}  // namespace quillon
