#include "auth/secret_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace auth {

namespace {

// Reads the open file whole into the reading; 0, or the error.
int read_whole(int fd, SecretFile& file) {
    if (fstat(fd, &file.status) != 0) return errno;
    if (file.status.st_size > kMaxSecretFileBytes) return EFBIG;
    std::string& text = file.text;
    text.resize(static_cast<size_t>(file.status.st_size));
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;  // cut short meanwhile: what is there is the file
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return 0;
}

}  // namespace

base::Result<SecretFile> read_secret_file(const char* path) {
    SecretFile file;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    const int error = fd < 0 ? errno : read_whole(fd, file);
    if (fd >= 0) close(fd);
    if (error == 0) return file;
    return base::Failure{error, error == EFBIG ? "larger than 64 KiB" : std::strerror(error)};
}

}  // namespace auth
