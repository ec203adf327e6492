#include "route_json.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <span>
#include <utility>

namespace kestova {

namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Tokens. Both input forms are first turned into one flat token list; the
// typed rules below read that list front to back, so they are written once.
// A text that breaks off (bad syntax, nesting too deep) ends its list with a
// failure token after every token read before the break: a field error that
// stands earlier in the text is therefore still the one reported, exactly as
// a reader that stops at its first problem would report it.

enum class Tok : std::uint8_t {
  begin_object, key, end_object, begin_array, end_array,
  null, boolean, unsigned_int, signed_int, floating, string,
  failure,  // reading cannot go on; `text` holds the message
  end,      // the whole input has been read
};

struct Token {
  Tok kind = Tok::end;
  std::size_t end = 0;    // text form: bytes read when the token was complete
  std::size_t count = 0;  // value form: members or elements of the container it opens
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string text;       // key, string value or failure message
};

Token failure_token(std::string message, std::size_t end) {
  Token t;
  t.kind = Tok::failure;
  t.text = std::move(message);
  t.end = end;
  return t;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// --- Text form ---------------------------------------------------------------

// Hands the text to the JSON parser byte by byte and remembers how far it
// got, which the parser's event interface does not tell.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char** high_water) : at_(at), high_water_(high_water) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *high_water_ = at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** high_water_;
};

// The parser's messages quote the bytes they failed on, which may be invalid
// UTF-8 and would then break the JSON answer that carries the message. Keep
// the kind of problem, in our own words, and drop the quoted bytes.
// `at_nul`: the parser stopped on a NUL byte, which it takes for the end of
// the input although more text may follow; that is a stray byte, not an end.
std::string syntax_message(const json::exception& ex, std::string_view text, std::size_t at, bool at_nul) {
  if (ex.id == 406) return "number out of range";
  const std::string_view what = ex.what();
  const auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
  if (has("missing closing quote")) return "EOF while parsing a string";
  if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
  if (has("after backslash") || has("4 hex digits")) return "invalid escape";
  if (has("surrogate") || has("ill-formed UTF-8")) return "invalid unicode code point";
  if (has("invalid number")) return "invalid number";
  if (has("unexpected end of input") && !at_nul) {
    if (has("while parsing object")) return "EOF while parsing an object";
    if (has("while parsing array")) return "EOF while parsing a list";
    return "EOF while parsing a value";
  }
  if (has("unexpected '}'") || has("unexpected ']'")) {
    // `at` counts the closing bracket itself; look at what stands before it.
    std::size_t p = at > 0 ? at - 1 : 0;
    while (p > 0 && is_blank(text[p - 1])) --p;
    if (p > 0 && text[p - 1] == ',') return "trailing comma";
  }
  // What the parser wanted comes after "; expected "; matching it bare would
  // also match inside "unexpected '}'" and name the wrong bracket.
  if (has("; expected end of input")) return "trailing characters";
  if (has("; expected ':'")) return "expected `:`";
  if (has("; expected '}'")) return "expected `,` or `}`";
  if (has("; expected ']'")) return "expected `,` or `]`";
  if (has("; expected string literal")) return "key must be a string";
  return "expected value";
}

class TextRecorder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  TextRecorder(std::string_view text, const char* const* high_water, std::vector<Token>& out)
      : text_(text), high_water_(high_water), out_(out) {}

  bool null() { return push(Tok::null, read()); }
  bool boolean(bool v) {
    Token& t = add(Tok::boolean, read());
    t.boolean = v;
    return true;
  }
  bool number_integer(number_integer_t v) {
    Token& t = add(Tok::signed_int, number_end());
    t.i = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) {
    Token& t = add(Tok::unsigned_int, number_end());
    t.u = v;
    return true;
  }
  bool number_float(number_float_t v, const string_t&) {
    Token& t = add(Tok::floating, number_end());
    t.d = v;
    return true;
  }
  bool string(string_t& v) {
    add(Tok::string, read()).text = std::move(v);
    return true;
  }
  bool binary(binary_t&) { return true; }  // JSON text has no binary values
  bool key(string_t& v) {
    add(Tok::key, read()).text = std::move(v);
    return true;
  }
  bool start_object(std::size_t) { return open(Tok::begin_object); }
  bool start_array(std::size_t) { return open(Tok::begin_array); }
  bool end_object() { return close(Tok::end_object); }
  bool end_array() { return close(Tok::end_array); }
  bool parse_error(std::size_t position, const std::string&, const json::exception& ex) {
    out_.push_back(failure_token(syntax_message(ex, text_, position, stopped_at_nul()), position));
    return false;
  }

  // The parser ends its input at a NUL byte as if the text ended there.
  bool stopped_at_nul() const {
    const std::size_t n = read();
    return n > 0 && text_[n - 1] == '\0';
  }

 private:
  std::size_t read() const { return static_cast<std::size_t>(*high_water_ - text_.data()); }

  // A number is known to be complete only once the byte after it has been
  // read (and put back); that byte is not part of the number. At the very end
  // of the text nothing was read after it.
  std::size_t number_end() const {
    const std::size_t n = read();
    if (n == text_.size() && n > 0 && text_[n - 1] >= '0' && text_[n - 1] <= '9') return n;
    return n > 0 ? n - 1 : 0;
  }

  Token& add(Tok kind, std::size_t end) {
    Token& t = out_.emplace_back();
    t.kind = kind;
    t.end = end;
    return t;
  }
  bool push(Tok kind, std::size_t end) {
    add(kind, end);
    return true;
  }
  bool open(Tok kind) {
    if (++depth_ > kJsonDepthLimit) {
      out_.push_back(failure_token("recursion limit exceeded", read()));
      return false;
    }
    return push(kind, read());
  }
  bool close(Tok kind) {
    --depth_;
    return push(kind, read());
  }

  std::string_view text_;
  const char* const* high_water_;
  std::vector<Token>& out_;
  std::size_t depth_ = 0;
};

std::vector<Token> tokenize_text(std::string_view text) {
  std::vector<Token> tokens;
  // The parser would skip a byte-order mark; a route file has none, and
  // taking one silently would accept text that other JSON readers refuse.
  if (text.starts_with("\xEF\xBB\xBF")) {
    tokens.push_back(failure_token("expected value", 1));
    return tokens;
  }
  const char* high_water = text.data();
  TextRecorder recorder(text, &high_water, tokens);
  CountingIterator first(text.data(), &high_water);
  CountingIterator last(text.data() + text.size(), &high_water);
  if (json::sax_parse(first, last, &recorder)) {
    if (recorder.stopped_at_nul()) {
      // Whatever follows the NUL was never looked at: the text does not end
      // with the route.
      tokens.push_back(failure_token("trailing characters", static_cast<std::size_t>(high_water - text.data())));
      return tokens;
    }
    Token& t = tokens.emplace_back();
    t.kind = Tok::end;
    t.end = text.size();
  }
  return tokens;
}

// --- Value form ----------------------------------------------------------------

// Walks a JSON value in document order (object members come sorted by key)
// without recursion, so a deep value costs heap and not native stack.
std::vector<Token> tokenize_value(const json& root) {
  std::vector<Token> tokens;
  struct Frame {
    json::const_iterator next, end;
    bool object;
  };
  std::vector<Frame> open;

  const auto emit = [&](const json& v) -> bool {
    Token& t = tokens.emplace_back();
    switch (v.type()) {
      case json::value_t::object:
      case json::value_t::array:
        if (open.size() == kJsonDepthLimit) {
          t = failure_token("recursion limit exceeded", 0);
          return false;
        }
        t.kind = v.is_object() ? Tok::begin_object : Tok::begin_array;
        t.count = v.size();
        open.push_back(Frame{v.cbegin(), v.cend(), v.is_object()});
        return true;
      case json::value_t::boolean: t.kind = Tok::boolean; t.boolean = v.get<bool>(); return true;
      case json::value_t::number_unsigned: t.kind = Tok::unsigned_int; t.u = v.get<std::uint64_t>(); return true;
      case json::value_t::number_integer: t.kind = Tok::signed_int; t.i = v.get<std::int64_t>(); return true;
      case json::value_t::number_float: t.kind = Tok::floating; t.d = v.get<double>(); return true;
      case json::value_t::string: t.kind = Tok::string; t.text = v.get<std::string>(); return true;
      default: t.kind = Tok::null; return true;  // null; binary and discarded have no JSON form
    }
  };

  if (!emit(root)) return tokens;
  while (!open.empty()) {
    Frame& f = open.back();
    if (f.next == f.end) {
      tokens.emplace_back().kind = f.object ? Tok::end_object : Tok::end_array;
      open.pop_back();
      continue;
    }
    const json& child = *f.next;
    if (f.object) {
      Token& k = tokens.emplace_back();
      k.kind = Tok::key;
      k.text = f.next.key();
    }
    ++f.next;  // before emit: emit may grow `open` and move `f`
    if (!emit(child)) return tokens;
  }
  tokens.emplace_back().kind = Tok::end;
  return tokens;
}

// ---------------------------------------------------------------------------
// Typed reading over the tokens.

struct ReadFailure {
  std::string message;
};

std::string position_suffix(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

class Reader {
 public:
  Reader(std::vector<Token> tokens, std::optional<std::string_view> text)
      : tokens_(std::move(tokens)), text_(text) {}

  bool from_text() const { return text_.has_value(); }
  std::string_view text() const { return *text_; }
  std::size_t last_end() const { return last_end_; }

  const Token& peek() const { return tokens_[next_]; }

  // The next token; a failure token ends reading with its own message.
  const Token& take() {
    const Token& t = tokens_[next_];
    if (t.kind == Tok::failure) fail(t.text, t);
    if (t.kind == Tok::end) fail("EOF while parsing a value", t);
    ++next_;
    last_end_ = t.end;
    return t;
  }

  [[noreturn]] void fail(std::string message, const Token& at) const { fail_at(std::move(message), at.end); }
  [[noreturn]] void fail_at(std::string message, std::size_t offset) const {
    if (text_) message += position_suffix(*text_, offset);
    throw ReadFailure{std::move(message)};
  }

  std::size_t skip_blanks(std::size_t from) const {
    while (from < text_->size() && is_blank((*text_)[from])) ++from;
    return from;
  }

 private:
  std::vector<Token> tokens_;
  std::size_t next_ = 0;
  std::size_t last_end_ = 0;
  std::optional<std::string_view> text_;
};

std::string json_quoted(std::string_view s) {
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

// How a value found in the input is named in messages.
std::string describe(const Token& t) {
  switch (t.kind) {
    case Tok::null: return "null";
    case Tok::boolean: return t.boolean ? "boolean `true`" : "boolean `false`";
    case Tok::unsigned_int: return "integer `" + std::to_string(t.u) + "`";
    case Tok::signed_int: return "integer `" + std::to_string(t.i) + "`";
    case Tok::floating: return "floating point `" + json(t.d).dump() + "`";
    case Tok::string: return "string " + json_quoted(t.text);
    case Tok::begin_object: return "map";
    case Tok::begin_array: return "sequence";
    default: return "value";
  }
}

std::string describe(const json& v) {
  if (v.is_object()) return "map";
  if (v.is_array()) return "sequence";
  return describe(tokenize_value(v).front());
}

std::string invalid_type(const std::string& found, std::string_view expecting) {
  return "invalid type: " + found + ", expected " + std::string(expecting);
}

// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
  std::string out = "expected ";
  if (names.size() > 2) out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += names.size() == 2 ? " or " : ", ";
    out += '`';
    out.append(names[i]);
    out += '`';
  }
  return out;
}

template <typename T>
T value_or_fail(const Reader& r, ReadResult<T> result, const Token& at) {
  if (!result.ok()) r.fail(std::move(result.error), at);
  return std::move(*result.value);
}

// --- Records -----------------------------------------------------------------

constexpr std::uint32_t bit(std::size_t field) { return std::uint32_t{1} << field; }

struct RecordShape {
  std::string_view expecting;                // "struct Route"
  std::span<const std::string_view> keys;    // declared order
  std::uint32_t required_in_object;          // fields that must be present as members
  std::uint32_t defaulted_in_array;          // fields an array may end before
};

constexpr std::string_view kEndpointKeys[] = {"address", "port", "interface"};
constexpr std::string_view kStreamKeys[] = {"address", "port", "interface", "format",
                                            "rate",    "channels", "pt",  "path_b"};
constexpr std::string_view kRouteKeys[] = {"input",  "output",        "input_b",            "output_b",
                                           "timing", "frames",        "map",                "mode",
                                           "repack_inputs", "additional_outputs", "mix", "restore"};
constexpr std::string_view kFormatNames[] = {"l16", "l24", "am824"};
constexpr std::string_view kModeNames[] = {"repack_pcm", "repack_pcm_matrix"};

constexpr RecordShape kEndpointShape{"struct Endpoint", kEndpointKeys, bit(0) | bit(1) | bit(2), 0};
constexpr RecordShape kStreamShape{"struct Stream", kStreamKeys, bit(7) - 1, 0};  // all but path_b
constexpr RecordShape kRouteShape{"struct Route", kRouteKeys,
                                  bit(0) | bit(1) | bit(5) | bit(6) | bit(11), bit(8) | bit(9)};

// After the last declared element of a record array the bracket must close.
void finish_record_array(Reader& r, const Token& open) {
  if (r.peek().kind == Tok::end_array) {
    r.take();
    return;
  }
  if (!r.from_text()) {
    r.fail("invalid length " + std::to_string(open.count) + ", expected fewer elements in array", open);
  }
  const std::string_view text = r.text();
  const std::size_t p = r.skip_blanks(r.last_end());
  if (p >= text.size()) {
    r.take();  // the text just ends: the parser's failure token carries its own message
    r.fail_at("EOF while parsing a list", p);
  }
  if (text[p] == ',') {
    const std::size_t q = r.skip_blanks(p + 1);
    if (q < text.size() && text[q] == ']') r.fail_at("trailing comma", q + 1);
    r.fail_at("trailing characters", std::min(q + 1, text.size()));
  }
  r.fail_at("trailing characters", p + 1);
}

// Reads a record in the object or the array form; `read_field(i)` reads the
// value of declared field i. Unset optional fields keep the record's initial
// value (none, or an empty list).
template <typename ReadField>
void read_record(Reader& r, const RecordShape& shape, ReadField&& read_field) {
  const std::size_t n = shape.keys.size();
  const Token& open = r.take();
  if (open.kind == Tok::begin_object) {
    std::uint32_t seen = 0;
    for (;;) {
      const Token& t = r.take();
      if (t.kind == Tok::end_object) {
        for (std::size_t f = 0; f < n; ++f) {
          if ((shape.required_in_object & bit(f)) && !(seen & bit(f))) {
            r.fail("missing field `" + std::string(shape.keys[f]) + "`", t);
          }
        }
        return;
      }
      const auto found = std::find(shape.keys.begin(), shape.keys.end(), t.text);
      if (found == shape.keys.end()) {
        r.fail("unknown field `" + t.text + "`, " + expected_names(shape.keys), t);
      }
      const auto f = static_cast<std::size_t>(found - shape.keys.begin());
      if (seen & bit(f)) r.fail("duplicate field `" + t.text + "`", t);
      seen |= bit(f);
      read_field(f);
    }
  }
  if (open.kind == Tok::begin_array) {
    for (std::size_t f = 0; f < n; ++f) {
      if (r.peek().kind == Tok::end_array) {
        if (shape.defaulted_in_array & bit(f)) continue;
        r.fail("invalid length " + std::to_string(f) + ", expected " + std::string(shape.expecting) + " with " +
                   std::to_string(n) + " elements",
               r.peek());
      }
      read_field(f);
    }
    finish_record_array(r, open);
    return;
  }
  r.fail(invalid_type(describe(open), shape.expecting), open);
}

// --- Field values ------------------------------------------------------------

std::uint64_t read_unsigned(Reader& r, std::uint64_t max, std::string_view expecting) {
  const Token& t = r.take();
  if (t.kind == Tok::unsigned_int) {
    if (t.u <= max) return t.u;
  } else if (t.kind == Tok::signed_int) {
    if (t.i >= 0 && static_cast<std::uint64_t>(t.i) <= max) return static_cast<std::uint64_t>(t.i);
  } else {
    r.fail(invalid_type(describe(t), expecting), t);
  }
  r.fail("invalid value: " + describe(t) + ", expected " + std::string(expecting), t);
}

std::uint16_t read_u16(Reader& r) { return static_cast<std::uint16_t>(read_unsigned(r, 0xFFFF, "u16")); }
std::uint8_t read_u8(Reader& r) { return static_cast<std::uint8_t>(read_unsigned(r, 0xFF, "u8")); }
std::uint32_t read_u32(Reader& r) { return static_cast<std::uint32_t>(read_unsigned(r, 0xFFFFFFFF, "u32")); }

std::string read_string(Reader& r) {
  const Token& t = r.take();
  if (t.kind != Tok::string) r.fail(invalid_type(describe(t), "a string"), t);
  return t.text;
}

bool read_bool(Reader& r) {
  const Token& t = r.take();
  if (t.kind != Tok::boolean) r.fail(invalid_type(describe(t), "a boolean"), t);
  return t.boolean;
}

Ipv4Address read_address(Reader& r) {
  const Token& t = r.take();
  if (t.kind != Tok::string) r.fail(invalid_type(describe(t), "IPv4 address"), t);
  const std::optional<Ipv4Address> address = parse_ipv4_text(t.text);
  if (!address) r.fail("invalid IPv4 address syntax", t);
  return *address;
}

template <typename ReadElement>
auto read_list(Reader& r, ReadElement&& read_element) {
  std::vector<decltype(read_element(r))> out;
  const Token& t = r.take();
  if (t.kind != Tok::begin_array) r.fail(invalid_type(describe(t), "a sequence"), t);
  while (r.peek().kind != Tok::end_array) out.push_back(read_element(r));
  r.take();
  return out;
}

// Any JSON value, kept whole. Rebuilt with an explicit stack: the depth is
// bounded by the tokenizers, but native stack is not spent on it either way.
json read_any(Reader& r) {
  json root;
  std::vector<json*> open;  // containers being filled, innermost last
  std::string key;          // member name for the innermost object
  const auto place = [&](json v) -> json* {
    if (open.empty()) {
      root = std::move(v);
      return &root;
    }
    json& parent = *open.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    json& slot = parent[key];  // a name given twice keeps its last value
    slot = std::move(v);
    return &slot;
  };
  do {
    const Token& t = r.take();
    switch (t.kind) {
      case Tok::begin_object: open.push_back(place(json::object())); break;
      case Tok::begin_array: open.push_back(place(json::array())); break;
      case Tok::end_object:
      case Tok::end_array: open.pop_back(); break;
      case Tok::key: key = t.text; break;
      case Tok::boolean: place(t.boolean); break;
      case Tok::unsigned_int: place(t.u); break;
      case Tok::signed_int: place(t.i); break;
      case Tok::floating: place(t.d); break;
      case Tok::string: place(t.text); break;
      default: place(nullptr); break;
    }
  } while (!open.empty());
  return root;
}

void read_unit(Reader& r) {
  const Token& t = r.take();
  if (t.kind != Tok::null) r.fail(invalid_type(describe(t), "unit"), t);
}

// An enumeration: its name as a string, or an object whose single key is the
// name and whose value is null.
template <typename E>
E read_enum(Reader& r, ReadResult<E> (*by_name)(std::string_view)) {
  const Token& t = r.take();
  if (t.kind == Tok::string) return value_or_fail(r, by_name(t.text), t);
  if (t.kind == Tok::begin_object) {
    if (!r.from_text() && t.count != 1) r.fail("invalid value: map, expected map with a single key", t);
    const Token& name = r.take();
    if (name.kind != Tok::key) r.fail("expected value", name);
    E e = value_or_fail(r, by_name(name.text), name);
    read_unit(r);
    const Token& close = r.take();
    if (close.kind != Tok::end_object) r.fail("expected value", close);
    return e;
  }
  if (r.from_text()) r.fail("expected value", t);
  r.fail(invalid_type(describe(t), "string or map"), t);
}

template <typename T, typename ReadValue>
std::optional<T> read_nullable(Reader& r, ReadValue&& read_value) {
  if (r.peek().kind == Tok::null) {
    r.take();
    return std::nullopt;
  }
  return read_value(r);
}

Endpoint read_endpoint(Reader& r) {
  Endpoint e;
  read_record(r, kEndpointShape, [&](std::size_t field) {
    switch (field) {
      case 0: e.address = read_address(r); break;
      case 1: e.port = read_u16(r); break;
      default: e.interface = read_string(r); break;
    }
  });
  return e;
}

std::optional<Endpoint> read_optional_endpoint(Reader& r) { return read_nullable<Endpoint>(r, read_endpoint); }

Format read_format(Reader& r) { return read_enum<Format>(r, format_from_json_string); }
Mode read_mode(Reader& r) { return read_enum<Mode>(r, mode_from_json_string); }

Stream read_stream(Reader& r) {
  Stream s;
  read_record(r, kStreamShape, [&](std::size_t field) {
    switch (field) {
      case 0: s.address = read_address(r); break;
      case 1: s.port = read_u16(r); break;
      case 2: s.interface = read_string(r); break;
      case 3: s.format = read_format(r); break;
      case 4: s.rate = read_u32(r); break;
      case 5: s.channels = read_u8(r); break;
      case 6: s.pt = read_u8(r); break;
      default: s.path_b = read_optional_endpoint(r); break;
    }
  });
  return s;
}

std::vector<Stream> read_stream_list(Reader& r) { return read_list(r, read_stream); }

Route read_route(Reader& r) {
  Route route;
  read_record(r, kRouteShape, [&](std::size_t field) {
    switch (field) {
      case 0: route.input = read_stream(r); break;
      case 1: route.output = read_stream(r); break;
      case 2: route.input_b = read_optional_endpoint(r); break;
      case 3: route.output_b = read_optional_endpoint(r); break;
      case 4: route.timing = read_nullable<json>(r, read_any); break;
      case 5: route.frames = read_u16(r); break;
      case 6: route.map = read_list(r, read_u16); break;
      case 7: route.mode = read_nullable<Mode>(r, read_mode); break;
      case 8: route.repack_inputs = read_stream_list(r); break;
      case 9: route.additional_outputs = read_stream_list(r); break;
      case 10: route.mix = read_nullable<std::vector<std::string>>(r, [](Reader& rr) { return read_list(rr, read_string); }); break;
      default: route.restore = read_bool(r); break;
    }
  });
  return route;
}

// --- Entry points ------------------------------------------------------------

template <typename T, typename ReadValue>
ReadResult<T> run(std::vector<Token> tokens, std::optional<std::string_view> text, ReadValue&& read_value) {
  Reader r(std::move(tokens), text);
  try {
    T value = read_value(r);
    if (text && r.peek().kind != Tok::end) {
      r.fail_at("trailing characters", std::min(r.skip_blanks(r.last_end()) + 1, text->size()));
    }
    return ReadResult<T>::success(std::move(value));
  } catch (const ReadFailure& f) {
    return ReadResult<T>::failure(f.message);
  } catch (const json::exception&) {
    // Not expected from these readers; keep it from crossing to the caller.
    return ReadResult<T>::failure("invalid JSON value");
  }
}

template <typename T, typename ReadValue>
ReadResult<T> from_text(std::string_view text, ReadValue&& read_value) {
  return run<T>(tokenize_text(text), text, std::forward<ReadValue>(read_value));
}

template <typename T, typename ReadValue>
ReadResult<T> from_value(const json& value, ReadValue&& read_value) {
  return run<T>(tokenize_value(value), std::nullopt, std::forward<ReadValue>(read_value));
}

template <typename T, typename ReadValue>
ReadResult<T> from_value_of_kind(const json& value, json::value_t kind, std::string_view expecting,
                                 ReadValue&& read_value) {
  if (value.type() != kind) return ReadResult<T>::failure(invalid_type(describe(value), expecting));
  return from_value<T>(value, std::forward<ReadValue>(read_value));
}

template <typename E>
ReadResult<E> enum_by_name(std::string_view name, std::span<const std::string_view> names) {
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) {
    return ReadResult<E>::failure("unknown variant `" + std::string(name) + "`, " + expected_names(names));
  }
  return ReadResult<E>::success(E(static_cast<typename E::Value>(found - names.begin())));
}

template <typename E>
ReadResult<E> enum_by_key(ReadResult<E> by_name, const json& value) {
  if (by_name.ok() && !value.is_null()) return ReadResult<E>::failure(invalid_type(describe(value), "unit"));
  return by_name;
}

}  // namespace

ReadResult<Format> format_from_json_string(std::string_view name) { return enum_by_name<Format>(name, kFormatNames); }
ReadResult<Mode> mode_from_json_string(std::string_view name) { return enum_by_name<Mode>(name, kModeNames); }
ReadResult<Format> format_from_json_key(std::string_view name, const json& value) {
  return enum_by_key(format_from_json_string(name), value);
}
ReadResult<Mode> mode_from_json_key(std::string_view name, const json& value) {
  return enum_by_key(mode_from_json_string(name), value);
}

ReadResult<Format> Format::deserialize(const json& value) { return from_value<Format>(value, read_format); }
ReadResult<Mode> Mode::deserialize(const json& value) { return from_value<Mode>(value, read_mode); }

ReadResult<Route> route_from_json_text(std::string_view text) { return from_text<Route>(text, read_route); }
ReadResult<Stream> stream_from_json_text(std::string_view text) { return from_text<Stream>(text, read_stream); }
ReadResult<std::vector<Stream>> stream_list_from_json_text(std::string_view text) {
  return from_text<std::vector<Stream>>(text, read_stream_list);
}
ReadResult<Endpoint> endpoint_from_json_text(std::string_view text) {
  return from_text<Endpoint>(text, read_endpoint);
}
ReadResult<std::optional<Endpoint>> optional_endpoint_from_json_text(std::string_view text) {
  return from_text<std::optional<Endpoint>>(text, read_optional_endpoint);
}

ReadResult<Route> route_from_value_map(const json& value) {
  return from_value_of_kind<Route>(value, json::value_t::object, "struct Route", read_route);
}
ReadResult<Route> route_from_value_array(const json& value) {
  return from_value_of_kind<Route>(value, json::value_t::array, "struct Route", read_route);
}
ReadResult<Stream> stream_from_value_map(const json& value) {
  return from_value_of_kind<Stream>(value, json::value_t::object, "struct Stream", read_stream);
}
ReadResult<Stream> stream_from_value_array(const json& value) {
  return from_value_of_kind<Stream>(value, json::value_t::array, "struct Stream", read_stream);
}
ReadResult<std::vector<Stream>> stream_list_from_value_array(const json& value) {
  return from_value<std::vector<Stream>>(value, read_stream_list);
}
ReadResult<Endpoint> endpoint_from_value_map(const json& value) {
  return from_value_of_kind<Endpoint>(value, json::value_t::object, "struct Endpoint", read_endpoint);
}
ReadResult<Endpoint> endpoint_from_value_array(const json& value) {
  return from_value_of_kind<Endpoint>(value, json::value_t::array, "struct Endpoint", read_endpoint);
}

std::string command_argument_error(std::string_view command, std::string_view key, std::string_view message) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += message;
  return out;
}

ReadResult<Route> decode_route_argument(const json& arguments, std::string_view command, std::string_view key) {
  const auto fail = [&](std::string_view message) {
    return ReadResult<Route>::failure(command_argument_error(command, key, message));
  };
  const json::const_iterator member =
      arguments.is_object() ? arguments.find(std::string(key)) : arguments.cend();
  if (!arguments.is_object() || member == arguments.cend()) {
    return fail("command " + std::string(command) + " missing required key " + std::string(key));
  }
  ReadResult<Route> route = from_value<Route>(*member, read_route);
  if (!route.ok()) return fail(route.error);
  return route;
}

}  // namespace kestova
