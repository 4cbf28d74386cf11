#pragma once

#include <algorithm>
#include <deque>
#include <memory>

#include <QElapsedTimer>

#include "engines/isolation/child_process.h"

namespace tolv {

// Download children started ahead of need. A child spends most of its fixed cost before it
// reads its job line (loading the program and its libraries), so while jobs wait in the queue
// the manager keeps a few started here; a launch then hands its job line to a child that is
// already up. Every child still runs exactly one job. Lives on the thread that owns it (the
// GUI thread); a child it hands out is moved to the engine's thread by the engine.
class ChildPool {
  public:
    // A spare older than this is retired rather than used (it reads the settings afresh when
    // its job arrives, so age matters only for a program replaced on disk meanwhile).
    static constexpr qint64 MAX_AGE_MS = 300000;
    // Never more spares than this, whatever is asked (an idle child holds about 3 MiB of its own).
    static constexpr int MAX_SPARES = 8;

    // How many children to keep ahead for `concurrent` downloads at a time while enough jobs
    // wait: a child needs about 20 ms to start, a small download a few ms, so a launch every few
    // ms must find one ready.
    static int ahead_for(int concurrent) { return std::clamp(2 * concurrent + 2, 1, MAX_SPARES); }

    ChildPool() = default;
    ~ChildPool();
    ChildPool(const ChildPool&) = delete;
    ChildPool& operator=(const ChildPool&) = delete;

    // A started download child waiting for its job line, or null when none is ready.
    std::unique_ptr<ChildProcess> take();
    // Starts children until `wanted` (at most MAX_SPARES) are waiting.
    void fill(int wanted);
    // Ends every waiting child.
    void clear();
    int size() const { return static_cast<int>(spares_.size()); }

  private:
    struct Spare {
        std::unique_ptr<ChildProcess> proc;
        QElapsedTimer age;
    };
    void _retire_dead_and_old();
    std::deque<Spare> spares_;
};

}  // namespace tolv
