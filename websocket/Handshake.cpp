#include "websocket/Handshake.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <new>
#include <string_view>

#include <strings.h>

#include "codec/base64.h"
#include "codec/decimal.h"
#include "codec/md5.h"
#include "codec/sha1.h"
#include "websocket/Errors.h"
#include "websocket/records.h"
#include "websocket/subprotocol.h"
#include "websocket/versions.h"

namespace relay {

namespace {

// Fixed by RFC 6455: appended to the client's key before hashing.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Size of the hybi-00 challenge and of its MD5 answer.
constexpr int kChallengeSize = 16;
// A hybi-00 request carries its third key in this many bytes after the
// empty line, and they make the last bytes of the challenge.
constexpr size_t kKey3Size = 8;
// A SHA-1 digest is five 32-bit words.
constexpr int kSha1Words = 5;
// Its Base64 text, the accept value.
constexpr size_t kAcceptSize = 28;

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

bool endsWithNoCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           equalsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

// Hands out the lines of the header part one by one. The position lives
// here, not in static state, because several client threads parse at the
// same time.
class LineSplitter {
public:
    explicit LineSplitter(std::string_view text) : text_(text) {}

    // The next non-empty line, or an empty one when there is none.
    std::string_view next() {
        while (pos_ < text_.size() && isLineBreak(text_[pos_])) {
            ++pos_;
        }
        const size_t start = pos_;
        while (pos_ < text_.size() && !isLineBreak(text_[pos_])) {
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

const Refusal* recordRequestLine(std::string_view line, ws_header* h) {
    h->get = line;
    constexpr std::string_view method = "GET /";
    constexpr std::string_view protocol = " HTTP/1.1";
    if (!startsWithNoCase(line, method) || !endsWithNoCase(line, protocol)) {
        return &refusals::kBadRequestLine;
    }
    // From the "/" up to the blank before the protocol.
    const size_t resource_start = method.size() - 1;
    h->resourcename.assign(
        line.substr(resource_start, line.size() - resource_start - protocol.size()));
    return nullptr;
}

int32_t readVersion(std::string_view value) {
    return static_cast<int32_t>(std::clamp<int64_t>(leading_decimal(value), INT32_MIN, INT32_MAX));
}

void recordVersion(std::string_view value, ws_header* h) {
    h->version = readVersion(value);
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
void selectProtocol(std::string_view value, ws_header* h) {
    h->offer = subprotocol::read_offer(value, h->offer);
}

// The subprotocol answered: the console protocol only for a version with
// binary frames, and "chat" or "echo" as the first design chose them.
void settleProtocol(ws_header* h) {
    using subprotocol::Subprotocol;
    const bool binary_frames = versions::kTable[h->type].writes == versions::Encoding::kFrames;
    const Subprotocol chosen = subprotocol::choose(h->offer, binary_frames);
    if (chosen == Subprotocol::kNone) return;
    h->protocol_string = subprotocol::name_of(chosen);
    h->protocol = chosen == Subprotocol::kChat   ? CHAT
                  : chosen == Subprotocol::kEcho ? ECHOS
                                                 : CONSOLE;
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

void recordHeaderLine(std::string_view line, ws_header* h) {
    const auto known =
        std::find_if(kKnownHeaders.begin(), kKnownHeaders.end(),
                     [line](const KnownHeader& k) { return startsWithNoCase(line, k.prefix); });
    if (known == kKnownHeaders.end()) {
        return;
    }
    const std::string_view value = line.substr(known->prefix.size());
    switch (known->kind) {
        case HeaderKind::Version:
            recordVersion(value, h);
            break;
        case HeaderKind::Upgrade:
            h->upgrade = value;
            break;
        case HeaderKind::Origin:
        case HeaderKind::SecOrigin:
            h->origin = value;
            break;
        case HeaderKind::Connection:
            h->connection = value;
            break;
        case HeaderKind::Protocol:
            selectProtocol(value, h);
            break;
        case HeaderKind::Key:
            h->key = value;
            break;
        case HeaderKind::Extensions:
            h->extension = value;
            break;
        case HeaderKind::Host:
            h->host = value;
            break;
        case HeaderKind::Authorization:
            h->authorization = value;
            break;
        case HeaderKind::Cookie:
            h->cookie = value;
            break;
        case HeaderKind::HixieProtocol:
            h->type = HIXIE75;
            selectProtocol(value, h);
            break;
        case HeaderKind::Key1:
            h->type = HYBI00;
            h->key1 = value;
            break;
        case HeaderKind::Key2:
            h->type = HYBI00;
            h->key2 = value;
            break;
    }
}

void decideVersion(ws_header* h) {
    const bool no_keys = !h->key1 && !h->key2 && !h->key3 && !h->key;
    const bool hixie_headers = h->upgrade && h->connection && h->host && h->origin;
    if (h->type == UNKNOWN && h->version == 0 && no_keys && hixie_headers) {
        h->type = HIXIE75;
    }
    if (h->type == UNKNOWN) {
        h->type = HTTP;
    }
}

const Refusal* checkUpgradeHeaders(const ws_header* h) {
    if (!h->upgrade || !h->host || !h->connection) {
        return &refusals::kMissingHeaders;
    }
    if (!startsWithNoCase(*h->upgrade, "websocket")) {
        return &refusals::kBadUpgrade;
    }
    if (h->connection->find("Upgrade") == std::string_view::npos) {
        return &refusals::kBadConnection;
    }
    return nullptr;
}

uint32_t keyNumber(std::string_view value) {
    return generateKey(value.data(), static_cast<int>(value.size()));
}

const Refusal* answerHybi00(ws_header* h) {
    if (!h->key1 || !h->key2 || !h->key3) {
        return &refusals::kMissingHybi00Keys;
    }
    const uint32_t part1 = keyNumber(*h->key1);
    const uint32_t part2 = keyNumber(*h->key2);
    if (part1 == 0 || part2 == 0) {
        return &refusals::kInvalidKeys;
    }
    // key3 ends the request text, or a zero byte ends it: concate's bound
    // stays inside it.
    char challenge[kChallengeSize];
    concate(part1, part2, h->key3->data(), challenge);
    md5_state_t state;
    md5_init(&state);
    md5_append(&state, reinterpret_cast<const md5_byte_t*>(challenge), kChallengeSize);
    md5_byte_t digest[kChallengeSize];
    md5_finish(&state, digest);
    h->accept.assign(reinterpret_cast<const char*>(digest), kChallengeSize);
    return nullptr;
}

// The key and the GUID are fed one after the other, which hashes the same
// bytes as their concatenation without a buffer of their own.
const Refusal* answerKey(ws_header* h) {
    if (!h->key) {
        return &refusals::kMissingKey;
    }
    SHA1Context context;
    SHA1Reset(&context);
    SHA1Input(&context, reinterpret_cast<const unsigned char*>(h->key->data()),
              static_cast<unsigned int>(h->key->size()));
    SHA1Input(&context, reinterpret_cast<const unsigned char*>(kAcceptGuid.data()),
              static_cast<unsigned int>(kAcceptGuid.size()));
    if (SHA1Result(&context) == 0) {
        return &refusals::kNoSha1;
    }
    char digest[kSha1Words * 4];
    for (int word = 0; word < kSha1Words; ++word) {
        const uint32_t value = context.Message_Digest[word];
        for (int byte = 0; byte < 4; ++byte) {
            digest[word * 4 + byte] = static_cast<char>(value >> (24 - 8 * byte));
        }
    }
    char encoded[kAcceptSize + 1];
    base64_encode(digest, sizeof digest, encoded, sizeof encoded);
    h->accept.assign(encoded, kAcceptSize);
    return nullptr;
}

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

// Where the first empty line ("\r\n\r\n" or "\n\n") of `text` ends, looking
// only at line feeds from `from` on: the ones before were looked at already.
// 0 when there is none.
size_t emptyLineEnd(std::string_view text, size_t from) {
    for (size_t at = text.find('\n', from); at != std::string_view::npos;
         at = text.find('\n', at + 1)) {
        if (at >= 1 && text[at - 1] == '\n') {
            return at + 1;
        }
        if (at >= 3 && text.substr(at - 3, 4) == "\r\n\r\n") {
            return at + 1;
        }
    }
    return 0;
}

// The request text as the lines are read from it: a zero byte ends it.
std::string_view readableText(const ws_header* h) {
    const std::string_view text(h->text);
    return text.substr(0, text.find('\0'));
}

// Keeps the request's bytes up to the end of its empty line, in a text that
// has room for the key bytes that may follow, so that the views into it
// stay valid while they come; then reads its lines.
const Refusal* endHeaderPart(ws_header* h, size_t rest) {
    std::string exact;
    exact.reserve(rest + kKey3Size);
    exact.append(h->text, 0, rest);
    h->text.swap(exact);
    h->rest = rest;
    h->header_end = rest - (h->text[rest - 2] == '\n' ? 2 : 4);
    const std::string_view text = readableText(h);
    LineSplitter lines(text.substr(0, std::min(h->header_end, text.size())));
    const std::string_view request_line = lines.next();
    if (request_line.empty()) {
        return &refusals::kNoLines;
    }
    if (const Refusal* refusal = recordRequestLine(request_line, h)) {
        return refusal;
    }
    for (std::string_view line = lines.next(); !line.empty(); line = lines.next()) {
        recordHeaderLine(line, h);
    }
    return nullptr;
}

// A hybi-00 request's third key: the eight bytes after the empty line, up
// to a zero byte among them; none when a zero byte came before the empty
// line, since the text ended there.
void recordKey3(ws_header* h) {
    if (readableText(h).size() < h->rest) {
        return;
    }
    const std::string_view key3 = readableText(h).substr(h->rest);
    if (!key3.empty()) {
        h->key3 = key3;
    }
}

RequestResult refused(const Refusal& why, size_t consumed) {
    return {RequestEvent::kRefused, consumed, &why};
}

RequestResult readRequest(ws_header* h, std::string_view bytes, bool ended) {
    size_t taken = 0;
    if (h->rest == 0) {
        const size_t before = h->text.size();
        // One byte beyond the bound tells a request that is too long.
        h->text.append(bytes.substr(0, kMaxRequest + 1 - before));
        const size_t rest = emptyLineEnd(h->text, before);
        if (rest == 0 || rest > kMaxRequest) {
            if (h->text.size() > kMaxRequest) {
                return refused(refusals::kRequestTooLong, bytes.size());
            }
            if (ended) {
                return refused(refusals::kNoRequest, bytes.size());
            }
            return {RequestEvent::kNeedMore, bytes.size()};
        }
        taken = rest - before;
        if (const Refusal* refusal = endHeaderPart(h, rest)) {
            return refused(*refusal, taken);
        }
    }
    if (h->type == HYBI00) {
        const size_t have = h->text.size() - h->rest;
        const size_t more = std::min(kKey3Size - have, bytes.size() - taken);
        h->text.append(bytes.substr(taken, more));
        taken += more;
        if (h->text.size() - h->rest < kKey3Size) {
            if (!ended) {
                return {RequestEvent::kNeedMore, taken};
            }
            return {RequestEvent::kRequest, taken};  // without its key
        }
        recordKey3(h);
    }
    return {RequestEvent::kRequest, taken};
}

// The pieces of one response, in order; raw bytes, possibly holding NULs.
class Response {
public:
    void add(std::string_view bytes) { pieces_[count_++] = bytes; }

    void addLine(std::string_view name, std::string_view value) {
        add(name);
        add(value);
        add("\r\n");
    }

    size_t length() const {
        size_t total = 0;
        for (size_t i = 0; i < count_; ++i) {
            total += pieces_[i].size();
        }
        return total;
    }

    void copyTo(char* block) const {
        for (size_t i = 0; i < count_; ++i) {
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

std::string_view upgradeOf(const ws_header* h) { return h->upgrade.value_or(""); }

Response currentResponse(const ws_header* h) {
    Response r;
    r.add("HTTP/1.1 101 Switching Protocols\r\n");
    r.addLine("Upgrade: ", upgradeOf(h));
    r.add("Connection: Upgrade\r\n");
    if (h->protocol != NONE) {
        r.addLine("Sec-WebSocket-Protocol: ", h->protocol_string);
    }
    r.add("Sec-WebSocket-Accept: ");
    r.add(h->accept);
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
    if (h->origin) {
        r.addLine(names.origin, *h->origin);
    }
    r.add(names.location);
    r.add(h->host.value_or(""));
    r.add(h->resourcename);
    r.add("\r\n");
    if (h->protocol != NONE) {
        r.addLine(names.protocol, h->protocol_string);
    }
    r.add("\r\n");
    r.add(h->accept);
    return r;
}

Response responseFor(const ws_header* h) {
    switch (versions::kTable[h->type].opening) {
        case versions::Opening::kChallenge:
            return legacyResponse(h, kHybi00Names);
        case versions::Opening::kHixie75:
            return legacyResponse(h, kHixie75Names);
        case versions::Opening::kKey:
        case versions::Opening::kNone:
            break;
    }
    return currentResponse(h);
}

}  // namespace

uint32_t isIntergralMultiple(uint32_t x, int y) {
    if (y <= 0 || x % static_cast<uint32_t>(y) != 0) {
        return 0;
    }
    return x / static_cast<uint32_t>(y);
}

uint32_t generateKey(const char* key, int length) {
    uint64_t number = 0;
    int spaces = 0;
    for (int i = 0; i < length; ++i) {
        const char c = key[i];
        if (c == ' ') {
            ++spaces;
        } else if (c >= '0' && c <= '9') {
            number = number * 10 + static_cast<uint64_t>(c - '0');
            // No conforming client goes beyond 32 bits: such a key is
            // invalid rather than wrapped into some other number.
            if (number > UINT32_MAX) {
                return 0;
            }
        }
    }
    if (spaces == 0) {
        return 0;
    }
    return isIntergralMultiple(static_cast<uint32_t>(number), spaces);
}

void concate(uint32_t key1, uint32_t key2, const char* key3, char* result) {
    std::memset(result, 0, kChallengeSize);
    for (int byte = 0; byte < 4; ++byte) {
        const int shift = 24 - 8 * byte;
        result[byte] = static_cast<char>(key1 >> shift);
        result[4 + byte] = static_cast<char>(key2 >> shift);
    }
    std::memcpy(result + 8, key3, strnlen(key3, kKey3Size));
}

RequestResult parseHeaders(ws_header* h, const char* bytes, size_t len, bool ended) {
    const bool first = h->text.empty();
    try {
        return readRequest(h, {bytes, len}, ended);
    } catch (const std::bad_alloc&) {
        return refused(first ? refusals::kNoMemory : refusals::kNoMoreMemory, len);
    }
}

const Refusal* validateRequest(ws_header* h) {
    decideVersion(h);
    if (h->type == HTTP) {
        return &refusals::kPlainHttp;
    }
    if (const Refusal* refusal = checkUpgradeHeaders(h)) {
        return refusal;
    }
    settleProtocol(h);
    try {
        return answerHandshake(h);
    } catch (const std::bad_alloc&) {
        return &refusals::kNoMemory;
    }
}

std::string handshakeResponse(const ws_header* h) {
    const Response response = responseFor(h);
    std::string bytes(response.length(), '\0');
    response.copyTo(bytes.data());
    return bytes;
}

}  // namespace relay
