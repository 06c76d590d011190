// What a hand-written test client of the relay needs to know of each protocol
// version: the opening request (with the standards' key vectors, so that the
// answers are known), the exact response, and the frames the relay sends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace relay_test {

enum class Version { Rfc6455, Hybi10, Hybi07, Hybi00 };

inline const char* version_name(Version v) {
    switch (v) {
        case Version::Rfc6455:
            return "RFC 6455";
        case Version::Hybi10:
            return "hybi-10";
        case Version::Hybi07:
            return "hybi-07";
        case Version::Hybi00:
            return "hybi-00";
    }
    return "?";
}

// Key vectors of the standards, so that the answers are known. `protocols`,
// when given, is offered as the Sec-WebSocket-Protocol header's value.
inline std::string handshake_request(Version v, int port, std::string_view protocols = {}) {
    const std::string host = "Host: localhost:" + std::to_string(port) + "\r\n";
    if (v == Version::Hybi00) {
        return "GET /demo HTTP/1.1\r\n" + host +
               "Connection: Upgrade\r\n"
               "Sec-WebSocket-Key2: 1_ tx7X d  <  nw  334J702) 7]o}` 0\r\n"
               "Upgrade: WebSocket\r\n"
               "Sec-WebSocket-Key1: 18x 6]8vM;54 *(5:  {   U1]8  z [  8\r\n"
               "Origin: http://localhost\r\n"  // a page of the host it asks for
               "\r\n"
               "Tm[K T2u";
    }
    const char* number = v == Version::Rfc6455 ? "13" : v == Version::Hybi10 ? "8" : "7";
    const std::string offer =
        protocols.empty() ? "" : "Sec-WebSocket-Protocol: " + std::string(protocols) + "\r\n";
    return "GET /chat HTTP/1.1\r\n" + host + offer +
           "Upgrade: websocket\r\n"
           "Connection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: " +
           number + "\r\n\r\n";
}

inline std::string handshake_response(Version v, int port) {
    if (v == Version::Hybi00) {
        return "HTTP/1.1 101 WebSocket Protocol Handshake\r\n"
               "Upgrade: WebSocket\r\n"
               "Connection: Upgrade\r\n"
               "Sec-WebSocket-Origin: http://localhost\r\n"
               "Sec-WebSocket-Location: ws://localhost:" +
               std::to_string(port) + "/demo\r\n\r\nfQJ,fN/4F4!~K~MH";
    }
    return "HTTP/1.1 101 Switching Protocols\r\n"
           "Upgrade: websocket\r\n"
           "Connection: Upgrade\r\n"
           "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
}

struct Frame {
    bool close = false;
    std::string text;
    bool binary = false;  // a binary message (the console protocol's device bytes)
};

// Takes one whole server frame from the front of `bytes`: the number of bytes
// it used, 0 when the frame is not complete yet, -1 when the bytes are not a
// frame the relay sends (unmasked text, binary or close; 0x00...0xFF or
// 0xFF 0x00).
inline ssize_t parse_frame(Version v, std::string_view bytes, Frame& f) {
    if (bytes.empty()) return 0;
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (v == Version::Hybi00) {
        if (byte(0) == 0xFF) {
            if (bytes.size() < 2) return 0;
            f = {true, {}};
            return byte(1) == 0x00 ? 2 : -1;
        }
        if (byte(0) != 0x00) return -1;
        const size_t end = bytes.find('\xFF', 1);
        if (end == std::string_view::npos) return 0;
        f = {false, std::string(bytes.substr(1, end - 1))};
        return static_cast<ssize_t>(end + 1);
    }
    if (byte(0) != 0x81 && byte(0) != 0x82 && byte(0) != 0x88) return -1;
    if (bytes.size() < 2) return 0;
    if (byte(1) & 0x80) return -1;  // a server never masks
    uint64_t len = byte(1) & 0x7F;
    size_t header = 2;
    if (len >= 126) {
        header = len == 126 ? 4 : 10;
        if (bytes.size() < header) return 0;
        len = 0;
        for (size_t i = 2; i < header; ++i) len = len << 8 | byte(i);
    }
    if (bytes.size() < header + len) return 0;
    f = {byte(0) == 0x88, std::string(bytes.substr(header, len)), byte(0) == 0x82};
    return static_cast<ssize_t>(header + len);
}

// A client's message as it goes on the wire, its first byte `byte0` (0x81 a
// text, 0x82 binary): masked, as every client frame must be; a hybi-00 text
// between its start and end bytes.
inline std::string client_frame(Version v, std::string_view text, char byte0) {
    if (v == Version::Hybi00) return '\x00' + std::string(text) + '\xFF';
    std::string frame(1, byte0);
    const uint64_t len = text.size();
    if (len < 126) {
        frame += static_cast<char>(0x80 | len);
    } else if (len <= 0xFFFF) {
        frame += static_cast<char>(0x80 | 126);
        for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>(len >> shift);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(len >> shift);
    }
    const char mask[4] = {'\x12', '\x34', '\x56', '\x78'};
    frame.append(mask, 4);
    for (size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
    return frame;
}

inline std::string client_text_frame(Version v, std::string_view text) {
    return client_frame(v, text, '\x81');
}

// A client's binary message (RFC 6455 and the hybi drafts only).
inline std::string client_binary_frame(Version v, std::string_view bytes) {
    return client_frame(v, bytes, '\x82');
}

}  // namespace relay_test
