#include "engines/isolation/child_pool.h"

#include <QProcess>

#include "engines/isolation/children.h"
#include "platform/process.h"

namespace tolv {

std::unique_ptr<QProcess> ChildPool::start_child() {
    auto proc = std::make_unique<QProcess>();
    proc->setProcessChannelMode(QProcess::SeparateChannels);
    proc->setStandardErrorFile(QProcess::nullDevice());
    platform::hide_console(*proc);  // no console window for the child on Windows
    const QStringList cmd = worker_cmd(QStringLiteral("--tolv-download"));
    proc->start(cmd.value(0), cmd.mid(1));  // does not wait: the child loads meanwhile
    return proc;
}

void end_unused_child(QProcess& proc) {
    if (proc.state() == QProcess::NotRunning) return;
    proc.closeWriteChannel();  // no job line: the child exits at once
    if (!proc.waitForFinished(1000)) {
        proc.kill();
        proc.waitForFinished(1000);
    }
}

ChildPool::~ChildPool() { clear(); }

void ChildPool::_retire_dead_and_old() {
    for (auto it = spares_.begin(); it != spares_.end();) {
        const bool dead = it->proc->state() == QProcess::NotRunning;
        if (dead || it->age.elapsed() > MAX_AGE_MS) {
            end_unused_child(*it->proc);
            it = spares_.erase(it);
        } else {
            ++it;
        }
    }
}

std::unique_ptr<QProcess> ChildPool::take() {
    _retire_dead_and_old();
    while (!spares_.empty()) {
        Spare s = std::move(spares_.front());
        spares_.pop_front();
        // Still starting is fine (its job line waits in the pipe); failed to start is not.
        if (s.proc->state() != QProcess::NotRunning) return std::move(s.proc);
    }
    return nullptr;
}

void ChildPool::fill(int wanted) {
    _retire_dead_and_old();
    wanted = std::min(wanted, MAX_SPARES);
    while (static_cast<int>(spares_.size()) < wanted) {
        Spare s{start_child(), {}};
        if (s.proc->state() == QProcess::NotRunning) break;  // cannot start children: launches fall back
        s.age.start();
        spares_.push_back(std::move(s));
    }
}

void ChildPool::clear() {
    for (Spare& s : spares_) end_unused_child(*s.proc);
    spares_.clear();
}

}  // namespace tolv
