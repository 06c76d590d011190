#include "webserver/children.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

namespace paneld {

Children::Children(size_t limit, size_t per_address) : limit_(limit), per_address_(per_address) {
    served_.reserve(limit);
}

bool Children::address_full(const net::PeerAddress& address) const {
    const auto same = [&address](const Served& s) { return s.address == address; };
    return static_cast<size_t>(std::count_if(served_.begin(), served_.end(), same)) >= per_address_;
}

void Children::add(pid_t pid, const net::PeerAddress& address) {
    served_.push_back({pid, address});
}

void Children::ended(pid_t pid) {
    const auto it = std::find_if(served_.begin(), served_.end(),
                                 [pid](const Served& s) { return s.pid == pid; });
    if (it == served_.end()) return;
    *it = served_.back();
    served_.pop_back();
}

void Children::reap_finished() {
    for (pid_t pid; (pid = waitpid(-1, nullptr, WNOHANG)) > 0;) ended(pid);
}

// At the limit nothing is accepted: the kernel's listen queue holds the new
// connections until a child ends.
void Children::wait_for_room() {
    while (served_.size() >= limit_) {
        const pid_t pid = waitpid(-1, nullptr, 0);
        if (pid > 0) {
            ended(pid);
        } else if (errno == ECHILD) {
            served_.clear();  // none left, whatever the record says
        }
    }
}

}  // namespace paneld
