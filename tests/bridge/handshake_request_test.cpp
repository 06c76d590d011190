// The opening handshake over bytes: which requests are accepted with which
// record, which are refused with which message and status line, and the
// exact response bytes, each for the same bytes cut at every point.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/admission.h"
#include "byte_reader.h"
#include "case_name.h"
#include "net/address.h"
#include "websocket/Handshake.h"

namespace {

using namespace relay;

using namespace std::string_literals;

// Default peer address for every case that names none; it is a loopback address, and the accepted
// cases pair it with hostallow 0 and a Host of localhost.
constexpr const char* kLocal = "127.0.0.1";

// Request lines joined with CR LF, the empty line, then what follows it.
std::string request(std::initializer_list<std::string_view> lines, std::string_view after = "") {
    std::string text;
    for (std::string_view line : lines) {
        text.append(line).append("\r\n");
    }
    // The final CR LF follows the last line's own CR LF, which makes the empty line that ends the
    // header block. `after` is appended raw behind it, which is where a hybi-00 request carries
    // its third key. For example, request({"A", "B"}, "xy") gives "A\r\nB\r\n\r\nxy".
    return text.append("\r\n").append(after);
}

// kRfcKey is a whole header line. kRfcAccept is only the value that the record's accept field and
// the response's Sec-WebSocket-Accept line are checked against.
constexpr std::string_view kRfcKey = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kRfcAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
// Both draft key constants are whole header lines. The names "Sec-WebSocket-Key1: " and
// "Sec-WebSocket-Key2: " take 20 characters each, which is why the record test compares against
// substr(20).
constexpr std::string_view kDraftKey1 = "Sec-WebSocket-Key1: 18x 6]8vM;54 *(5:  {   U1]8  z [  8";
constexpr std::string_view kDraftKey2 = "Sec-WebSocket-Key2: 1_ tx7X d  <  nw  334J702) 7]o}` 0";
// This is not a header line: these 8 bytes go after the empty line through request()'s `after`.
// kDraftAnswer is the 16-byte answer expected both in the record's accept field and after the
// hybi-00 response's empty line.
constexpr std::string_view kDraftKey3 = "Tm[K T2u";
constexpr std::string_view kDraftAnswer = "fQJ,fN/4F4!~K~MH";

// Builds a version 13 request for /chat on localhost:8082. `extra` lines land after the version
// line and before the empty line, so a case can add protocol, origin or extension lines without
// restating the base ones.
std::string rfcRequest(std::initializer_list<std::string_view> extra = {}) {
    std::vector<std::string_view> lines{"GET /chat HTTP/1.1",
                                        "Host: localhost:8082",
                                        "Upgrade: websocket",
                                        "Connection: Upgrade",
                                        kRfcKey,
                                        "Sec-WebSocket-Version: 13"};
    lines.insert(lines.end(), extra.begin(), extra.end());
    std::string text;
    for (std::string_view line : lines) {
        text.append(line).append("\r\n");
    }
    // Unlike request(), nothing follows the empty line, so an accepted case built this way expects
    // the parser to consume the whole string.
    return text + "\r\n";
}

// A request's bytes as the service thread hands them over: cut in two, as
// two receives would bring them, the input ending after the second; then the
// host rule of the peer at `ip`, then the checks of the request's version.
// No socket and no client: the parser and the response are bytes only.
class Parsed {
public:
    // bytes_ keeps only a view, so the caller's text must outlive the Parsed object. The peer is
    // built once from `ip` and unwrapped with value() at once, so `ip` has to be an address text
    // that net::socket_address_of accepts.
    explicit Parsed(std::string_view bytes, int hostallow = 0, const char* ip = kLocal)
        : bytes_(bytes),
          hostallow_(hostallow),
          peer_(net::peer_address_of(net::socket_address_of(ip, 0).value())) {}

    // 0 when the request is accepted, -1 when refused (see refusal()). The
    // bytes before `cut` go first: the request goes on past them unless it
    // ended or was refused within them.
    int parse(size_t cut = std::string_view::npos) {
        // npos, or any cut past the end, becomes the full size: the first call then gets every
        // byte and the second call gets an empty part that only marks the end. For a 20-byte
        // request cut at 5, the parts are 5 and 15 bytes.
        cut = std::min(cut, bytes_.size());
        // A new record on each call lets one Parsed run many cuts in a row, with nothing from an
        // earlier cut's parse left in the fields.
        header_ = std::make_unique<ws_header>();
        // Exactly each part's size, so that ASan sees any read past it.
        const std::string first(bytes_.substr(0, cut));
        // The last argument is false here and true in the second call, so only the second part is
        // presented as the end of input.
        RequestResult r = parseHeaders(header_.get(), first.data(), first.size(), false);
        // Starts the count over for this parse, since the object may already have parsed another
        // cut.
        consumed_ = r.consumed;
        // Only a request that neither ended nor was refused within the first part gets the rest of
        // the bytes; otherwise the bytes after the cut are never offered.
        if (r.event == RequestEvent::kNeedMore) {
            EXPECT_EQ(r.consumed, cut) << "a part that the request goes on past is taken whole";
            const std::string second(bytes_.substr(cut));
            // The same record goes to the second call, so the parser goes on from the state the
            // first part left. The second part runs from the cut to the end of the bytes.
            r = parseHeaders(header_.get(), second.data(), second.size(), true);
            // Summing both calls gives the offset of the request's end in the whole text, wherever
            // the cut fell. The accepted cases check it against the size minus `left`.
            consumed_ += r.consumed;
        }
        // The parser's own refusal comes first. A request the parser refused skips both checks
        // below, since they run only on kRequest.
        refusal_ = r.refusal;
        // The host rule runs only on a complete request and before validateRequest. A request with
        // a foreign host is therefore refused as kForeignHost even when its version checks would
        // fail too, as the HostRuleBeforeVersion case expects.
        if (r.event == RequestEvent::kRequest && !hostAccepted(hostallow_, peer_, *header_))
            refusal_ = &refusals::kForeignHost;
        // Version checks run only when neither the parser nor the host rule refused, so a refusal
        // reports the first check that failed.
        if (r.event == RequestEvent::kRequest && refusal_ == nullptr)
            refusal_ = validateRequest(header_.get());
        return refusal_ == nullptr ? 0 : -1;
    }

    // Null after an accepted parse; the refused test asserts a -1 return before reading its
    // fields.
    const Refusal* refusal() const { return refusal_; }
    // Why a request was refused, for a failure's message.
    std::string why() const { return refusal_ != nullptr ? refusal_->message : ""; }
    // The bytes the parser took.
    size_t consumed() const { return consumed_; }

    // Built from the record of the latest parse, so it is called only after parse() returned 0;
    // the response tests do so for every cut.
    std::string response() const { return handshakeResponse(header_.get()); }

    // Dereferences the record, which exists only after the first parse().
    const ws_header& header() const { return *header_; }

private:
    std::string_view bytes_;
    // Handed to hostAccepted. The cases use 0, under which a loopback peer naming localhost
    // passes, and 1, under which a foreign Host from a foreign peer is accepted.
    int hostallow_;
    // Computed once in the constructor, so every cut of a case is judged against the same peer.
    net::PeerAddress peer_;
    std::unique_ptr<ws_header> header_;
    // Points at a Refusal the object does not own, such as refusals::kForeignHost or the result of
    // the parser or of validateRequest; null means accepted.
    const Refusal* refusal_ = nullptr;
    // The sum of both parse calls' consumed counts for the latest parse.
    size_t consumed_ = 0;
};

// Turns a record field into an optional text so it compares directly with a case's expectation; an
// absent view becomes nullopt.
std::optional<std::string> field(const std::optional<std::string_view>& value) {
    if (!value) {
        return std::nullopt;
    }
    return std::string(*value);
}

// An empty owned text counts as absent, so a field left empty and a field never set both compare
// equal to nullopt.
std::optional<std::string> field(const std::string& owned) {
    if (owned.empty()) {
        return std::nullopt;
    }
    return owned;
}

// The same rule for a view: empty reads as absent. The accepted test relies on this when it maps
// protocol NONE to "" and expects no protocol string.
std::optional<std::string> field(std::string_view value) {
    if (value.empty()) {
        return std::nullopt;
    }
    return std::string(value);
}

// An owned text as far as its terminator reaches.
std::optional<std::string> terminated(const std::string& owned) {
    // c_str() stops at the first zero byte, so this equals field(owned) only when the text holds
    // no zero byte before its end. Comparing both shows that the stored value ends exactly at its
    // length.
    return field(std::string(owned.c_str()));
}

// Every point a request's bytes may be cut at; a stride through long ones.
std::vector<size_t> cuts(std::string_view bytes) {
    return protocol_test::split_points(bytes.size());
}

// ------------------------------------------------------------ accepted

struct Accepted {
    // Printed by PrintTo in place of the case's bytes.
    const char* name;
    std::string request;
    // The version the parser must report, such as HYBI10 for Sec-WebSocket-Version 8 and HYBI07
    // for 7.
    ws_type type;
    std::string resource;
    // nullopt when the request sends no usable Host line. Because it is compared through field(),
    // an empty host also matches nullopt.
    std::optional<std::string> host;
    std::optional<std::string> origin = std::nullopt;
    // The expected protocol. The test derives the expected protocol_string from it, and NONE means
    // the record holds no protocol string.
    ws_protocol protocol = NONE;
    // 0 or 1 in the cases; 1 lets foreign hosts and foreign peers through the host rule.
    int hostallow = 0;
    const char* ip = kLocal;
    size_t left = 0;  // bytes after the request, not the parser's
};

// gtest prints a parameter with PrintTo, so failures name the case instead of dumping the whole
// request.
void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }

class AcceptedRequest : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedRequest, FillsTheRecordForEveryCut) {
    const Accepted& c = GetParam();
    // One object serves all cuts, since parse() starts each cut on a new record and resets the
    // consumed count.
    Parsed parsed(c.request, c.hostallow, c.ip);
    for (const size_t cut : cuts(c.request)) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        ASSERT_EQ(parsed.parse(cut), 0) << parsed.why();
        const ws_header& h = parsed.header();
        EXPECT_EQ(h.type, c.type);
        EXPECT_EQ(field(h.resourcename), c.resource);
        EXPECT_EQ(terminated(h.resourcename), c.resource);  // terminated at its length
        EXPECT_EQ(field(h.host), c.host);
        EXPECT_EQ(field(h.origin), c.origin);
        EXPECT_EQ(h.protocol, c.protocol);
        // The expected text per protocol: CHAT gives "chat", ECHOS "echo" and CONSOLE
        // "board-console.1". NONE gives "", which field() maps to nullopt, so the record must
        // carry no protocol string at all.
        const char* name = c.protocol == CHAT      ? "chat"
                           : c.protocol == ECHOS   ? "echo"
                           : c.protocol == CONSOLE ? "board-console.1"
                                                   : "";
        EXPECT_EQ(field(h.protocol_string), field(std::string_view(name)));
        // An RFC request stops at the empty line. In LastVersionLineDecides, the 8 bytes of
        // kDraftKey3 follow that line, but version 13 makes it an RFC request, so left is 8 and
        // consumed is the size minus 8.
        EXPECT_EQ(parsed.consumed(), c.request.size() - c.left);
        // The first failing cut ends the loop, keeping one failure per case instead of one per
        // cut.
        if (HasFailure()) break;
    }
}

// With no version line and no keys but an Origin line, this is read as Hixie75; the robustness
// test reuses it.
const std::string kHixie =
    request({"GET /demo HTTP/1.1", "Upgrade: WebSocket", "Connection: Upgrade",
             "Host: localhost:8082", "Origin: http://localhost"});

// The cases pin down these points. A version value of "  +8x" still reads as 8. Host takes the
// later line, but a Host line with no blank after the colon is not taken, so
// HostWithTwoBlanksKeepsOne keeps " example.com". Chat is preferred over echo, and both match
// inside longer tokens such as "superchat", while "Chat" and "ECHO" match neither. Draft keys
// after an RFC key give HYBI00. In BytesAfterTheEmptyLineAreNoHeaders, the 9 bytes "Host: x\r\n"
// follow the empty line; 8 are taken as key3, leaving 1.
INSTANTIATE_TEST_SUITE_P(
    Requests, AcceptedRequest,
    testing::Values(
        Accepted{"Rfc6455", rfcRequest(), RFC6455, "/chat", "localhost:8082"},
        Accepted{"Hybi10",
                 request({"GET / HTTP/1.1", "Host: localhost", "Upgrade: websocket",
                          "Connection: Upgrade", kRfcKey, "Sec-WebSocket-Version: 8"}),
                 HYBI10, "/", "localhost"},
        Accepted{"Hybi07",
                 request({"GET / HTTP/1.1", "Host: localhost", "Upgrade: websocket",
                          "Connection: Upgrade", kRfcKey, "Sec-WebSocket-Version: 7"}),
                 HYBI07, "/", "localhost"},
        Accepted{"VersionWithBlanksAndSign",
                 request({"GET / HTTP/1.1", "Host: localhost", "Upgrade: websocket",
                          "Connection: Upgrade", kRfcKey, "Sec-WebSocket-Version:  +8x"}),
                 HYBI10, "/", "localhost"},
        Accepted{
            "Hybi00",
            request({"GET /demo HTTP/1.1", "Host: localhost", "Upgrade: WebSocket",
                     "Connection: Upgrade", kDraftKey1, kDraftKey2, "Origin: http://example.com"},
                    kDraftKey3),
            HYBI00, "/demo", "localhost", "http://example.com"},
        Accepted{"Hixie75", kHixie, HIXIE75, "/demo", "localhost:8082", "http://localhost"},
        // The console protocol: only as a token, only where there are
        // binary frames; chat and echo stay as they were for the rest.
        Accepted{"ConsoleAsAToken", rfcRequest({"Sec-WebSocket-Protocol: chat, board-console.1"}),
                 RFC6455, "/chat", "localhost:8082", std::nullopt, CONSOLE},
        Accepted{"ConsoleOnHybi07",
                 request({"GET / HTTP/1.1", "Host: localhost", "Upgrade: websocket",
                          "Connection: Upgrade", kRfcKey, "Sec-WebSocket-Version: 7",
                          "Sec-WebSocket-Protocol: board-console.1"}),
                 HYBI07, "/", "localhost", std::nullopt, CONSOLE},
        Accepted{"ConsoleNotAsAToken",
                 rfcRequest({"Sec-WebSocket-Protocol: board-console.10, echo"}), RFC6455, "/chat",
                 "localhost:8082", std::nullopt, ECHOS},
        Accepted{"ConsoleNeverOnHybi00",
                 request({"GET / HTTP/1.1", "Host: localhost", "Upgrade: WebSocket",
                          "Connection: Upgrade", "Sec-WebSocket-Protocol: board-console.1, chat",
                          kDraftKey1, kDraftKey2},
                         kDraftKey3),
                 HYBI00, "/", "localhost", std::nullopt, CHAT},
        Accepted{"Hixie75WithProtocolLine",
                 request({"GET / HTTP/1.1", "Upgrade: WebSocket", "Connection: Upgrade",
                          "Host: localhost", "WebSocket-Protocol: chat"}),
                 HIXIE75, "/", "localhost", std::nullopt, CHAT},
        Accepted{"RequestLineInAnyCase",
                 request({"get / http/1.1", "Host: localhost", "Upgrade: websocket",
                          "Connection: Upgrade", kRfcKey, "Sec-WebSocket-Version: 13"}),
                 RFC6455, "/", "localhost"},
        Accepted{"QueryKeptInResource",
                 request({"GET /chat?room=1 HTTP/1.1", "Host: localhost", "Upgrade: websocket",
                          "Connection: Upgrade", kRfcKey, "Sec-WebSocket-Version: 13"}),
                 RFC6455, "/chat?room=1", "localhost"},
        Accepted{"HeaderNamesInAnyCase",
                 request({"GET / HTTP/1.1", "host: localhost", "UPGRADE: WebSocket",
                          "connection: keep-alive, Upgrade", "SEC-WEBSOCKET-KEY: x",
                          "sec-websocket-version: 13", "ORIGIN: http://a"}),
                 RFC6455, "/", "localhost", "http://a"},
        Accepted{"BareLineFeeds",
                 "GET / HTTP/1.1\nHost: localhost\nUpgrade: websocket\nConnection: Upgrade\n"
                 "Sec-WebSocket-Key: x\nSec-WebSocket-Version: 13\n\n",
                 RFC6455, "/", "localhost"},
        Accepted{"EmptyLinesBetweenHeadersAreSkipped",
                 "\r\nGET / HTTP/1.1\r\nHost: localhost\r\n\rUpgrade: websocket\n\r\r"
                 "Connection: Upgrade\r\nSec-WebSocket-Key: x\r\nSec-WebSocket-Version: 13\r\n\r\n",
                 RFC6455, "/", "localhost"},
        Accepted{"HostWithTwoBlanksKeepsOne",
                 request({"GET / HTTP/1.1", "Host:  example.com", "Host:example.org",
                          "Upgrade: websocket", "Connection: Upgrade", kRfcKey,
                          "Sec-WebSocket-Version: 13"}),
                 RFC6455, "/", " example.com", std::nullopt, NONE, 1},
        Accepted{"LaterLinesWin",
                 request({"GET / HTTP/1.1", "Host: elsewhere", "Host: localhost:1",
                          "Origin: http://first", "Sec-WebSocket-Origin: http://second",
                          "Upgrade: nothing", "Upgrade: websocket", "Connection: Upgrade",
                          "Sec-WebSocket-Protocol: chat", "Sec-WebSocket-Protocol: echo",
                          "Sec-WebSocket-Protocol: neither", kRfcKey, "Sec-WebSocket-Version: 13"}),
                 RFC6455, "/", "localhost:1", "http://second", ECHOS},
        Accepted{"ChatWinsOverEcho", rfcRequest({"Sec-WebSocket-Protocol: echo, chat"}), RFC6455,
                 "/chat", "localhost:8082", std::nullopt, CHAT},
        Accepted{"EchoAnywhere", rfcRequest({"Sec-WebSocket-Protocol: base, echo-protocol"}),
                 RFC6455, "/chat", "localhost:8082", std::nullopt, ECHOS},
        Accepted{"ChatAnywhere", rfcRequest({"Sec-WebSocket-Protocol: superchat"}), RFC6455,
                 "/chat", "localhost:8082", std::nullopt, CHAT},
        Accepted{"ProtocolNamesAreCaseSensitive",
                 rfcRequest({"Sec-WebSocket-Protocol: Chat, ECHO"}), RFC6455, "/chat",
                 "localhost:8082"},
        Accepted{"LastVersionLineDecides",
                 request({"GET / HTTP/1.1", "Host: localhost", "Upgrade: websocket",
                          "Connection: Upgrade", kDraftKey1, kDraftKey2, kRfcKey,
                          "Sec-WebSocket-Version: 13"},
                         kDraftKey3),
                 RFC6455, "/", "localhost", std::nullopt, NONE, 0, kLocal, kDraftKey3.size()},
        Accepted{"LastKeyLineDecides",
                 request({"GET / HTTP/1.1", "Host: localhost", "Upgrade: websocket",
                          "Connection: Upgrade", "Sec-WebSocket-Version: 13", kRfcKey, kDraftKey1,
                          kDraftKey2},
                         kDraftKey3),
                 HYBI00, "/", "localhost"},
        Accepted{"BytesAfterTheEmptyLineAreNoHeaders",
                 request({"GET / HTTP/1.1", "Host: localhost", "Upgrade: websocket",
                          "Connection: Upgrade", kDraftKey1, kDraftKey2},
                         "Host: x\r\n"),
                 HYBI00, "/", "localhost", std::nullopt, NONE, 0, kLocal, 1},
        Accepted{"AnyLoopbackPeer", rfcRequest(), RFC6455, "/chat", "localhost:8082", std::nullopt,
                 NONE, 0, "127.201.3.4"},
        Accepted{"IPv6LoopbackPeer", rfcRequest(), RFC6455, "/chat", "localhost:8082", std::nullopt,
                 NONE, 0, "::1"},
        Accepted{"LocalPeerWithoutPortInHost",
                 request({"GET / HTTP/1.1", "Host: localhost", "Upgrade: websocket",
                          "Connection: Upgrade", kRfcKey, "Sec-WebSocket-Version: 13"}),
                 RFC6455, "/", "localhost"},
        Accepted{"ForeignAllowedAnyHostAnyPeer",
                 request({"GET / HTTP/1.1", "Host: EXAMPLE.com:80", "Upgrade: websocket",
                          "Connection: Upgrade", kRfcKey, "Sec-WebSocket-Version: 13"}),
                 RFC6455, "/", "EXAMPLE.com:80", std::nullopt, NONE, 1, "192.0.2.7"}),
    board_test::CaseName());

// The record keeps the request line whole, the Connection value with its whole list, and the key
// and extension values. "not a key" follows the empty line of an RFC request, so it stays out of
// the consumed count and key3 stays empty.
TEST(AcceptedRequestFields, ViewsPointIntoTheRequestText) {
    const std::string text =
        request({"GET /x HTTP/1.1", "Host: localhost", "Upgrade: websocket",
                 "Connection: keep-alive, Upgrade", "Sec-WebSocket-Key: abc  ",
                 "Sec-WebSocket-Version: 13", "Sec-WebSocket-Extensions: permessage-deflate"},
                "not a key");
    Parsed parsed(text);
    ASSERT_EQ(parsed.parse(), 0) << parsed.why();
    const ws_header& h = parsed.header();
    EXPECT_EQ(field(h.get), "GET /x HTTP/1.1");
    EXPECT_EQ(field(h.connection), "keep-alive, Upgrade");
    EXPECT_EQ(field(h.key), "abc  ");  // trailing blanks belong to the key
    EXPECT_EQ(field(h.extension), "permessage-deflate");
    // The version line's value is read as a number, not kept as text.
    EXPECT_EQ(h.version, 13);
    EXPECT_EQ(h.key1, std::nullopt);
    EXPECT_EQ(h.key3, std::nullopt);  // only a hybi-00 request has a third key
    EXPECT_EQ(parsed.consumed(), text.size() - std::string_view("not a key").size());
}

TEST(AcceptedRequestFields, Key3IsWhatFollowsTheEmptyLine) {
    const std::string text = request({"GET / HTTP/1.1", "Host: localhost", "Upgrade: websocket",
                                      "Connection: Upgrade", kDraftKey1, kDraftKey2},
                                     kDraftKey3);
    Parsed parsed(text);
    ASSERT_EQ(parsed.parse(), 0) << parsed.why();
    const ws_header& h = parsed.header();
    EXPECT_EQ(field(h.key3), kDraftKey3);
    // substr(20) drops the 20-character header names, so key1 and key2 hold just the values.
    EXPECT_EQ(field(h.key1), kDraftKey1.substr(20));
    EXPECT_EQ(field(h.key2), kDraftKey2.substr(20));
    // For a hybi-00 request, the accept field holds the 16-byte answer instead of a base64 text.
    EXPECT_EQ(field(h.accept), kDraftAnswer);
}

TEST(AcceptedRequestFields, AcceptAnswersTheKey) {
    const std::string text = rfcRequest();
    Parsed parsed(text);
    ASSERT_EQ(parsed.parse(), 0) << parsed.why();
    EXPECT_EQ(field(parsed.header().accept), kRfcAccept);
    // Checked a second time through c_str(), so a zero byte inside the value, or bytes past it,
    // would show as a mismatch.
    EXPECT_EQ(terminated(parsed.header().accept), kRfcAccept);
}

// Two blanks after the key change what is hashed. The accept value is still 28 characters ending
// in '=', the base64 length of a 20-byte digest, but it differs from the plain key's accept value.
TEST(AcceptedRequestFields, KeyIsHashedWithItsTrailingBlanks) {
    const std::string plain_text = rfcRequest();
    const std::string blanks_text = request(
        {"GET /chat HTTP/1.1", "Host: localhost:8082", "Upgrade: websocket", "Connection: Upgrade",
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==  ", "Sec-WebSocket-Version: 13"});
    Parsed plain(plain_text);
    Parsed blanks(blanks_text);
    ASSERT_EQ(plain.parse(), 0);
    ASSERT_EQ(blanks.parse(), 0);
    const std::optional<std::string> accept = field(blanks.header().accept);
    ASSERT_TRUE(accept.has_value());
    EXPECT_EQ(accept->size(), 28u);
    EXPECT_EQ(accept->back(), '=');
    EXPECT_NE(accept, field(plain.header().accept));
}

// ------------------------------------------------------------ refused

constexpr const char* kBadRequest = "HTTP/1.1 400 Bad Request\r\n\r\n";
// The status lines a refusal carries. Each ends in the empty line, so each makes a whole response
// on its own.
constexpr const char* kForbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
constexpr const char* kNotImplemented = "HTTP/1.1 501 Not Implemented\r\n\r\n";

// Compared with EXPECT_STREQ, so each text must equal its Refusal's message byte for byte, kHttp's
// trailing newline included.
constexpr const char* kNoLines = "The parsing of the headers went wrong.";
constexpr const char* kBadLine = "The headerline of the request was invalid.";
constexpr const char* kHost = "The requested host is not accepted by us.";
constexpr const char* kHttp = "Received a HTTP Request. We are not yet ready to handle these.\n";
constexpr const char* kMissing = "The client did not send the required websocket headers.";
constexpr const char* kUpgrade = "Unknown upgrade value.";
constexpr const char* kConnection = "Unknown connection value.";
constexpr const char* kHybi00Keys =
    "hybi-00: didn't receive all the headers required  to evaluate if the handshake was valid";
constexpr const char* kRfcKeyMissing =
    "RFC6455: didn't receive all the headers required  to evaluate if the handshake was valid";
constexpr const char* kInvalidKeys = "The keys sent in the header was invalid.";
constexpr const char* kNoRequest = "Didn't receive any headers from the client.";
constexpr const char* kTooLong = "The request headers were too long.";

struct Refused {
    const char* name;
    std::string request;
    const char* message;
    // One of the three status constants above, compared byte for byte.
    const char* status;
    int hostallow = 0;
    const char* ip = kLocal;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class RefusedRequest : public testing::TestWithParam<Refused> {};

// The thread turns a refused client away with this message and status
// (service_test shows the console block, the status line and the close).
TEST_P(RefusedRequest, GivesTheReasonAndStatusForEveryCut) {
    const Refused& c = GetParam();
    Parsed parsed(c.request, c.hostallow, c.ip);
    for (const size_t cut : cuts(c.request)) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        // Asserted first because refusal() is null when parse() returns 0, and the next lines
        // dereference it.
        ASSERT_EQ(parsed.parse(cut), -1);
        EXPECT_STREQ(parsed.refusal()->message, c.message);
        EXPECT_STREQ(parsed.refusal()->status, c.status);
        if (HasFailure()) break;
    }
}

// A hybi-00 request with the given key lines, no version line and kDraftKey3 after the empty line,
// so only the key lines vary between the key cases.
std::string hybi00(std::string_view key1, std::string_view key2) {
    return request({"GET / HTTP/1.1", "Host: localhost", "Upgrade: websocket",
                    "Connection: Upgrade", key1, key2},
                   kDraftKey3);
}

// An RFC request with the given Host line. With the default loopback peer and hostallow 0, the
// Host value alone decides the host rule cases.
std::string withHost(std::string_view host) {
    return request({"GET / HTTP/1.1", host, "Upgrade: websocket", "Connection: Upgrade", kRfcKey,
                    "Sec-WebSocket-Version: 13"});
}

// The 16400-byte line gives kTooLong with or without an empty line after it. A zero byte after the
// Host text gets the same refusal as PlainHttp, whose request ends after its Host line.
// "Host:localhost" with no blank gives kMissing, not kHost. The key "1 7  " has the digits 17 and
// three spaces, and 17 is not a multiple of 3. "0 0" gives zero, and 4294967296 is 2 to the 32nd.
// A key3 cut to 7 bytes, or starting with a zero byte, fails as missing keys.
INSTANTIATE_TEST_SUITE_P(
    Requests, RefusedRequest,
    testing::Values(
        Refused{"NothingBeforeTheInputEnds", "", kNoRequest, kBadRequest},
        Refused{"InputEndsBeforeTheEmptyLine", "GET / HTTP/1.1\r\nHost: localhost\r\n", kNoRequest,
                kBadRequest},
        Refused{"NoEmptyLineWithinTheBound", "GET / HTTP/1.1\r\nX: " + std::string(16400, 'x'),
                kTooLong, kBadRequest},
        Refused{"EmptyLineBeyondTheBound",
                "GET / HTTP/1.1\r\nX: " + std::string(16400, 'x') + "\r\n\r\n", kTooLong,
                kBadRequest},
        Refused{"OnlyTheEmptyLine", "\n\n", kNoLines, kBadRequest},
        Refused{"OnlyLineBreaks", "\r\n\r\n\n\r\n", kNoLines, kBadRequest},
        Refused{"EmptyLineFirst", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", kNoLines, kBadRequest},
        Refused{"Http10", "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n", kBadLine, kBadRequest},
        Refused{"TwoBlanksAfterGet", "GET  / HTTP/1.1\r\n\r\n", kBadLine, kBadRequest},
        Refused{"Post", "POST / HTTP/1.1\r\n\r\n", kBadLine, kBadRequest},
        Refused{"NoPath", "GET HTTP/1.1\r\n\r\n", kBadLine, kBadRequest},
        Refused{"Short", "GET /\r\n\r\n", kBadLine, kBadRequest},
        Refused{
            "ZeroByteEndsTheText",
            request({"GET / HTTP/1.1", std::string("Host: localhost\0", 16), "Upgrade: websocket",
                     "Connection: Upgrade", kRfcKey, "Sec-WebSocket-Version: 13"}),
            kHttp, kNotImplemented},
        Refused{"TrailingCharacter", "GET / HTTP/1.1x\r\n\r\n", kBadLine, kBadRequest},
        Refused{"HostByAddress", withHost("Host: 127.0.0.1"), kHost, kForbidden},
        Refused{"HostInCapitals", withHost("Host: LOCALHOST"), kHost, kForbidden},
        Refused{"ForeignHostWithPort", withHost("Host: example.com:8082"), kHost, kForbidden},
        Refused{"HostLongerThanLocalhost", withHost("Host: localhost.example.com"), kHost,
                kForbidden},
        Refused{"ForeignPeerNamingLocalhost", rfcRequest(), kHost, kForbidden, 0, "192.168.1.5"},
        Refused{"ForeignPeerNamingNoHost", "GET / HTTP/1.1\r\n\r\n", kHost, kForbidden, 0,
                "10.0.0.127"},
        Refused{"IPv6PeerOffLoopback", rfcRequest(), kHost, kForbidden, 0, "2001:db8::1"},
        Refused{"HostRuleBeforeVersion", "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", kHost,
                kForbidden},
        Refused{"PlainHttp", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", kHttp, kNotImplemented},
        Refused{"UnknownVersion",
                request({"GET / HTTP/1.1", "Host: localhost", "Upgrade: websocket",
                         "Connection: Upgrade", kRfcKey, "Sec-WebSocket-Version: 6"}),
                kHttp, kNotImplemented},
        Refused{"HixieWithoutOrigin",
                request({"GET / HTTP/1.1", "Upgrade: WebSocket", "Connection: Upgrade",
                         "Host: localhost"}),
                kHttp, kNotImplemented},
        Refused{
            "HixieHeadersWithUnknownVersion",
            request({"GET / HTTP/1.1", "Upgrade: WebSocket", "Connection: Upgrade",
                     "Host: localhost", "Origin: http://localhost", "Sec-WebSocket-Version: 6"}),
            kHttp, kNotImplemented},
        Refused{"HostWithoutBlank", withHost("Host:localhost"), kMissing, kBadRequest},
        Refused{"NoUpgrade",
                request({"GET / HTTP/1.1", "Host: localhost", "Connection: Upgrade", kRfcKey,
                         "Sec-WebSocket-Version: 13"}),
                kMissing, kBadRequest},
        Refused{"NoConnection",
                request({"GET / HTTP/1.1", "Host: localhost", "Upgrade: websocket", kRfcKey,
                         "Sec-WebSocket-Version: 13"}),
                kMissing, kBadRequest},
        Refused{"UpgradeNotWebsocket",
                request({"GET / HTTP/1.1", "Host: localhost", "Upgrade: web-socket",
                         "Connection: Upgrade", kRfcKey, "Sec-WebSocket-Version: 13"}),
                kUpgrade, kBadRequest},
        Refused{"UpgradeTooShort",
                request({"GET / HTTP/1.1", "Host: localhost", "Upgrade: websock",
                         "Connection: Upgrade", kRfcKey, "Sec-WebSocket-Version: 13"}),
                kUpgrade, kBadRequest},
        Refused{"ConnectionInLowerCase",
                request({"GET / HTTP/1.1", "Host: localhost", "Upgrade: websocket",
                         "Connection: upgrade", kRfcKey, "Sec-WebSocket-Version: 13"}),
                kConnection, kBadRequest},
        Refused{"RfcWithoutKey",
                request({"GET / HTTP/1.1", "Host: localhost", "Upgrade: websocket",
                         "Connection: Upgrade", "Sec-WebSocket-Version: 13"}),
                kRfcKeyMissing, kBadRequest},
        Refused{"Hybi00WithoutKey3",
                request({"GET / HTTP/1.1", "Host: localhost", "Upgrade: websocket",
                         "Connection: Upgrade", kDraftKey1, kDraftKey2}),
                kHybi00Keys, kBadRequest},
        Refused{"Hybi00InputEndsWithinKey3",
                request({"GET / HTTP/1.1", "Host: localhost", "Upgrade: websocket",
                         "Connection: Upgrade", kDraftKey1, kDraftKey2},
                        kDraftKey3.substr(0, 7)),
                kHybi00Keys, kBadRequest},
        Refused{"Hybi00Key3StartsWithAZeroByte",
                request({"GET / HTTP/1.1", "Host: localhost", "Upgrade: websocket",
                         "Connection: Upgrade", kDraftKey1, kDraftKey2},
                        std::string("\0abcdefg", 8)),
                kHybi00Keys, kBadRequest},
        Refused{"Hybi00WithoutKey2",
                request({"GET / HTTP/1.1", "Host: localhost", "Upgrade: websocket",
                         "Connection: Upgrade", kDraftKey1},
                        kDraftKey3),
                kHybi00Keys, kBadRequest},
        Refused{"Hybi00KeyWithoutSpace", hybi00(kDraftKey1, "Sec-WebSocket-Key2: 12"), kInvalidKeys,
                kBadRequest},
        Refused{"Hybi00KeyNotAMultiple", hybi00("Sec-WebSocket-Key1: 1 7  ", kDraftKey2),
                kInvalidKeys, kBadRequest},
        Refused{"Hybi00KeyOfZero", hybi00(kDraftKey1, "Sec-WebSocket-Key2: 0 0"), kInvalidKeys,
                kBadRequest},
        Refused{"Hybi00KeyAbove32Bits", hybi00(kDraftKey1, "Sec-WebSocket-Key2: 4294967296 "),
                kInvalidKeys, kBadRequest}),
    board_test::CaseName());

// ------------------------------------------------------------ responses

struct Response {
    const char* name;
    std::string request;
    std::string expected;
    // Set to 1 for the case whose Host is example.com, which the host rule refuses at 0 (see
    // HostRuleBeforeVersion).
    int hostallow = 0;
};

void PrintTo(const Response& c, std::ostream* os) { *os << c.name; }

class ResponseBytes : public testing::TestWithParam<Response> {};

TEST_P(ResponseBytes, AreExactlyTheLayout) {
    const Response& c = GetParam();
    Parsed parsed(c.request, c.hostallow);
    for (const size_t cut : cuts(c.request)) {
        // The parse is asserted first because response() reads the record that an accepted parse
        // filled.
        ASSERT_EQ(parsed.parse(cut), 0) << parsed.why();
        EXPECT_EQ(parsed.response(), c.expected) << "cut at " << cut;
        if (HasFailure()) break;
    }
}

// The status line and two headers shared by RFC 6455 and hybi-07/10 responses. kRfcAcceptLine
// carries the accept value for kRfcKey and closes with the empty line.
const std::string kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
const std::string kRfcAcceptLine = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// key3 chosen so that the answer holds a zero byte, a CR and an LF.
const std::string kAwkwardAnswer =
    "\x04\x0d\x5d\x71\x85\x55\x3e\xff\x16\x48\x26\x00\x0a\x74\x23\x40"s;

// RFC responses echo neither Origin nor an unknown protocol, and add a protocol line only for chat
// or echo; Upgrade is echoed as the client spelled it. Hybi-00 answers with Origin and Location
// lines and the raw 16-byte answer after the empty line, and leaves out the unknown "sample"
// protocol. The s suffix keeps kAwkwardAnswer's zero byte in the string, so the comparison shows
// the answer is appended as bytes. Hixie75 writes "Web Socket" as two words and uses WebSocket-
// header names.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ResponseBytes,
    testing::Values(
        Response{"Rfc6455", rfcRequest(), kSwitching + kRfcAcceptLine},
        Response{"Rfc6455UnknownProtocol", rfcRequest({"Sec-WebSocket-Protocol: superfoo"}),
                 kSwitching + kRfcAcceptLine},
        Response{"Rfc6455Chat", rfcRequest({"Sec-WebSocket-Protocol: chat"}),
                 kSwitching + "Sec-WebSocket-Protocol: chat\r\n" + kRfcAcceptLine},
        Response{"Rfc6455EchoWithOriginNotEchoed",
                 rfcRequest({"Origin: http://localhost", "Sec-WebSocket-Protocol: echo"}),
                 kSwitching + "Sec-WebSocket-Protocol: echo\r\n" + kRfcAcceptLine},
        Response{"UpgradeEchoedAsSpelled",
                 request({"GET / HTTP/1.1", "Host: localhost", "Upgrade: WebSocket",
                          "Connection: Upgrade", kRfcKey, "Sec-WebSocket-Version: 8"}),
                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\n"
                 "Connection: Upgrade\r\n" +
                     kRfcAcceptLine},
        Response{"Hybi00DraftExample",
                 request({"GET /demo HTTP/1.1", "Host: example.com", "Connection: Upgrade",
                          kDraftKey2, "Sec-WebSocket-Protocol: sample", "Upgrade: WebSocket",
                          kDraftKey1, "Origin: http://example.com"},
                         kDraftKey3),
                 "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Origin: http://example.com\r\n"
                 "Sec-WebSocket-Location: ws://example.com/demo\r\n\r\n" +
                     std::string(kDraftAnswer),
                 1},
        Response{
            "Hybi00ChatNoOrigin",
            request({"GET /chat HTTP/1.1", "Host: localhost:8082", "Upgrade: websocket",
                     "Connection: Upgrade", kDraftKey1, kDraftKey2, "Sec-WebSocket-Protocol: chat"},
                    kDraftKey3),
            "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Location: ws://localhost:8082/chat\r\n"
            "Sec-WebSocket-Protocol: chat\r\n\r\n" +
                std::string(kDraftAnswer)},
        Response{"Hybi00AnswerWithZeroCrLf",
                 request({"GET / HTTP/1.1", "Host: localhost", "Upgrade: websocket",
                          "Connection: Upgrade", kDraftKey1, kDraftKey2},
                         "abcdabxO"),
                 "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Location: ws://localhost/\r\n\r\n" +
                     kAwkwardAnswer},
        Response{"Hixie75",
                 request({"GET /demo HTTP/1.1", "Upgrade: WebSocket", "Connection: Upgrade",
                          "Host: localhost:8082", "Origin: http://localhost"}),
                 "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: WebSocket\r\n"
                 "Connection: Upgrade\r\nWebSocket-Origin: http://localhost\r\n"
                 "WebSocket-Location: ws://localhost:8082/demo\r\n\r\n"},
        Response{"Hixie75EchoNoOrigin",
                 request({"GET / HTTP/1.1", "Upgrade: WebSocket", "Connection: Upgrade",
                          "Host: localhost", "WebSocket-Protocol: echo"}),
                 "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: WebSocket\r\n"
                 "Connection: Upgrade\r\nWebSocket-Location: ws://localhost/\r\n"
                 "WebSocket-Protocol: echo\r\n\r\n"}),
    board_test::CaseName());

// 129 bytes are 34 for the status line, 20 for Upgrade and 21 for Connection, plus 54 for the
// accept line with its 28-character value and the closing empty line.
TEST(ResponseLength, Rfc6455WithoutProtocolIs129Bytes) {
    const std::string text = rfcRequest();
    Parsed parsed(text);
    ASSERT_EQ(parsed.parse(), 0);
    EXPECT_EQ(parsed.response().size(), 129u);
}

// ------------------------------------------------------------ robustness

// Whatever bytes the parser gets before the input ends, it must stay inside
// them: each prefix sits in a buffer of exactly its size.
TEST(Robustness, EveryPrefixOfAValidRequestIsHandled) {
    // Three layouts: hybi-00 with key3, RFC with protocol and extension lines, and Hixie75, so
    // each kind of request meets input that stops short.
    const std::string requests[] = {
        request({"GET /chat HTTP/1.1", "Host: localhost:8082", "Upgrade: websocket",
                 "Connection: Upgrade", kDraftKey1, kDraftKey2, "Origin: http://localhost",
                 "Sec-WebSocket-Protocol: chat"},
                kDraftKey3),
        rfcRequest({"Sec-WebSocket-Protocol: echo", "Sec-WebSocket-Extensions: x"}),
        kHixie,
    };
    for (const std::string& full : requests) {
        // Lengths run from 0 to the full size, so the empty input and the complete request are
        // both included.
        for (size_t length = 0; length <= full.size(); ++length) {
            // A view into `full`, which lives through the inner loop; parse() copies each part
            // into a buffer of exactly its length.
            Parsed parsed(std::string_view(full).substr(0, length));
            // Refused prefixes are not checked further; an accepted prefix must still yield some
            // response bytes.
            if (parsed.parse() == 0) {
                EXPECT_FALSE(parsed.response().empty());
            }
        }
    }
}

// Several clients handshake at once; nothing of one parse may leak into
// another (such as a line splitter's position kept between calls).
TEST(Robustness, ConcurrentParsesStayApart) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    // One slot per thread. Each thread writes only its own slot, and the main thread reads them
    // after join.
    std::vector<std::string> faults(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &faults] {
            // A resource unique to the thread makes a record filled from another thread's text
            // show up as a mismatch.
            const std::string resource = "/client" + std::to_string(t);
            const std::string text =
                request({"GET " + resource + " HTTP/1.1", "Host: localhost", "Upgrade: websocket",
                         "Connection: Upgrade", kRfcKey, "Sec-WebSocket-Version: 13"});
            // A thread stops after its first fault, so the message keeps the round in which it
            // happened.
            for (int round = 0; round < kRounds && faults[t].empty(); ++round) {
                Parsed parsed(text);
                if (parsed.parse() != 0) {
                    faults[t] = "refused";
                } else if (field(parsed.header().resourcename) != resource ||
                           field(parsed.header().accept) != kRfcAccept) {
                    faults[t] = "wrong record in round " + std::to_string(round);
                }
            }
        });
    }
    // Joining before reading faults orders every thread's writes before the checks.
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        // An empty text means every round of that thread parsed with the right resource and accept
        // value.
        EXPECT_EQ(faults[t], "") << "thread " << t;
    }
}

}  // namespace
