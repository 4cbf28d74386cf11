/*
 * Sends failures that escape an event handler, or that end the process, to the "main" log.
 */
#include "main/application.h"

#include <cstdlib>

#include "core/errors.h"
#include "core/logging.h"

namespace tolv {

bool TolvApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        log_uncaught(std::current_exception());
        // Reports the event as not handled; the exception must not unwind into Qt's event loop.
        return false;
    }
}

void TolvApplication::log_uncaught(const std::exception_ptr& ep) {
    get_logger("main")->error("uncaught exception\n{}", describe_failure(ep).toStdString());
}

void log_and_abort_on_terminate() {
    if (auto ep = std::current_exception())
        TolvApplication::log_uncaught(ep);
    else
        get_logger("main")->error("uncaught exception\nterminate called without an active exception");
    // A terminate handler must not return.
    std::abort();
}

}  // namespace tolv
