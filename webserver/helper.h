// What the whole web server shares: the fatal exit, sending, and the text
// routines of requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "net/connection.h"

namespace paneld {

// Writes "WEBSERV: msg" to standard error and ends the process with status 1.
[[noreturn]] void Error_Quit(const char* msg);

// The same, with a second line "WEBSERV: cause" that names what failed, the
// system's reason and the usual fix; both lines go out in one write.
[[noreturn]] void Error_Quit(const char* msg, const std::string& cause);

// What a child says when its client does not take the response; the words
// are those the board's logs have always shown.
inline constexpr char kSendFailure[] = "Error in Writeline()";

// Longest a response may wait while the client takes none of it: a client
// that stops reading holds its child, one of the places that -c allows, no
// longer than this, and one that reads on the slowest link takes some bytes
// well within it.
inline constexpr std::chrono::seconds SEND_PROGRESS_TIME{10};

// Sends all of `bytes`, for as long as the client keeps taking them
// (net::Connection::send_progressing); a child whose client stops for
// `progress` cannot go on, and ends with `failure`.
void Send_or_quit(net::Connection& conn, std::span<const char> bytes,
                  std::chrono::milliseconds progress, const char* failure);

// `text` without every trailing character that is not a letter or a digit.
std::string_view Trim(std::string_view text);

// Decodes '+' and %XX escapes in place; a decoded NUL ends the text.
void CleanURL(char* buffer);

}  // namespace paneld
