/*
 * Parses a console client's request text, a flat JSON object, into a Request, and builds the JSON
 * event texts that console clients are sent. parse_request bounds the length, lets a Reader turn
 * the bytes into fields, and hands them to read_fields. read_fields checks for duplicates, finds
 * the row of `do` in kRequests, refuses fields that row does not take, and calls the row's reader.
 * Any failure gives a Parsed with no request and a reason. The Event builder appends fields in
 * order with JSON escaping, and every event function is one chain of it.
 */
#include "bridge/console_protocol.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <type_traits>
#include <vector>

#include "codec/decimal.h"

namespace relay::console_protocol {

namespace {

// ---- a strict reader of one flat JSON object (RFC 8259's grammar, values
// limited to strings, numbers and booleans)

enum class Kind : uint8_t { kString, kNumber, kBoolean };

// One parsed value: `text` holds a string already unescaped or a number exactly as written, and
// `flag` is read only for booleans.
struct Value {
    Kind kind;
    std::string text;  // a string decoded, a number as written
    bool flag = false;
};

struct Field {
    std::string key;
    Value value;
};

// No request has more than three fields; a few more let the error name a
// duplicate or unknown one instead of a count.
constexpr std::size_t kFieldsMax = 8;

// Surrogate halves of UTF-16, which \u escapes of characters beyond the
// basic plane come in.
constexpr uint32_t kHighFirst = 0xD800;
constexpr uint32_t kLowFirst = 0xDC00;
constexpr uint32_t kLowLast = 0xDFFF;

// Encodes a code point as one to four UTF-8 bytes. For example 0xE9 is below 0x800, so it becomes
// 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) = 0xA9. escaped_code never yields a surrogate or
// anything above 0x10FFFF, so the four-byte branch stays in range.
void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// RFC 8259's whitespace.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the text from its start; its place is where it stopped, so a
// failure names the byte it could not read.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Takes '{', then zero or more "key": value pairs separated by commas, then '}', with only
    // whitespace allowed after that. A trailing comma fails, because string() then wants a quote.
    // Duplicate keys are kept here and refused later by read_fields.
    std::optional<std::vector<Field>> object() {
        std::vector<Field> fields;
        if (!take('{')) return std::nullopt;
        if (!take('}')) {
            do {
                std::optional<std::string> key = string();
                if (!key || !take(':')) return std::nullopt;
                std::optional<Value> v = value();
                // The check comes before the push, so a ninth field fails the whole object rather
                // than being dropped.
                if (!v || fields.size() == kFieldsMax) return std::nullopt;
                fields.push_back({std::move(*key), std::move(*v)});
            } while (take(','));
            if (!take('}')) return std::nullopt;
        }
        skip_space();
        // Anything after the closing brace fails the object, so "{} x" is refused with at()
        // pointing at the 'x'.
        if (at_ != text_.size()) return std::nullopt;
        return fields;
    }

    // Where reading stopped; parse_request names this byte in its error.
    std::size_t at() const { return at_; }

private:
    void skip_space() {
        while (at_ < text_.size() && is_json_space(text_[at_])) {
            ++at_;
        }
    }

    // Takes `c` after any blanks.
    bool take(char c) {
        skip_space();
        if (at_ == text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }

    // Nested objects, arrays and null are not accepted: '[' or 'n' falls through to number(),
    // which finds no digit and fails.
    std::optional<Value> value() {
        skip_space();
        if (at_ == text_.size()) return std::nullopt;
        const char c = text_[at_];
        if (c == '"') {
            std::optional<std::string> s = string();
            if (!s) return std::nullopt;
            return Value{Kind::kString, std::move(*s)};
        }
        if (c == 't' || c == 'f') {
            const std::string_view word = c == 't' ? "true" : "false";
            // Only the exact word is taken. "tru" fails here, while "trueX" takes "true" and then
            // fails at the 'X' in the caller's next take.
            if (text_.substr(at_, word.size()) != word) return std::nullopt;
            at_ += word.size();
            return Value{Kind::kBoolean, {}, c == 't'};
        }
        const std::size_t start = at_;
        if (!number()) return std::nullopt;
        return Value{Kind::kNumber, std::string(text_.substr(start, at_ - start))};
    }

    std::size_t digits() {
        const std::size_t start = at_;
        while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
        return at_ - start;
    }

    bool next_is(char c) const { return at_ < text_.size() && text_[at_] == c; }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number() {
        if (next_is('-')) ++at_;
        if (next_is('0')) {
            ++at_;
        } else if (digits() == 0) {
            return false;
        }
        if (next_is('.')) {
            ++at_;
            if (digits() == 0) return false;
        }
        if (next_is('e') || next_is('E')) {
            ++at_;
            if (next_is('+') || next_is('-')) ++at_;
            if (digits() == 0) return false;
        }
        return true;
    }

    std::optional<uint32_t> hex4() {
        if (text_.size() - at_ < 4) return std::nullopt;
        uint32_t code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            const int digit = is_digit(c)              ? c - '0'
                              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                       : -1;
            if (digit < 0) return std::nullopt;
            code = code * 16 + static_cast<uint32_t>(digit);
        }
        return code;
    }

    // After "\u": one character, a surrogate pair taken whole.
    std::optional<uint32_t> escaped_code() {
        const std::optional<uint32_t> first = hex4();
        if (!first || (*first >= kLowFirst && *first <= kLowLast)) return std::nullopt;
        // Low halves were refused just above, so only a high half (0xD800-0xDBFF) gets past this
        // line.
        if (*first < kHighFirst || *first > kLowLast) return first;
        if (text_.substr(at_, 2) != "\\u") return std::nullopt;
        at_ += 2;
        const std::optional<uint32_t> second = hex4();
        if (!second || *second < kLowFirst || *second > kLowLast) return std::nullopt;
        return 0x10000 + ((*first - kHighFirst) << 10) + (*second - kLowFirst);
    }

    // The eight one-letter escapes map by their position in kFrom to the same position in kTo. Any
    // other letter except 'u' fails.
    bool escape(std::string& out) {
        if (at_ == text_.size()) return false;
        static constexpr std::string_view kFrom = "\"\\/bfnrt";
        static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
        const char c = text_[at_++];
        if (const std::size_t i = kFrom.find(c); i != std::string_view::npos) {
            out += kTo[i];
            return true;
        }
        if (c != 'u') return false;
        const std::optional<uint32_t> code = escaped_code();
        if (code) append_utf8(out, *code);
        return code.has_value();
    }

    // Raw bytes below 0x20 are refused, as JSON requires them to be escaped. Every other byte is
    // copied unchanged.
    std::optional<std::string> string() {
        if (!take('"')) return std::nullopt;
        std::string out;
        for (;;) {
            if (at_ == text_.size()) return std::nullopt;
            const char c = text_[at_++];
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                out += c;
            } else if (!escape(out)) {
                return std::nullopt;
            }
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// ---- requests out of the fields

// A client's text repeated in an error: short, and printable ASCII only, so
// that the event stays valid UTF-8 and one line whatever was sent.
constexpr std::size_t kShownMax = 32;

// A 40-byte key, for example, shows its first 32 bytes followed by "...". Any byte outside
// 0x20-0x7E becomes '?'.
std::string shown(std::string_view text) {
    std::string out(text.substr(0, kShownMax));
    for (char& c : out) {
        if (c < 0x20 || c > 0x7E) c = '?';
    }
    if (text.size() > kShownMax) out += "...";
    return out;
}

// The fields a request takes besides its `do`; a shorter list ends in
// empty names.
using FieldNames = std::array<std::string_view, 2>;

// A Parsed with no request, carrying the reason.
Parsed refused(std::string why) { return {std::nullopt, std::move(why)}; }

const Value* find(const std::vector<Field>& fields, std::string_view key) {
    const auto it =
        std::find_if(fields.begin(), fields.end(), [key](const Field& f) { return f.key == key; });
    return it == fields.end() ? nullptr : &it->value;
}

// The first field that the request does not take, or null.
const Field* stranger(const std::vector<Field>& fields, const FieldNames& known) {
    const auto it = std::find_if(fields.begin(), fields.end(), [known](const Field& f) {
        return f.key != "do" &&
               (f.key.empty() || std::find(known.begin(), known.end(), f.key) == known.end());
    });
    return it == fields.end() ? nullptr : &*it;
}

// `ms` must be a JSON number that parse_decimal accepts within kMinLength..kMaxLength. A missing
// value, or the string "100", fails.
std::optional<std::chrono::milliseconds> length_of(const Value* v) {
    if (v == nullptr || v->kind != Kind::kNumber) return std::nullopt;
    const std::optional<uint64_t> ms =
        parse_decimal(v->text, static_cast<uint64_t>(kMinLength.count()),
                      static_cast<uint64_t>(kMaxLength.count()));
    if (!ms) return std::nullopt;
    return std::chrono::milliseconds(*ms);
}

std::string length_words() {
    return "ms must be " + std::to_string(kMinLength.count()) + "-" +
           std::to_string(kMaxLength.count());
}

// Reads the optional boolean `key`; false when it is there but no boolean.
bool read_flag(const std::vector<Field>& fields, std::string_view key, std::optional<bool>& out) {
    const Value* v = find(fields, key);
    if (v == nullptr) return true;
    if (v->kind != Kind::kBoolean) return false;
    out = v->flag;
    return true;
}

Parsed read_break(const std::vector<Field>& fields) {
    const std::optional<std::chrono::milliseconds> length = length_of(find(fields, "ms"));
    if (!length) return refused(length_words());
    return {Break{*length}, {}};
}

Parsed read_lines(const std::vector<Field>& fields) {
    SetLines lines;
    if (!read_flag(fields, "dtr", lines.dtr)) return refused("dtr must be true or false");
    if (!read_flag(fields, "rts", lines.rts)) return refused("rts must be true or false");
    // At least one of the two lines must be asked for, so {"do":"lines"} is refused.
    if (!lines.dtr && !lines.rts) return refused("lines needs dtr or rts");
    return {lines, {}};
}

Parsed read_pulse(const std::vector<Field>& fields) {
    const Value* line = find(fields, "line");
    if (line == nullptr || line->kind != Kind::kString ||
        (line->text != "dtr" && line->text != "rts")) {
        return refused("line must be \"dtr\" or \"rts\"");
    }
    const std::optional<std::chrono::milliseconds> length = length_of(find(fields, "ms"));
    if (!length) return refused(length_words());
    return {Pulse{line->text == "dtr" ? ModemLine::kDtr : ModemLine::kRts, *length}, {}};
}

Parsed read_take(const std::vector<Field>&) { return {Take{}, {}}; }

Parsed read_release(const std::vector<Field>&) { return {Release{}, {}}; }

struct RequestKind {
    std::string_view name;
    FieldNames fields;
    Parsed (*read)(const std::vector<Field>&);
};

// Every request a client may make; a new one is a row and its reader.
// In the order of the Request's kinds.
const std::array<RequestKind, std::variant_size_v<Request>> kRequests{{
    {"break", {"ms"}, read_break},
    {"lines", {"dtr", "rts"}, read_lines},
    {"pulse", {"line", "ms"}, read_pulse},
    {"take", {}, read_take},
    {"release", {}, read_release},
}};

// Pairwise check; with at most kFieldsMax fields that is at most 28 comparisons.
std::optional<std::string> duplicate(const std::vector<Field>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        for (std::size_t j = i + 1; j < fields.size(); ++j) {
            if (fields[i].key == fields[j].key) return fields[i].key;
        }
    }
    return std::nullopt;
}

// Checks run in a fixed order: duplicates, missing do, do not a string, unknown do, extra field,
// and last the row's reader. Only the first failure is reported. For example,
// {"do":"lines","dtr":1} gets past all of these and is refused by read_lines with "dtr must be
// true or false".
Parsed read_fields(const std::vector<Field>& fields) {
    if (const std::optional<std::string> twice = duplicate(fields)) {
        return refused("duplicate field: " + shown(*twice));
    }
    const Value* what = find(fields, "do");
    if (what == nullptr) return refused("missing do");
    if (what->kind != Kind::kString) return refused("do must be a string");
    const auto kind = std::find_if(kRequests.begin(), kRequests.end(),
                                   [what](const RequestKind& k) { return k.name == what->text; });
    if (kind == kRequests.end()) return refused("unknown do: " + shown(what->text));
    if (const Field* extra = stranger(fields, kind->fields)) {
        return refused("unknown field for " + std::string(kind->name) + ": " + shown(extra->key));
    }
    return kind->read(fields);
}

}  // namespace

// The request's `do` word, found through its row in kRequests.
std::string_view do_of(const Request& request) { return kRequests[request.index()].name; }

// Take and Release concern the keyboard and stay with the relay, so they give nothing. Every other
// kind is returned as a serial::Request for the device.
std::optional<serial::Request> for_device(const Request& request) {
    return std::visit(
        [](const auto& r) -> std::optional<serial::Request> {
            using Kind = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<Kind, Take> || std::is_same_v<Kind, Release>) {
                return std::nullopt;
            } else {
                return r;
            }
        },
        request);
}

std::string_view name_of(ModemLine line) { return line == ModemLine::kDtr ? "dtr" : "rts"; }

// The size limit is checked before parsing, so an oversized text costs nothing to read. A syntax
// error names the byte offset where the Reader stopped.
Parsed parse_request(const char* bytes, std::size_t length) {
    if (length > kRequestMax) {
        return refused("request over " + std::to_string(kRequestMax) + " bytes");
    }
    Reader reader({bytes, length});
    const std::optional<std::vector<Field>> fields = reader.object();
    if (!fields) {
        return refused("not a flat JSON object of strings, numbers and booleans (at byte " +
                       std::to_string(reader.at()) + ")");
    }
    return read_fields(*fields);
}

namespace {

// ---- events

// One event's text, its fields added in order.
class Event {
public:
    // Every event starts with its "event" field, so that key always comes first.
    explicit Event(std::string_view name) {
        text_ = "{";
        text("event", name);
    }

    Event& text(std::string_view key, std::string_view value) {
        name(key);
        quoted(value);
        return *this;
    }
    Event& flag(std::string_view key, bool value) {
        name(key);
        text_ += value ? "true" : "false";
        return *this;
    }
    Event& null(std::string_view key) {
        name(key);
        text_ += "null";
        return *this;
    }
    // The holder as an object of its user (null without sign-in) and
    // address.
    Event& holder(std::string_view key, const Holder& holder) {
        name(key);
        text_ += "{\"user\":";
        if (holder.user) {
            quoted(*holder.user);
        } else {
            text_ += "null";
        }
        text_ += ",\"address\":";
        quoted(holder.address);
        text_ += '}';
        return *this;
    }
    Event& number(std::string_view key, uint64_t value) {
        name(key);
        text_ += std::to_string(value);
        return *this;
    }
    std::string done() {
        text_ += '}';
        return std::move(text_);
    }

private:
    // The comma goes before every key except the first: a size over 1 means something already
    // follows the "{".
    void name(std::string_view key) {
        if (text_.size() > 1) text_ += ',';
        quoted(key);
        text_ += ':';
    }

    // JSON's escapes for the quote, the backslash and control characters;
    // other bytes as they are (the callers' words are UTF-8).
    void quoted(std::string_view value) {
        text_ += '"';
        for (const char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                text_ += '\\';
                text_ += c;
            } else if (byte < 0x20 || byte == 0x7F) {
                std::array<char, 8> escaped{};
                std::snprintf(escaped.data(), escaped.size(), "\\u%04x", byte);
                text_ += escaped.data();
            } else {
                text_ += c;
            }
        }
        text_ += '"';
    }

    std::string text_;
};

// Indexes by the enum's value, so these four names must stay in PortState's order.
std::string_view state_name(PortState state) {
    static constexpr std::array<std::string_view, 4> kNames{"open", "closed", "gone", "back"};
    return kNames[static_cast<std::size_t>(state)];
}

}  // namespace

// For example, hello_event(true, false) gives
// {"event":"hello","protocol":<kName>,"write":true,"writers":"all"}.
std::string hello_event(bool write, bool one_writer) {
    return Event("hello")
        .text("protocol", kName)
        .flag("write", write)
        .text("writers", one_writer ? "one" : "all")
        .done();
}

// The holder is always present, either as an object or as null, followed by whether the receiving
// client is that holder.
std::string writer_event(const std::optional<Holder>& holder, bool you) {
    Event event("writer");
    if (holder) {
        event.holder("holder", *holder);
    } else {
        event.null("holder");
    }
    return event.flag("you", you).done();
}

std::string port_event(PortState state) {
    return Event("port").text("state", state_name(state)).done();
}

std::string history_event(uint64_t bytes) { return Event("history").number("bytes", bytes).done(); }

std::string live_event() { return Event("live").done(); }

// For a lines request, the answer repeats the dtr and rts values that were asked for, and only
// those.
std::string done_event(const Request& request) {
    Event event("answer");
    event.text("do", do_of(request)).flag("ok", true);
    if (const auto* lines = std::get_if<SetLines>(&request)) {
        if (lines->dtr) event.flag("dtr", *lines->dtr);
        if (lines->rts) event.flag("rts", *lines->rts);
    }
    return event.done();
}

std::string refused_event(const Request& request, std::string_view why) {
    return refused_event(do_of(request), why, std::nullopt);
}

// Takes `do` as text rather than as a Request; the holder is added only when one is given.
std::string refused_event(std::string_view what, std::string_view why,
                          const std::optional<Holder>& holder) {
    Event event("answer");
    event.text("do", what).flag("ok", false).text("why", why);
    if (holder) event.holder("holder", *holder);
    return event.done();
}

std::string error_event(std::string_view why) { return Event("error").text("why", why).done(); }

}  // namespace relay::console_protocol
