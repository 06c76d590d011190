/*
 * Turns a WebSocket opening request into a filled ws_header and a status-101 response, working in
 * place on the request text. parseHeaders hands the text to readRequest, which finds the empty
 * line, splits and terminates the header lines, and records each known header as a pointer into
 * the text. It then takes key3 from after the empty line, applies the host rule, settles the
 * version, checks the upgrade headers, chooses the subprotocol and computes the key answer, in
 * that order. handshakeResponse later assembles the response from views over the same header
 * fields, so the request text must stay alive and unchanged until the response is built.
 */
#include "bridge/Handshake.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include <strings.h>

#include "bridge/Errors.h"
#include "bridge/records.h"
#include "bridge/versions.h"
#include "codec/base64.h"
#include "codec/decimal.h"
#include "codec/md5.h"
#include "codec/sha1.h"

namespace {

// Fixed by RFC 6455: appended to the client's key before hashing.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Size of the hybi-00 challenge and of its MD5 answer.
constexpr int kChallengeSize = 16;
// key3 contributes at most this many bytes to the challenge.
constexpr size_t kKey3Size = 8;
// A SHA-1 digest is five 32-bit words.
constexpr int kSha1Words = 5;

// The size check comes first so that strncasecmp compares exactly a.size() bytes; the views are
// not terminated, so nothing may read past them.
bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

// For "GET /x HTTP/1.1" and the suffix " HTTP/1.1", the last 9 bytes are compared.
bool endsWithNoCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           equalsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

// Header lengths are kept as int32_t in ws_header; a header line is far shorter than that range.
int32_t lengthOf(std::string_view text) { return static_cast<int32_t>(text.size()); }

// Where the header part of a request ends and what follows its empty line.
struct EmptyLine {
    size_t header_end;  // length of the header part
    size_t rest;        // offset of the first byte after the empty line
};

// std::string_view::npos is the largest size_t, so when only one separator is found the comparison
// below picks it; with neither, the whole text counts as header and no byte follows the empty
// line.
EmptyLine findEmptyLine(std::string_view text) {
    const size_t crlf = text.find("\r\n\r\n");
    const size_t lf = text.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos) {
        return {text.size(), text.size()};
    }
    // The earlier separator wins: for a request with "\r\n\r\n" at 40 and no "\n\n", the result is
    // {40, 44}.
    if (lf < crlf) {
        return {lf, lf + 2};
    }
    return {crlf, crlf + 4};
}

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

// One line of the request text, terminated in place, so that its data
// pointer serves as a view into the text.
using Line = std::span<char>;

std::string_view textOf(Line line) { return {line.data(), line.size()}; }

// Hands out the lines of the header part one by one, terminating each in
// place. The position lives here, not in static state, because several
// client threads parse at the same time.
class LineSplitter {
public:
    LineSplitter(char* text, size_t header_end) : text_(text), end_(header_end) {}

    // The next non-empty line, or an empty one when there is none.
    Line next() {
        // Skipping every break char means a "\r\n" pair or blank lines never yield an empty line;
        // an empty result therefore means only that header_end was reached.
        while (pos_ < end_ && isLineBreak(text_[pos_])) {
            ++pos_;
        }
        const size_t start = pos_;
        while (pos_ < end_ && !isLineBreak(text_[pos_])) {
            ++pos_;
        }
        // No characters before header_end: the caller's loop stops on this empty line.
        if (pos_ == start) {
            return {};
        }
        // The first break after the line, or the text's own terminator.
        text_[pos_] = '\0';
        const Line line(text_ + start, pos_ - start);
        // pos_ is only stepped past a break inside the header part, so it never exceeds end_.
        if (pos_ < end_) {
            ++pos_;
        }
        return line;
    }

private:
    char* text_;
    size_t end_;
    size_t pos_ = 0;
};

// h->get is recorded even when the line is then refused.
const Refusal* recordRequestLine(Line line, ws_header* h) {
    h->get = line.data();
    h->get_len = static_cast<int32_t>(line.size());
    constexpr std::string_view method = "GET /";
    constexpr std::string_view protocol = " HTTP/1.1";
    if (!startsWithNoCase(textOf(line), method) || !endsWithNoCase(textOf(line), protocol)) {
        return &refusals::kBadRequestLine;
    }
    // From the "/" up to the blank before the protocol, plus a terminator.
    const size_t resource_start = method.size() - 1;
    // Worked example: "GET /chat HTTP/1.1" has 18 bytes, resource_start is 4, and 18 - 4 - 9 = 5
    // gives "/chat". The two patterns cannot overlap, so the length is at least 1.
    const auto resource_len = static_cast<int32_t>(line.size() - resource_start - protocol.size());
    // The extra copied byte is the blank before the protocol; the next line replaces it with the
    // terminator.
    h->resourcename = getMemory(line.data() + resource_start, resource_len + 1);
    if (h->resourcename == nullptr) {
        return &refusals::kNoMemory;
    }
    h->resourcename[resource_len] = '\0';
    h->resourcename_len = resource_len;
    return nullptr;
}

int32_t readVersion(std::string_view value) {
    // Clamping keeps an oversized number from wrapping into 7, 8 or 13.
    return static_cast<int32_t>(std::clamp<int64_t>(leading_decimal(value), INT32_MIN, INT32_MAX));
}

void recordVersion(std::string_view value, ws_header* h) {
    h->version = readVersion(value);
    // Any other version leaves h->type as the earlier lines set it, so decideVersion still
    // decides.
    switch (h->version) {
        case 7:
            h->type = HYBI07;
            break;
        case 8:
            h->type = HYBI10;
            break;
        case 13:
            h->type = RFC6455;
            break;
        default:
            break;
    }
}

// Notes what one protocol header line offers; the choice waits for the
// version (settleProtocol).
const Refusal* selectProtocol(std::string_view value, ws_header* h) {
    // The previous offer is passed in, so several protocol header lines accumulate into one offer.
    h->offer = console_protocol::read_offer(value, h->offer);
    return nullptr;
}

// The subprotocol answered: the console protocol only for a version with
// binary frames, and "chat" or "echo" as the first design chose them.
const Refusal* settleProtocol(ws_header* h) {
    using console_protocol::Subprotocol;
    // This reads the table entry of the final h->type, so settleProtocol must run after
    // decideVersion.
    const bool binary_frames = versions::kTable[h->type].writes == versions::Encoding::kFrames;
    const Subprotocol chosen = console_protocol::choose(h->offer, binary_frames);
    if (chosen == Subprotocol::kNone) return nullptr;
    const std::string_view name = console_protocol::name_of(chosen);
    h->protocol_string = getMemory(name.data(), static_cast<int>(name.size()) + 1);
    if (h->protocol_string == nullptr) return &refusals::kNoMemory;
    h->protocol_string[name.size()] = '\0';
    h->protocol_len = static_cast<int32_t>(name.size());
    h->protocol = chosen == Subprotocol::kChat   ? CHAT
                  : chosen == Subprotocol::kEcho ? ECHOS
                                                 : CONSOLE;
    return nullptr;
}

enum class HeaderKind {
    Version,
    Upgrade,
    Origin,
    Connection,
    Protocol,
    SecOrigin,
    Key,
    Extensions,
    Host,
    HixieProtocol,
    Key1,
    Key2,
    Authorization,
    Cookie,
};

struct KnownHeader {
    std::string_view prefix;
    HeaderKind kind;
};

// Tried in this order; the first prefix that matches decides.
constexpr std::array<KnownHeader, 14> kKnownHeaders{{
    {"Sec-WebSocket-Version: ", HeaderKind::Version},
    {"Upgrade: ", HeaderKind::Upgrade},
    {"Origin: ", HeaderKind::Origin},
    {"Connection: ", HeaderKind::Connection},
    {"Sec-WebSocket-Protocol: ", HeaderKind::Protocol},
    {"Sec-WebSocket-Origin: ", HeaderKind::SecOrigin},
    {"Sec-WebSocket-Key: ", HeaderKind::Key},
    {"Sec-WebSocket-Extensions: ", HeaderKind::Extensions},
    {"Host: ", HeaderKind::Host},
    {"WebSocket-Protocol: ", HeaderKind::HixieProtocol},
    {"Sec-WebSocket-Key1: ", HeaderKind::Key1},
    {"Sec-WebSocket-Key2: ", HeaderKind::Key2},
    {"Authorization: ", HeaderKind::Authorization},
    {"Cookie: ", HeaderKind::Cookie},
}};

// Each prefix includes ": ", so "Sec-WebSocket-Key: " does not match a Key1 line, and
// "WebSocket-Protocol: " does not match a Sec- line. Unknown headers are ignored. Every stored
// value points into the text and ends at the terminator LineSplitter wrote, which is why the
// connection and the key can be read as C strings without a length.
const Refusal* recordHeaderLine(Line line, ws_header* h) {
    const auto known = std::find_if(
        kKnownHeaders.begin(), kKnownHeaders.end(),
        [line](const KnownHeader& k) { return startsWithNoCase(textOf(line), k.prefix); });
    if (known == kKnownHeaders.end()) {
        return nullptr;
    }
    const Line rest = line.subspan(known->prefix.size());
    const std::string_view value = textOf(rest);
    char* const view = rest.data();
    switch (known->kind) {
        case HeaderKind::Version:
            recordVersion(value, h);
            break;
        case HeaderKind::Upgrade:
            h->upgrade = view;
            h->upgrade_len = lengthOf(value);
            break;
        case HeaderKind::Origin:
        case HeaderKind::SecOrigin:
            h->origin = view;
            h->origin_len = lengthOf(value);
            break;
        case HeaderKind::Connection:
            h->connection = view;
            break;
        case HeaderKind::Protocol:
            return selectProtocol(value, h);
        case HeaderKind::Key:
            h->key = view;
            break;
        case HeaderKind::Extensions:
            h->extension = view;
            h->extension_len = lengthOf(value);
            break;
        case HeaderKind::Host:
            h->host = view;
            h->host_len = lengthOf(value);
            break;
        case HeaderKind::Authorization:
            h->authorization = view;
            h->authorization_len = lengthOf(value);
            break;
        case HeaderKind::Cookie:
            h->cookie = view;
            h->cookie_len = lengthOf(value);
            break;
        case HeaderKind::HixieProtocol:
            // The type is set per line, so a later Version line of 7, 8 or 13, or a Key1/Key2
            // line, overrides it. The last such line wins.
            h->type = HIXIE75;
            return selectProtocol(value, h);
        case HeaderKind::Key1:
            h->type = HYBI00;
            h->key1 = view;
            break;
        case HeaderKind::Key2:
            h->type = HYBI00;
            h->key2 = view;
            break;
    }
    return nullptr;
}

// Local only means local: a peer off loopback is refused whatever Host it
// names, and a local peer must still name localhost when it names a host.
bool hostAccepted(const ws_client* n) {
    // A non-zero hostallow skips the address and Host rules entirely.
    if (n->hostallow != 0) {
        return true;
    }
    if (!net::is_loopback(n->peer_address)) {
        return false;
    }
    const ws_header* h = n->headers;
    if (h->host == nullptr) {
        return true;
    }
    const std::string_view host(h->host, h->host_len);
    return host.substr(0, host.find(':')) == "localhost";
}

// hixie-75 is guessed only for a request that nothing else marked, carrying no version, no keys
// and all four classic headers. Whatever stays UNKNOWN becomes HTTP, which readRequest refuses.
void decideVersion(ws_header* h) {
    const bool no_keys =
        h->key1 == nullptr && h->key2 == nullptr && h->key3 == nullptr && h->key == nullptr;
    const bool hixie_headers = h->upgrade != nullptr && h->connection != nullptr &&
                               h->host != nullptr && h->origin != nullptr;
    if (h->type == UNKNOWN && h->version == 0 && no_keys && hixie_headers) {
        h->type = HIXIE75;
    }
    if (h->type == UNKNOWN) {
        h->type = HTTP;
    }
}

const Refusal* checkUpgradeHeaders(const ws_header* h) {
    if (h->upgrade == nullptr || h->host == nullptr || h->connection == nullptr) {
        return &refusals::kMissingHeaders;
    }
    if (!startsWithNoCase(std::string_view(h->upgrade, h->upgrade_len), "websocket")) {
        return &refusals::kBadUpgrade;
    }
    // This match is case-sensitive and not anchored: "keep-alive, Upgrade" passes, but "upgrade"
    // is refused.
    if (std::strstr(h->connection, "Upgrade") == nullptr) {
        return &refusals::kBadConnection;
    }
    return nullptr;
}

// The value is terminated in place by LineSplitter, so strlen stops at the end of the header
// value.
uint32_t keyNumber(const char* value) {
    return generateKey(value, static_cast<int>(std::strlen(value)));
}

const Refusal* answerHybi00(ws_header* h) {
    if (h->key1 == nullptr || h->key2 == nullptr || h->key3 == nullptr) {
        return &refusals::kMissingHybi00Keys;
    }
    const uint32_t part1 = keyNumber(h->key1);
    const uint32_t part2 = keyNumber(h->key2);
    // Zero is generateKey's mark for invalid, so a key whose quotient is really 0 (for example "0
    // ") is refused the same way.
    if (part1 == 0 || part2 == 0) {
        return &refusals::kInvalidKeys;
    }
    // The layout is key1 big-endian, then key2 big-endian, then up to 8 bytes of key3; concate
    // zero-fills any bytes key3 does not reach.
    char challenge[kChallengeSize];
    concate(part1, part2, h->key3, challenge);
    md5_state_t state;
    md5_init(&state);
    md5_append(&state, reinterpret_cast<const md5_byte_t*>(challenge), kChallengeSize);
    md5_byte_t digest[kChallengeSize];
    md5_finish(&state, digest);
    // The digest is raw bytes that may contain NULs, so it is copied by length with no terminator,
    // and accept_len carries its size.
    h->accept = getMemory(reinterpret_cast<const char*>(digest), kChallengeSize);
    if (h->accept == nullptr) {
        return &refusals::kNoMemory;
    }
    h->accept_len = kChallengeSize;
    return nullptr;
}

// The key and the GUID are fed one after the other, which hashes the same
// bytes as their concatenation without a buffer that could fail to allocate.
const Refusal* answerKey(ws_header* h) {
    if (h->key == nullptr) {
        return &refusals::kMissingKey;
    }
    SHA1Context context;
    SHA1Reset(&context);
    SHA1Input(&context, reinterpret_cast<const unsigned char*>(h->key),
              static_cast<unsigned int>(std::strlen(h->key)));
    SHA1Input(&context, reinterpret_cast<const unsigned char*>(kAcceptGuid.data()),
              static_cast<unsigned int>(kAcceptGuid.size()));
    if (SHA1Result(&context) == 0) {
        return &refusals::kNoSha1;
    }
    // The digest words are stored big-endian, so byte 0 of each word takes its bits 31..24. The 20
    // bytes encode to 28 base64 characters.
    char digest[kSha1Words * 4];
    for (int word = 0; word < kSha1Words; ++word) {
        const uint32_t value = context.Message_Digest[word];
        for (int byte = 0; byte < 4; ++byte) {
            digest[word * 4 + byte] = static_cast<char>(value >> (24 - 8 * byte));
        }
    }
    char* encoded = nullptr;
    const size_t encoded_len = base64_encode_alloc(digest, sizeof digest, &encoded);
    // Only a null result is treated as failure; the length is taken as returned.
    if (encoded == nullptr) {
        return &refusals::kNoMemory;
    }
    h->accept = encoded;
    h->accept_len = static_cast<int32_t>(encoded_len);
    return nullptr;
}

// For hixie-75 and versions without an opening, no answer is computed and h->accept stays as it
// was.
const Refusal* answerHandshake(ws_header* h) {
    switch (versions::kTable[h->type].opening) {
        case versions::Opening::kChallenge:
            return answerHybi00(h);
        case versions::Opening::kKey:
            return answerKey(h);
        case versions::Opening::kHixie75:
        case versions::Opening::kNone:
            break;
    }
    return nullptr;
}

const Refusal* readRequest(char* text, ws_client* n) {
    ws_header* const h = n->headers;
    // The view takes its length from the NUL terminator, so only bytes before the first NUL are
    // parsed.
    const std::string_view request(text);
    const EmptyLine empty_line = findEmptyLine(request);
    LineSplitter lines(text, empty_line.header_end);

    const Line request_line = lines.next();
    if (request_line.empty()) {
        return &refusals::kNoLines;
    }
    if (const Refusal* refusal = recordRequestLine(request_line, h)) {
        return refusal;
    }
    for (Line line = lines.next(); !line.empty(); line = lines.next()) {
        if (const Refusal* refusal = recordHeaderLine(line, h)) {
            return refusal;
        }
    }
    // key3 exists only for hybi-00, and only when bytes follow the empty line; otherwise
    // answerHybi00 refuses for a missing key.
    if (h->type == HYBI00 && empty_line.rest < request.size()) {
        h->key3 = text + empty_line.rest;
    }
    if (!hostAccepted(n)) {
        return &refusals::kForeignHost;
    }
    // The host rule is checked before the version is settled. Upgrade headers are checked after,
    // so a request guessed as hixie-75 must still pass them.
    decideVersion(h);
    if (h->type == HTTP) {
        return &refusals::kPlainHttp;
    }
    if (const Refusal* refusal = checkUpgradeHeaders(h)) {
        return refusal;
    }
    if (const Refusal* refusal = settleProtocol(h)) {
        return refusal;
    }
    return answerHandshake(h);
}

// The pieces of one response, in order; raw bytes, possibly holding NULs.
class Response {
public:
    // The longest layout (legacyResponse with origin and subprotocol) adds exactly 17 pieces; the
    // current layout adds at most 11.
    void add(std::string_view bytes) { pieces_[count_++] = bytes; }

    void addLine(std::string_view name, std::string_view value) {
        add(name);
        add(value);
        add("\r\n");
    }

    // The sum sizes the string that copyTo fills, so both must walk the same pieces.
    size_t length() const {
        size_t total = 0;
        for (size_t i = 0; i < count_; ++i) {
            total += pieces_[i].size();
        }
        return total;
    }

    void copyTo(char* block) const {
        for (size_t i = 0; i < count_; ++i) {
            // Empty pieces are skipped, so a view with null data (an absent accept, for instance)
            // never reaches memcpy.
            if (!pieces_[i].empty()) {
                std::memcpy(block, pieces_[i].data(), pieces_[i].size());
                block += pieces_[i].size();
            }
        }
    }

private:
    // The longest layout (hybi-00 with origin and subprotocol) has 17 pieces.
    std::array<std::string_view, 17> pieces_{};
    size_t count_ = 0;
};

// Header names of the two older layouts, which differ only in these.
struct LegacyNames {
    std::string_view status;
    std::string_view origin;
    std::string_view location;
    std::string_view protocol;
};

constexpr LegacyNames kHybi00Names{"HTTP/1.1 101 WebSocket Protocol Handshake\r\n",
                                   "Sec-WebSocket-Origin: ", "Sec-WebSocket-Location: ws://",
                                   "Sec-WebSocket-Protocol: "};
constexpr LegacyNames kHixie75Names{"HTTP/1.1 101 Web Socket Protocol Handshake\r\n",
                                    "WebSocket-Origin: ", "WebSocket-Location: ws://",
                                    "WebSocket-Protocol: "};

std::string_view upgradeOf(const ws_header* h) {
    return {h->upgrade, static_cast<size_t>(h->upgrade_len)};
}

std::string_view protocolOf(const ws_header* h) {
    return {h->protocol_string, static_cast<size_t>(h->protocol_len)};
}

std::string_view acceptOf(const ws_header* h) {
    return {h->accept, static_cast<size_t>(h->accept_len)};
}

// The layout is status, Upgrade echoing the client's value, Connection, the optional subprotocol,
// and the accept, followed by the empty line.
Response currentResponse(const ws_header* h) {
    Response r;
    r.add("HTTP/1.1 101 Switching Protocols\r\n");
    r.addLine("Upgrade: ", upgradeOf(h));
    r.add("Connection: Upgrade\r\n");
    if (h->protocol != NONE) {
        r.addLine("Sec-WebSocket-Protocol: ", protocolOf(h));
    }
    r.add("Sec-WebSocket-Accept: ");
    r.add(acceptOf(h));
    r.add("\r\n\r\n");
    return r;
}

// hybi-00 and hixie-75; only hybi-00 has a key answer, raw after the empty
// line.
Response legacyResponse(const ws_header* h, const LegacyNames& names) {
    Response r;
    r.add(names.status);
    r.addLine("Upgrade: ", upgradeOf(h));
    r.add("Connection: Upgrade\r\n");
    if (h->origin != nullptr) {
        r.addLine(names.origin, {h->origin, static_cast<size_t>(h->origin_len)});
    }
    r.add(names.location);
    r.add({h->host, static_cast<size_t>(h->host_len)});
    r.add({h->resourcename, static_cast<size_t>(h->resourcename_len)});
    r.add("\r\n");
    if (h->protocol != NONE) {
        r.addLine(names.protocol, protocolOf(h));
    }
    r.add("\r\n");
    // For hybi-00 these are the 16 raw MD5 bytes; for hixie-75 the view is whatever accept holds,
    // normally nothing.
    r.add(acceptOf(h));
    return r;
}

Response responseFor(const ws_header* h) {
    switch (versions::kTable[h->type].opening) {
        case versions::Opening::kChallenge:
            return legacyResponse(h, kHybi00Names);
        case versions::Opening::kHixie75:
            return legacyResponse(h, kHixie75Names);
        case versions::Opening::kKey:
        // Key-based and unlisted openings both get the current layout.
        case versions::Opening::kNone:
            break;
    }
    return currentResponse(h);
}

}  // namespace

char* getMemory(const char* token, int length) {
    // A zero or negative length gives null, which callers report as out of memory, so each caller
    // passes at least one byte.
    if (length <= 0) {
        return nullptr;
    }
    // The whole block is overwritten by the copy; callers that need a terminator write it into the
    // last byte themselves.
    char* block = static_cast<char*>(std::calloc(static_cast<size_t>(length), 1));
    if (block != nullptr) {
        std::memcpy(block, token, static_cast<size_t>(length));
    }
    return block;
}

uint32_t isIntergralMultiple(uint32_t x, int y) {
    // Example: 70 with 2 spaces gives 35, while 71 with 2 spaces gives 0 because it is not a whole
    // multiple.
    if (y <= 0 || x % static_cast<uint32_t>(y) != 0) {
        return 0;
    }
    return x / static_cast<uint32_t>(y);
}

// Digits are concatenated and spaces counted, and every other character is ignored. For "6 0 " the
// number is 60 and the spaces are 2, giving 30.
uint32_t generateKey(const char* key, int length) {
    uint64_t number = 0;
    int spaces = 0;
    for (int i = 0; i < length; ++i) {
        const char c = key[i];
        if (c == ' ') {
            ++spaces;
        } else if (c >= '0' && c <= '9') {
            // The number stays at most UINT32_MAX before each step, so number * 10 + 9 always fits
            // in 64 bits and the check below catches the first overflow.
            number = number * 10 + static_cast<uint64_t>(c - '0');
            // No conforming client goes beyond 32 bits: such a key is
            // invalid rather than wrapped into some other number.
            if (number > UINT32_MAX) {
                return 0;
            }
        }
    }
    // A key with no spaces has nothing to divide by and is invalid.
    if (spaces == 0) {
        return 0;
    }
    // The cast cannot lose bits, since the loop returned early for anything above UINT32_MAX.
    return isIntergralMultiple(static_cast<uint32_t>(number), spaces);
}

// result must hold 16 bytes. key3 is read only up to its first NUL or 8 bytes, whichever comes
// first.
void concate(uint32_t key1, uint32_t key2, const char* key3, char* result) {
    std::memset(result, 0, kChallengeSize);
    for (int byte = 0; byte < 4; ++byte) {
        const int shift = 24 - 8 * byte;
        result[byte] = static_cast<char>(key1 >> shift);
        result[4 + byte] = static_cast<char>(key2 >> shift);
    }
    std::memcpy(result + 8, key3, strnlen(key3, kKey3Size));
}

const Refusal* parseHeaders(char* string, ws_client* n, int /*port: no check consults it*/) {
    return readRequest(string, n);
}

// The string is sized by length rather than built from C strings, so the NULs of a hybi-00 answer
// survive.
std::string handshakeResponse(const ws_header* h) {
    const Response response = responseFor(h);
    std::string bytes(response.length(), '\0');
    response.copyTo(bytes.data());
    return bytes;
}
