// Ways to write one large file from several threads at once, as the segmented download does:
// each thread takes the next region from a shared counter and writes it in pieces at their
// offsets into one fallocate()d file, then the file is flushed. Prints the time of the writes
// and of the final flush for each way, medians of --runs, in alternating order. Linux only.
//
//   write_paths DIR [--mib 512] [--threads 8] [--piece 262144] [--runs 5] [--ways a,b,...]
//
// Ways: buffered (pwrite), writeback (pwrite, then sync_file_range of each finished region from
// the writer), flusher (the same from one thread of its own), direct (O_DIRECT, aligned), mmap
// (memcpy into mapped windows of 1 MiB), readahead (readahead of each region, then pwrite).

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr long REGION = 8L << 20;
constexpr long WINDOW = 1L << 20;

double secs(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct Result {
    double write_s;
    double flush_s;
};

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

Result run_way(const std::string& way, const std::string& path, long total, int threads, long piece) {
    const auto t0 = Clock::now();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) die("open");
    if (::fallocate(fd, 0, 0, total) != 0) die("fallocate");
    std::atomic<long> next{0};
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<long, long>> queue;
    bool writers_done = false;
    std::thread flusher([&] {
        if (way != "flusher") return;
        std::unique_lock lk(m);
        while (true) {
            cv.wait(lk, [&] { return writers_done || !queue.empty(); });
            if (queue.empty()) return;
            const auto r = queue.front();
            queue.pop_front();
            lk.unlock();
            ::sync_file_range(fd, r.first, r.second, SYNC_FILE_RANGE_WRITE);
            lk.lock();
        }
    });
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            const int f = ::open(path.c_str(), O_RDWR | (way == "direct" ? O_DIRECT : 0));
            if (f < 0) die("open");
            void* mem = nullptr;
            if (::posix_memalign(&mem, 4096, static_cast<size_t>(piece)) != 0) die("posix_memalign");
            char* buf = static_cast<char*>(mem);
            std::vector<char> incoming(65536, 'x');  // what a receive hands over
            long start;
            while ((start = next.fetch_add(REGION)) < total) {
                const long len = std::min(REGION, total - start);
                if (way == "readahead") ::readahead(f, start, static_cast<size_t>(len));
                if (way == "mmap") {
                    for (long w = start; w < start + len; w += WINDOW) {
                        void* p = ::mmap(nullptr, WINDOW, PROT_WRITE, MAP_SHARED, f, w);
                        if (p == MAP_FAILED) die("mmap");
                        for (long k = 0; k < WINDOW; k += 65536)
                            std::memcpy(static_cast<char*>(p) + k, incoming.data(), 65536);
                        ::munmap(p, WINDOW);
                    }
                } else {
                    for (long off = start; off < start + len; off += piece) {
                        for (long k = 0; k < piece; k += 65536)
                            std::memcpy(buf + k, incoming.data(), static_cast<size_t>(std::min(65536L, piece - k)));
                        if (::pwrite(f, buf, static_cast<size_t>(piece), off) != piece) die("pwrite");
                    }
                }
                if (way == "writeback") ::sync_file_range(f, start, len, SYNC_FILE_RANGE_WRITE);
                if (way == "flusher") {
                    std::lock_guard g(m);
                    queue.emplace_back(start, len);
                    cv.notify_one();
                }
            }
            std::free(mem);
            ::close(f);
        });
    }
    for (auto& t : pool) t.join();
    {
        std::lock_guard g(m);
        writers_done = true;
        cv.notify_one();
    }
    flusher.join();
    const auto t1 = Clock::now();
    if (::fdatasync(fd) != 0) die("fdatasync");
    const auto t2 = Clock::now();
    ::close(fd);
    return {secs(t1 - t0), secs(t2 - t1)};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR [--mib N] [--threads N] [--piece BYTES] [--runs N] [--ways a,b]\n",
                     argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    long mib = 512, piece = 262144;
    int threads = 8, runs = 5;
    std::string ways_arg = "buffered,writeback,flusher,direct,mmap,readahead";
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--mib")
            mib = std::atol(argv[i + 1]);
        else if (k == "--threads")
            threads = std::atoi(argv[i + 1]);
        else if (k == "--piece")
            piece = std::atol(argv[i + 1]);
        else if (k == "--runs")
            runs = std::atoi(argv[i + 1]);
        else if (k == "--ways")
            ways_arg = argv[i + 1];
    }
    std::vector<std::string> ways;
    for (size_t a = 0; a <= ways_arg.size();) {
        const size_t b = std::min(ways_arg.find(',', a), ways_arg.size());
        ways.push_back(ways_arg.substr(a, b - a));
        a = b + 1;
    }
    const std::string path = dir + "/write_paths.tmp";
    std::map<std::string, std::vector<Result>> results;
    for (int r = 0; r < runs; ++r) {
        for (size_t i = 0; i < ways.size(); ++i) {
            const std::string& way = ways[(i + static_cast<size_t>(r)) % ways.size()];
            ::unlink(path.c_str());
            ::sync();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            results[way].push_back(run_way(way, path, mib << 20, threads, piece));
        }
    }
    ::unlink(path.c_str());
    double load[1] = {0};
    ::getloadavg(load, 1);
    std::printf("%ld MiB, %d threads, pieces of %ld bytes, medians of %d runs; load average %.2f\n", mib, threads,
                piece, runs, load[0]);
    for (const std::string& way : ways) {
        std::vector<double> w, f, t;
        for (const Result& x : results[way]) {
            w.push_back(x.write_s);
            f.push_back(x.flush_s);
            t.push_back(x.write_s + x.flush_s);
        }
        std::printf("%-10s write %.3f s  flush %.3f s  together %.3f s\n", way.c_str(), median(w), median(f),
                    median(t));
    }
    return 0;
}
