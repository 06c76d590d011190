// Reading a small file of secrets (a password file, a broker's credentials)
// whole, with a bound, so that a wrong path given for one cannot make a
// server read a large file into memory.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace auth {

// A file of secrets is a few lines; a larger file is a mistake.
inline constexpr off_t kMaxSecretFileBytes = 64 * 1024;

// Reads the open file whole into `text`, its status into `st`; 0, or the
// error (EFBIG when it is larger than kMaxSecretFileBytes).
int read_whole_file(int fd, struct stat& st, std::string& text);

}  // namespace auth
