// What the whole web server shares: the fatal exit, sending, and the text
// routines of requests.
#pragma once

#include <span>
#include <string_view>

#include "net/connection.h"

// Writes "WEBSERV: msg" to standard error and ends the process with status 1.
[[noreturn]] void Error_Quit(const char* msg);

// What a child says when its client does not take the response; the words
// are those the board's logs have always shown.
inline constexpr char kSendFailure[] = "Error in Writeline()";

// Sends all of `bytes`, waiting as long as the client takes; a child whose
// client does not take them cannot go on, and ends with `failure`.
void Send_or_quit(net::Connection& conn, std::span<const char> bytes, const char* failure);

// `text` without every trailing character that is not a letter or a digit.
std::string_view Trim(std::string_view text);

// Decodes '+' and %XX escapes in place; a decoded NUL ends the text.
void CleanURL(char* buffer);
