#include "engines/isolation/child_pool.h"

namespace tolv {

ChildPool::~ChildPool() {
    clear();
}

void ChildPool::_retire_dead_and_old() {
    for (auto it = spares_.begin(); it != spares_.end();) {
        const bool dead = !it->proc->running();
        if (dead || it->age.elapsed() > MAX_AGE_MS) {
            end_unused_child(*it->proc);
            it = spares_.erase(it);
        } else {
            ++it;
        }
    }
}

std::unique_ptr<ChildProcess> ChildPool::take() {
    _retire_dead_and_old();
    while (!spares_.empty()) {
        Spare s = std::move(spares_.front());
        spares_.pop_front();
        // Still starting is fine (its job line waits in the pipe); failed to start is not.
        if (s.proc->running()) return std::move(s.proc);
    }
    return nullptr;
}

void ChildPool::fill(int wanted) {
    _retire_dead_and_old();
    wanted = std::min(wanted, MAX_SPARES);
    while (static_cast<int>(spares_.size()) < wanted) {
        Spare s{start_download_child(), {}};
        if (!s.proc->running()) break;  // cannot start children: launches fall back
        s.age.start();
        spares_.push_back(std::move(s));
    }
}

void ChildPool::clear() {
    for (Spare& s : spares_) end_unused_child(*s.proc);
    spares_.clear();
}

}  // namespace tolv
