// Ways to write one large file from several threads at once, as the segmented download does:
// each thread takes the next region from a shared counter and writes it in pieces at their
// offsets into one fallocate()d file (see --reserve), then the file is flushed. Prints the time of the writes
// and of the final flush for each way, medians of --runs, in alternating order. Linux only.
//
//   write_paths DIR [--mib 512] [--threads 8] [--piece 262144] [--runs 5] [--ways a,b,...]
//               [--reserve yes|no] [--release BYTES] [--turns N] [--gate N]
//
// Ways: buffered (pwrite), writeback (pwrite, then sync_file_range of each finished region from
// the writer), flusher (the same from one thread of its own), direct (O_DIRECT, aligned), mmap
// (memcpy into mapped windows of 1 MiB), populate (the same windows faulted in at once with
// MADV_POPULATE_WRITE, each receive copied straight in), mapall and mapall-pop (one mapping of
// the whole file, without and with its regions made present first), mapped (the whole file
// mapped, pages made present a piece ahead and let go behind every --release bytes (4 MiB; 0:
// never; --gate N: at most N threads make pages present at once)), hybrid (the same, but a
// piece goes through pwrite whenever fewer than --turns (2) others are writing through the
// handle, as the engine does in memory), mapregion (a mapping per region),
// readahead (readahead of each region, then pwrite), queue (the threads hand their pieces through a bounded queue to one writer
// thread), pwritev (the same writer, adjacent queued pieces in one pwritev), files (every thread
// its own file, the yardstick of separate downloads). --reserve no sizes the file with
// ftruncate instead of fallocate.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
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
    double cpu_s;  // user + system of the whole process, the deletion of the file before excluded
};

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// One piece waiting for the writer thread of the "queue" and "pwritev" ways.
struct Piece {
    long offset;
    long len;
    char* data;
};

// The pieces between the receivers and the one writer: at most `limit` buffers exist, so a
// receiver that finds none free waits for the writer.
class PieceQueue {
  public:
    PieceQueue(long piece, int limit) : piece_(piece) {
        for (int i = 0; i < limit; ++i) {
            void* mem = nullptr;
            if (::posix_memalign(&mem, 4096, static_cast<size_t>(piece)) != 0) die("posix_memalign");
            free_.push_back(static_cast<char*>(mem));
            all_.push_back(static_cast<char*>(mem));
        }
    }
    ~PieceQueue() {
        for (char* b : all_) std::free(b);
    }
    char* take_buffer() {
        std::unique_lock lk(m_);
        space_.wait(lk, [&] { return !free_.empty(); });
        char* b = free_.back();
        free_.pop_back();
        return b;
    }
    void push(Piece p) {
        std::lock_guard g(m_);
        queue_.push_back(p);
        ready_.notify_one();
    }
    void finish() {
        std::lock_guard g(m_);
        done_ = true;
        ready_.notify_one();
    }
    // Everything queued now (waits for at least one piece); empty at the end.
    std::vector<Piece> drain() {
        std::unique_lock lk(m_);
        ready_.wait(lk, [&] { return done_ || !queue_.empty(); });
        std::vector<Piece> out(queue_.begin(), queue_.end());
        queue_.clear();
        return out;
    }
    void give_back(const std::vector<Piece>& ps) {
        std::lock_guard g(m_);
        for (const Piece& p : ps) free_.push_back(p.data);
        space_.notify_all();
    }

  private:
    long piece_;
    std::mutex m_;
    std::condition_variable space_, ready_;
    std::vector<char*> free_, all_;
    std::deque<Piece> queue_;
    bool done_ = false;
};

void write_all(int fd, const char* data, long len, long off) {
    while (len > 0) {
        const ssize_t w = ::pwrite(fd, data, static_cast<size_t>(len), off);
        if (w <= 0) die("pwrite");
        data += w;
        len -= w;
        off += w;
    }
}

// The one writer: plain pwrite of each piece in arrival order, or (`vector`) the pieces sorted by
// offset and every run of adjacent ones written with one pwritev.
void write_queue(int fd, PieceQueue& q, bool vector) {
    while (true) {
        std::vector<Piece> ps = q.drain();
        if (ps.empty()) return;
        if (!vector) {
            for (const Piece& p : ps) write_all(fd, p.data, p.len, p.offset);
        } else {
            std::sort(ps.begin(), ps.end(), [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
            for (size_t i = 0; i < ps.size();) {
                std::vector<iovec> iov;
                const long off = ps[i].offset;
                long len = 0;
                size_t j = i;
                while (j < ps.size() && ps[j].offset == off + len && iov.size() < IOV_MAX) {
                    iov.push_back({ps[j].data, static_cast<size_t>(ps[j].len)});
                    len += ps[j].len;
                    ++j;
                }
                if (::pwritev(fd, iov.data(), static_cast<int>(iov.size()), off) != len) die("pwritev");
                i = j;
            }
        }
        q.give_back(ps);
    }
}

long release = 4L << 20;
int turns = 2;  // hybrid: pieces written through the handle at once
int gate = 0;   // mapped, hybrid: threads making pages present at once (0: any number)

// Makes pages present, at most `gate` threads at a time when a gate is set.
void populate(char* at, long n) {
    static std::atomic<int> in{0};
    if (gate > 0)
        while (in.fetch_add(1) >= gate) {
            in.fetch_sub(1);
            std::this_thread::yield();
        }
    if (::madvise(at, static_cast<size_t>(n), MADV_POPULATE_WRITE) != 0) die("madvise");
    if (gate > 0) in.fetch_sub(1);
}

Result run_way(const std::string& way, const std::string& path, long total, int threads, long piece, bool reserve) {
    const auto t0 = Clock::now();
    const double cpu0 = cpu_seconds();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) die("open");
    if (way == "files") {
        // The yardstick: every thread its own file, as separate downloads have.
    } else if (reserve) {
        if (::fallocate(fd, 0, 0, total) != 0) die("fallocate");
    } else if (::ftruncate(fd, total) != 0) {
        die("ftruncate");
    }
    std::atomic<long> next{0};
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<long, long>> queue;
    bool writers_done = false;
    const bool queued = way == "queue" || way == "pwritev";
    PieceQueue pieces(piece, queued ? 2 * threads : 0);
    std::thread flusher([&] {
        if (queued) write_queue(fd, pieces, way == "pwritev");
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
    // "mapall" and "mapall-pop" map the whole file once, so no thread unmaps while others run.
    char* whole = nullptr;
    std::atomic<int> writing{0};
    if (way.rfind("mapall", 0) == 0 || way == "mapped" || way == "hybrid") {
        void* p = ::mmap(nullptr, static_cast<size_t>(total), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) die("mmap");
        whole = static_cast<char*>(p);
    }
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            const std::string own = path + "." + std::to_string(t);
            const int f = way == "files" ? ::open(own.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644)
                                         : ::open(path.c_str(), O_RDWR | (way == "direct" ? O_DIRECT : 0));
            if (f < 0) die("open");
            void* mem = nullptr;
            if (::posix_memalign(&mem, 4096, static_cast<size_t>(piece)) != 0) die("posix_memalign");
            char* buf = static_cast<char*>(mem);
            std::vector<char> incoming(65536, 'x');  // what a receive hands over
            long start;
            long own_at = 0;  // where the next region goes in this thread's own file
            while ((start = next.fetch_add(REGION)) < total) {
                const long len = std::min(REGION, total - start);
                if (way == "readahead") ::readahead(f, start, static_cast<size_t>(len));
                if (way == "mapregion") {
                    // One mapping per region, populated at once and gone when the region is written.
                    void* p = ::mmap(nullptr, static_cast<size_t>(len), PROT_READ | PROT_WRITE, MAP_SHARED, f, start);
                    if (p == MAP_FAILED) die("mmap");
                    char* at = static_cast<char*>(p);
                    for (long w = 0; w < len; w += piece) {
                        const long n = std::min(piece, len - w);
                        if (::madvise(at + w, static_cast<size_t>(n), MADV_POPULATE_WRITE) != 0) die("madvise");
                        for (long k = 0; k < n; k += 65536)
                            std::memcpy(at + w + k, incoming.data(), static_cast<size_t>(std::min(65536L, n - k)));
                    }
                    ::munmap(p, static_cast<size_t>(len));
                } else if (way == "mapped") {
                    // What the engine does in memory: pages made present a piece ahead, the
                    // receives copied straight in, and the pages let go behind every --release bytes.
                    for (long w = 0; w < len; w += piece) {
                        const long n = std::min(piece, len - w);
                        populate(whole + start + w, n);
                        for (long k = 0; k < n; k += 65536)
                            std::memcpy(whole + start + w + k, incoming.data(),
                                        static_cast<size_t>(std::min(65536L, n - k)));
                        if (release > 0 && ((w + n) % release == 0 || w + n == len)) {
                            const long from = (w + n - 1) / release * release;
                            ::madvise(whole + start + from, static_cast<size_t>(w + n - from), MADV_DONTNEED);
                        }
                    }
                } else if (way == "hybrid") {
                    // A piece goes through pwrite (no page of zeros first) when fewer than --turns
                    // others do so at that moment, else it is copied into the mapping.
                    for (long w = 0; w < len; w += piece) {
                        const long n = std::min(piece, len - w);
                        if (writing.fetch_add(1) < turns) {
                            for (long k = 0; k < n; k += 65536)
                                std::memcpy(buf + k, incoming.data(), static_cast<size_t>(std::min(65536L, n - k)));
                            write_all(f, buf, n, start + w);
                            writing.fetch_sub(1);
                        } else {
                            writing.fetch_sub(1);
                            populate(whole + start + w, n);
                            for (long k = 0; k < n; k += 65536)
                                std::memcpy(whole + start + w + k, incoming.data(),
                                            static_cast<size_t>(std::min(65536L, n - k)));
                        }
                        if (release > 0 && ((w + n) % release == 0 || w + n == len)) {
                            const long from = (w + n - 1) / release * release;
                            ::madvise(whole + start + from, static_cast<size_t>(w + n - from), MADV_DONTNEED);
                        }
                    }
                } else if (whole) {
                    if (way == "mapall-pop" && ::madvise(whole + start, static_cast<size_t>(len), MADV_POPULATE_WRITE) != 0)
                        die("madvise");
                    for (long k = 0; k < len; k += 65536)
                        std::memcpy(whole + start + k, incoming.data(), static_cast<size_t>(std::min(65536L, len - k)));
                } else if (way == "mmap" || way == "populate") {
                    // "populate" faults a whole window in with one call, then copies each receive
                    // straight in (no piece in between).
                    for (long w = start; w < start + len; w += WINDOW) {
                        void* p = ::mmap(nullptr, WINDOW, PROT_READ | PROT_WRITE, MAP_SHARED, f, w);
                        if (p == MAP_FAILED) die("mmap");
                        if (way == "populate" && ::madvise(p, WINDOW, MADV_POPULATE_WRITE) != 0) die("madvise");
                        for (long k = 0; k < WINDOW; k += 65536)
                            std::memcpy(static_cast<char*>(p) + k, incoming.data(), 65536);
                        ::munmap(p, WINDOW);
                    }
                } else {
                    for (long off = start; off < start + len; off += piece) {
                        char* into = queued ? pieces.take_buffer() : buf;
                        for (long k = 0; k < piece; k += 65536)
                            std::memcpy(into + k, incoming.data(), static_cast<size_t>(std::min(65536L, piece - k)));
                        if (queued)
                            pieces.push({off, piece, into});
                        else
                            write_all(f, into, piece, way == "files" ? own_at + off - start : off);
                    }
                    own_at += len;
                }
                if (way == "writeback") ::sync_file_range(f, start, len, SYNC_FILE_RANGE_WRITE);
                if (way == "flusher") {
                    std::lock_guard g(m);
                    queue.emplace_back(start, len);
                    cv.notify_one();
                }
            }
            std::free(mem);
            if (way == "files") {
                if (::fdatasync(f) != 0) die("fdatasync");
                ::unlink(own.c_str());
            }
            ::close(f);
        });
    }
    for (auto& t : pool) t.join();
    pieces.finish();
    {
        std::lock_guard g(m);
        writers_done = true;
        cv.notify_one();
    }
    flusher.join();
    if (whole) ::munmap(whole, static_cast<size_t>(total));
    const auto t1 = Clock::now();
    if (::fdatasync(fd) != 0) die("fdatasync");
    const auto t2 = Clock::now();
    ::close(fd);
    return {secs(t1 - t0), secs(t2 - t1), cpu_seconds() - cpu0};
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
    bool reserve = true;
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
        else if (k == "--release")
            release = std::atol(argv[i + 1]);
        else if (k == "--turns")
            turns = std::atoi(argv[i + 1]);
        else if (k == "--gate")
            gate = std::atoi(argv[i + 1]);
        else if (k == "--reserve")
            reserve = std::string(argv[i + 1]) != "no";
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
            results[way].push_back(run_way(way, path, mib << 20, threads, piece, reserve));
        }
    }
    ::unlink(path.c_str());
    double load[1] = {0};
    ::getloadavg(load, 1);
    std::printf("%ld MiB, %d threads, pieces of %ld bytes, %s, medians of %d runs; load average %.2f\n", mib,
                threads, piece, reserve ? "reserved" : "not reserved", runs, load[0]);
    for (const std::string& way : ways) {
        std::vector<double> w, f, t, c;
        for (const Result& x : results[way]) {
            w.push_back(x.write_s);
            f.push_back(x.flush_s);
            t.push_back(x.write_s + x.flush_s);
            c.push_back(x.cpu_s);
        }
        std::printf("%-10s write %.3f s  flush %.3f s  together %.3f s  cpu %.3f s\n", way.c_str(), median(w),
                    median(f), median(t), median(c));
    }
    return 0;
}
