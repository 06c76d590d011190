// paneld's request parser on arbitrary bytes, as a client that then closes
// its side would send them: parsed whole, and again cut in two where the
// input says, which must give the same record. A request the parser accepts
// is then looked up under a small server root, without running its script,
// and its headers asked whether a page of another site sent it.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "auth/origin.h"
#include "webserver/reqhead.h"
#include "webserver/resource.h"

using namespace paneld;

namespace {

std::string root;

void write_file(const std::string& relative, std::string_view content, mode_t mode) {
    const std::string path = root + "/" + relative;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 ||
        write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        std::perror(path.c_str());
        std::abort();
    }
    close(fd);
}

void remove_root() {
    nftw(
        root.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// A root with what the lookup tells apart: files, an index in a
// sub-directory, a bare directory, scripts with and without an execute bit.
void make_root() {
    char templ[] = "/tmp/paneld-fuzz-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    root = templ;
    std::atexit(remove_root);
    for (const char* dir : {"htdocs", "htdocs/sub", "htdocs/dir", "cgi"})
        mkdir((root + "/" + dir).c_str(), 0755);
    write_file("htdocs/index.html", "<p>index</p>\n", 0644);
    write_file("htdocs/sub/index.html", "sub\n", 0644);
    write_file("htdocs/icon.svg", "<svg/>\n", 0644);
    write_file("htdocs/same.sh", "static\n", 0644);
    write_file("cgi/echo.sh", "#!/bin/sh\nprintf '%s' \"$2\"\n", 0755);
    write_file("cgi/same.sh", "#!/bin/sh\necho script\n", 0755);
    write_file("cgi/plain.sh", "#!/bin/sh\necho never\n", 0644);
}

bool same_record(const ReqInfo& a, const ReqInfo& b) {
    return a.method == b.method && a.type == b.type && a.status == b.status &&
           a.resource == b.resource && a.params == b.params && a.useragent == b.useragent &&
           a.referer == b.referer && a.host == b.host && a.origin == b.origin &&
           a.fetch_site == b.fetch_site && a.authorization == b.authorization &&
           a.length == b.length && a.content == b.content && a.part == b.part;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make_root();
    // The lookup's console lines would bury the fuzzer's own report.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const char> input(reinterpret_cast<const char*>(data), size);
    ReqInfo whole;
    InitReqInfo(&whole, root.c_str());
    const Req_Parsed once = Parse_HTTP_Header(&whole, input, true);

    ReqInfo cut;
    InitReqInfo(&cut, root.c_str());
    const size_t at = size == 0 ? 0 : data[size - 1] * size / 256;
    const Req_Parsed first = Parse_HTTP_Header(&cut, input.first(at), false);
    const Req_Parsed second = Parse_HTTP_Header(&cut, input.subspan(first.consumed), true);
    if (once.progress != second.progress || once.consumed != first.consumed + second.consumed ||
        !same_record(whole, cut)) {
        std::abort();
    }

    if (once.progress == Req_Progress::kComplete) {
        // The path is appended to a folder's name: only a path from the root
        // stays below it.
        if (!whole.resource.starts_with('/')) std::abort();
        const int fd = Check_Resource(&whole);
        if (fd > 0) close(fd);
        const auth::CrossSite why =
            auth::cross_site({whole.fetch_site, whole.origin, whole.referer, whole.host});
        // Without a page's headers no request is another site's.
        if (why != auth::CrossSite::kNo && whole.fetch_site.empty() && whole.origin.empty() &&
            whole.referer.empty())
            std::abort();
    }
    return 0;
}
