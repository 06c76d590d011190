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

// One reading of the file: its text and status, or why there is none.
struct SecretFile {
    std::string text;
    struct stat status {};
    int error = 0;  // errno; EFBIG when larger than kMaxSecretFileBytes

    // Whether users other than the owner and the group may read it.
    bool others_may_read() const { return (status.st_mode & S_IROTH) != 0; }
};

SecretFile read_secret_file(const char* path);

}  // namespace auth
