// Reading a small file of secrets (a password file, a broker's credentials)
// whole, with a bound, so that a wrong path given for one cannot make a
// server read a large file into memory.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace auth {

// A file of secrets is a few lines; a larger file is a mistake.
inline constexpr off_t kMaxSecretFileBytes = 64 * 1024;

// One reading of the file: its text and status.
struct SecretFile {
    std::string text;
    struct stat status {};

    // Whether users other than the owner and the group may read it.
    bool others_may_read() const { return (status.st_mode & S_IROTH) != 0; }
};

// The file whole, or why not: the failure's error is errno (EFBIG when it
// is larger than kMaxSecretFileBytes) and its words the reason, without the
// file's name, which each caller says in its own line.
base::Result<SecretFile> read_secret_file(const char* path);

}  // namespace auth
