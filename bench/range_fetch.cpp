// The plainest way to fetch one file over N connections into ONE file: N threads, each a libcurl
// range request for its share, written straight at its offset. No journal, no claims, no
// progress, no checks beyond the byte count: the yardstick for what a segmented download into a
// single file can reach on this machine, beside `curl -r` into N separate files.
//
//   range_fetch URL TOTAL_BYTES CONNECTIONS OUT_FILE [pwrite|mapped] [flush]
//
// pwrite: every receive written with pwrite at its offset (what curl does into its own file).
// mapped: the file sized with ftruncate and mapped whole; every receive copied into the mapping.
// flush:  fdatasync before the end, as a download that calls itself done only once its data is
//         on the disk must.
// Exits 0 only when every range came back as a 206 with exactly its bytes. Linux only.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

namespace {

struct Range {
    long long at = 0;    // next offset to write
    long long end = 0;   // one past the last byte
    int fd = -1;
    char* map = nullptr;
    bool failed = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Range*>(user);
    const long long n = static_cast<long long>(size * count);
    if (r->at + n > r->end) {
        r->failed = true;
        return 0;
    }
    if (r->map) {
        std::memcpy(r->map + r->at, data, static_cast<size_t>(n));
    } else {
        long long off = 0;
        while (off < n) {
            const ssize_t w = ::pwrite(r->fd, data + off, static_cast<size_t>(n - off), r->at + off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                r->failed = true;
                return 0;
            }
            off += w;
        }
    }
    r->at += n;
    return size * count;
}

bool fetch(const std::string& url, Range& r) {
    CURL* c = curl_easy_init();
    if (!c) return false;
    const std::string range = std::to_string(r.at) + "-" + std::to_string(r.end - 1);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 100L * 1024);  // the curl tool's own buffer
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    return rc == CURLE_OK && status == 206 && !r.failed && r.at == r.end;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: range_fetch URL TOTAL_BYTES CONNECTIONS OUT_FILE [pwrite|mapped] [flush]\n");
        return 2;
    }
    const std::string url = argv[1];
    const long long total = std::atoll(argv[2]);
    const int conns = std::atoi(argv[3]);
    const std::string way = argc > 5 ? argv[5] : "pwrite";
    const bool flush = argc > 6 && std::strcmp(argv[6], "flush") == 0;
    if (total <= 0 || conns <= 0 || (way != "pwrite" && way != "mapped")) {
        std::fprintf(stderr, "range_fetch: bad arguments\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int fd = ::open(argv[4], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, total) != 0) {
        std::perror("range_fetch: output");
        return 1;
    }
    char* map = nullptr;
    if (way == "mapped") {
        void* m = ::mmap(nullptr, static_cast<size_t>(total), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) {
            std::perror("range_fetch: mmap");
            return 1;
        }
        map = static_cast<char*>(m);
    }
    const long long share = (total + conns - 1) / conns;
    std::vector<Range> ranges;
    for (long long at = 0; at < total; at += share)
        ranges.push_back(Range{at, std::min(total, at + share), fd, map, false});
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (Range& r : ranges)
        threads.emplace_back([&url, &r, &bad] {
            if (!fetch(url, r)) bad.fetch_add(1);
        });
    for (auto& t : threads) t.join();
    if (map) ::munmap(map, static_cast<size_t>(total));
    if (flush && ::fdatasync(fd) != 0) {
        std::perror("range_fetch: fdatasync");
        return 1;
    }
    ::close(fd);
    curl_global_cleanup();
    if (bad.load() != 0) {
        std::fprintf(stderr, "range_fetch: %d of %zu ranges failed\n", bad.load(), ranges.size());
        return 1;
    }
    return 0;
}
