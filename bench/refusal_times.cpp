// How long paneld takes to refuse a sign-in, as a prober on the network
// times it: an unknown name, and a listed name with a wrong password whose
// line is hashed with yescrypt behind a SHA-512 line (the file's first
// line, the cheaper method). A refusal that took the time of the name's own
// method, or none for an unknown name, would tell which names exist; the
// figures show whether the two medians differ by more than the spread of
// the medians from one round to the next. Each request comes from a source
// address of its own on the loopback, so that no failure count turns one
// away. Prints one line per name and a verdict line; never a pass or fail.
//   usage: refusal_times PANELD [REQUESTS [ROUNDS]]   (default 100 and 3)
#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/base64.h"

namespace {

using Clock = std::chrono::steady_clock;

// A prober needs a hundred tries per name to see a difference of a few
// milliseconds through a network's jitter; three rounds show the spread.
constexpr int kDefaultRequests = 100;
constexpr int kDefaultRounds = 3;
// Longest wait for paneld to answer its first request, and for any answer.
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kAnswerLimit = std::chrono::seconds(10);
// Source addresses 127.0.1.1 onwards: a fresh one per request, far more
// than the failure table's slots, so each is a first failure.
constexpr uint32_t kFirstSource = (127u << 24) | (1u << 8) | 1u;

struct Name {
    const char* label;
    std::string authorization;  // the request's Authorization line
};

std::string base64(const std::string& text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    base64_encode(text.data(), text.size(), out.data(), out.size());
    out.pop_back();
    return out;
}

// The hash of `password` under `method`'s default cost, as a board's
// password tools write it.
std::string hash(const char* method, const std::string& password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(method, 0, nullptr, 0, setting, sizeof setting) == nullptr) return {};
    const auto area = std::make_unique<crypt_data>();
    const char* const hashed = crypt_rn(password.c_str(), setting, area.get(), sizeof *area);
    return hashed != nullptr ? hashed : "";
}

// A server root with a page, and a password file of a SHA-512 line first
// and a yescrypt user after it, their password random and never shown.
std::filesystem::path make_root() {
    char pattern[] = "/tmp/refusal-times-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return {};
    const std::filesystem::path root = pattern;
    std::filesystem::create_directory(root / "htdocs");
    std::ofstream(root / "htdocs" / "index.html") << "<p>board</p>\n";
    unsigned char bytes[12];
    RAND_bytes(bytes, sizeof bytes);
    const std::string password = base64(std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
    std::ofstream(root / "users") << "ann:" << hash("$6$", password)
                                  << "\ncy:" << hash("$y$", password) << "\n";
    std::filesystem::permissions(
        root / "users", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return root;
}

// A port no one listens on now, for paneld to take.
uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    close(fd);
    return ntohs(a.sin_port);
}

pid_t start_paneld(const char* program, const std::filesystem::path& root, uint16_t port) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const std::string users = (root / "users").string();
    const std::string port_text = std::to_string(port);
    freopen("/dev/null", "w", stdout);
    execl(program, program, root.c_str(), "--auth", users.c_str(), "--listen", "127.0.0.1",
          "--port", port_text.c_str(), static_cast<char*>(nullptr));
    std::perror(program);
    _exit(127);
}

// Sends `request` from the loopback address `source` and reads the answer
// to its end; the answer's status line, or empty when none came.
std::string exchange(uint16_t port, uint32_t source, const std::string& request) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval limit{std::chrono::seconds(kAnswerLimit).count(), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    }
    close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

bool wait_until_serving(uint16_t port) {
    const auto deadline = Clock::now() + kStartLimit;
    while (exchange(port, INADDR_LOOPBACK, "HEAD / HTTP/1.0\r\n\r\n").empty()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

double median(std::vector<double> values) {
    std::ranges::nth_element(values, values.begin() + values.size() / 2);
    return values[values.size() / 2];
}

// One round: `requests` refusals of each name, taken in turn so that a
// change of the machine's load meets both alike; each name's median in ms.
// Empty when an answer was not the refusal.
std::vector<double> round_medians(uint16_t port, const std::vector<Name>& names, int requests,
                                  uint32_t& source) {
    std::vector<std::vector<double>> took(names.size());
    for (int i = 0; i < requests; ++i) {
        for (size_t n = 0; n < names.size(); ++n) {
            const std::string request = "GET / HTTP/1.0\r\n" + names[n].authorization + "\r\n";
            const auto started = Clock::now();
            const std::string status = exchange(port, source++, request);
            took[n].push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - started).count());
            if (status != "HTTP/1.0 401 Unauthorized") {
                std::fprintf(stderr, "refusal_times: %s answered \"%s\"\n", names[n].label,
                             status.c_str());
                return {};
            }
        }
    }
    std::vector<double> medians;
    for (const auto& t : took) medians.push_back(median(t));
    return medians;
}

// Each name's medians over the rounds, and the verdict.
void report(const std::vector<Name>& names, const std::vector<std::vector<double>>& rounds,
            int requests) {
    std::vector<double> overall;
    double spread = 0;
    for (size_t n = 0; n < names.size(); ++n) {
        std::vector<double> of_name;
        std::string each;
        for (const auto& r : rounds) {
            of_name.push_back(r[n]);
            each += (each.empty() ? "" : ", ") + std::to_string(r[n]).substr(0, 6);
        }
        const auto [low, high] = std::ranges::minmax(of_name);
        spread = std::max(spread, high - low);
        overall.push_back(median(of_name));
        std::printf("%-51s median of %d refusals: %.2f ms (rounds: %s; spread %.2f ms)\n",
                    names[n].label, requests, overall.back(), each.c_str(), high - low);
    }
    const double difference = std::abs(overall[0] - overall[1]);
    std::printf("difference of the medians: %.2f ms; run-to-run spread: %.2f ms: %s\n", difference,
                spread,
                difference < spread ? "the time does not tell the names apart"
                                    : "the names differ by more than the spread");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: refusal_times PANELD [REQUESTS [ROUNDS]]\n");
        return 2;
    }
    const int requests = argc > 2 ? std::max(1, std::atoi(argv[2])) : kDefaultRequests;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : kDefaultRounds;
    const std::filesystem::path root = make_root();
    if (root.empty()) return 1;
    const uint16_t port = free_port();
    const pid_t paneld = start_paneld(argv[1], root, port);
    const std::vector<Name> names = {
        {"unknown name", "Authorization: Basic " + base64("nobody:wrong") + "\r\n"},
        {"listed $y$ name (after a $6$ line), wrong password",
         "Authorization: Basic " + base64("cy:wrong") + "\r\n"},
    };
    int status = 1;
    if (wait_until_serving(port)) {
        std::vector<std::vector<double>> medians;
        uint32_t source = kFirstSource;
        for (int r = 0; r < rounds; ++r) {
            medians.push_back(round_medians(port, names, requests, source));
            if (medians.back().empty()) break;
        }
        if (!medians.back().empty()) {
            report(names, medians, requests);
            status = 0;
        }
    } else {
        std::fprintf(stderr, "refusal_times: paneld did not answer on port %u\n", port);
    }
    kill(paneld, SIGTERM);
    waitpid(paneld, nullptr, 0);
    std::filesystem::remove_all(root);
    return status;
}
