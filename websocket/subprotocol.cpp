/*
 * Folds the Sec-WebSocket-Protocol values of one request into an Offer, picks the subprotocol to
 * answer, and gives the token echoed for it. read_offer is called once per header line, and each
 * call builds on the previous result. choose then applies the version's framing, and name_of maps
 * the choice back to its token.
 */
#include "websocket/subprotocol.h"

namespace relay::subprotocol {

namespace {

constexpr std::string_view kChat = "chat";
constexpr std::string_view kEcho = "echo";

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Splits on commas and trims spaces and tabs from each piece. For example, "chat, board-console.1"
// matches at its second piece. The last piece runs to the end, since substr with npos takes the
// rest.
bool offers_token(std::string_view list, std::string_view token) {
    for (;;) {
        const size_t comma = list.find(',');
        if (trimmed(list.substr(0, comma)) == token) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace

Offer read_offer(std::string_view value, Offer earlier) {
    Offer offer = earlier;
    // Once any line offers the console, it stays offered.
    offer.console = earlier.console || offers_token(value, kConsole);
    // This is a substring search, so "chatty" also chooses chat. Chat wins over echo in the same
    // value, and a later line naming either replaces an earlier line's choice.
    if (value.find(kChat) != std::string_view::npos) {
        offer.legacy = Subprotocol::kChat;
    } else if (value.find(kEcho) != std::string_view::npos) {
        offer.legacy = Subprotocol::kEcho;
    }
    return offer;
}

Subprotocol choose(const Offer& offer, bool binary_frames) {
    return offer.console && binary_frames ? Subprotocol::kConsole : offer.legacy;
}

std::string_view name_of(Subprotocol subprotocol) {
    switch (subprotocol) {
        case Subprotocol::kChat:
            return kChat;
        case Subprotocol::kEcho:
            return kEcho;
        case Subprotocol::kConsole:
            return kConsole;
        case Subprotocol::kNone:
            break;
    }
    return {};
}

}  // namespace relay::subprotocol
