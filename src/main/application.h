#pragma once

#include <exception>

#include <QApplication>

namespace tolv {

// The GUI process's application object: a failure that escapes an event handler is logged as
// "uncaught exception" with what is known of it, and the event loop goes on.
class TolvApplication final : public QApplication {
  public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override;

    static void log_uncaught(const std::exception_ptr& ep);
};

// Installed as the process's terminate handler: logs the failure that ends the process.
void log_and_abort_on_terminate();

}  // namespace tolv
