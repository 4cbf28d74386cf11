// The fixed cost of a download child forked from the fork server: `count` children, `parallel`
// at a time, each given no job (its input closes at once, so it starts, finds no job line and
// exits). Prints the wall time per child and the CPU (user + system) per child of the server's
// own work (the forks) and of its children (their start and exit), read from /proc before the
// server ends and from this process's reaped children after.
//
//   fork_children <tolvane executable> [count=300] [parallel=3]
//
// Linux only (the fork server and /proc).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <sys/resource.h>
#include <unistd.h>

#include "engines/isolation/child_process.h"
#include "engines/isolation/children.h"

using namespace tolv;

namespace {

// utime + stime and cutime + cstime of `pid` in seconds (fields 14 to 17 of /proc/<pid>/stat).
bool proc_times(qint64 pid, double& self, double& children) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream in(text.substr(close + 2));
    std::string field;
    long long v[15] = {};
    for (int i = 3; i <= 17 && in >> field; ++i) v[i - 3] = std::atoll(field.c_str());
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    self = static_cast<double>(v[11] + v[12]) / tick;      // fields 14, 15
    children = static_cast<double>(v[13] + v[14]) / tick;  // fields 16, 17
    return true;
}

// The fork server: the one child of this process (its own children are the server's).
// (The thread that started it lists it.)
qint64 server_pid() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        qint64 pid = -1;
        if (children >> pid && pid > 0) return pid;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: fork_children <tolvane> [count] [parallel]\n");
        return 2;
    }
    set_worker_executable_for_tests(QString::fromLocal8Bit(argv[1]), /*forks=*/true);
    const int count = std::max(1, argc > 2 ? std::atoi(argv[2]) : 300);
    const int parallel = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
    if (!download_children_forked()) {
        std::fprintf(stderr, "no fork server\n");
        return 1;
    }
    const qint64 server = server_pid();
    double server_start = 0, unused = 0;
    if (server <= 0 || !proc_times(server, server_start, unused)) {
        std::fprintf(stderr, "the fork server's times cannot be read\n");
        return 1;
    }
    QElapsedTimer clock;
    clock.start();
    int started = 0, ended = 0, failed = 0;
    std::deque<std::unique_ptr<ChildProcess>> running;
    while (ended < count) {
        while (started < count && static_cast<int>(running.size()) < parallel) {
            auto c = start_download_child();
            c->close_input();  // no job: the child exits with 1 once it has started
            running.push_back(std::move(c));
            ++started;
        }
        auto c = std::move(running.front());
        running.pop_front();
        if (!c->wait_finished(10000) || c->exit_code().value_or(-1) != 1) ++failed;
        ++ended;
    }
    const double wall = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    double server_end = 0, children = 0;
    const bool read = proc_times(server, server_end, children);
    stop_download_fork_server();
    if (!read) return 1;
    std::printf(
        "{\"children\": %d, \"failed\": %d, \"wall_ms_per_child\": %.3f, \"server_cpu_ms_per_child\": %.3f, "
        "\"child_cpu_ms_per_child\": %.3f}\n",
        count, failed, wall * 1000.0 / count, (server_end - server_start) * 1000.0 / count, children * 1000.0 / count);
    return failed == 0 ? 0 : 1;
}
