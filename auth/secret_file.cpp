#include "auth/secret_file.h"

#include <unistd.h>

#include <cerrno>

namespace auth {

int read_whole_file(int fd, struct stat& st, std::string& text) {
    if (fstat(fd, &st) != 0) return errno;
    if (st.st_size > kMaxSecretFileBytes) return EFBIG;
    text.resize(static_cast<size_t>(st.st_size));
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

}  // namespace auth
