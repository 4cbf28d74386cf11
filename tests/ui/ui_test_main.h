#pragma once

// A main() for the user-interface test programs: every process gets its own empty home, data
// and temporary folder (so no test reaches the user's settings, database or downloads), a themed
// QApplication, and then runs the QtTest class.

#include <QAbstractButton>
#include <QApplication>
#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>

#include "support/private_folders.h"
#include "support/stand_in.h"
#include "ui/theme.h"

namespace tolv::uitest {

// Whether two colours are the same within `tolerance` per channel (antialiasing aside).
inline bool same_colour(QColor a, QColor b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

inline QByteArray colour_text(QColor c) {
    return c.name().toLatin1();
}

// Runs `act` with the next modal window titled `title` once it is open (polled every 10 ms, for
// at most 5 s). The caller then runs the code that opens it.
inline void on_modal_titled(const QString& title, std::function<void(QWidget*)> act) {
    auto* timer = new QTimer;
    auto* clock = new QElapsedTimer;
    clock->start();
    QObject::connect(timer, &QTimer::timeout, [timer, clock, title, act] {
        QWidget* w = QApplication::activeModalWidget();
        const bool found = w && w->windowTitle() == title && w->isVisible();
        if (found || clock->elapsed() > 5000) {
            timer->stop();
            timer->deleteLater();
            delete clock;
            if (found) act(w);
        }
    });
    timer->start(10);
}

// Presses `button` in the next message box titled `title`; `then` runs right after the press.
inline void answer_box(const QString& title, QMessageBox::StandardButton button, std::function<void()> then = {}) {
    on_modal_titled(title, [button, then](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        QVERIFY(box);
        if (then) then();
        box->button(button)->click();
    });
}

}  // namespace tolv::uitest

#define TOLV_UI_TEST_MAIN(TestClass)                                                                  \
    int main(int argc, char** argv) {                                                                 \
        if (const int code = tolv::test::run_stand_in(argc, argv); code >= 0) return code;            \
        QTemporaryDir root;                                                                           \
        if (!root.isValid() || !tolv::test::use_private_folders(root.path())) return 2;               \
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");  \
        QApplication app(argc, argv);                                                                 \
        QApplication::setQuitOnLastWindowClosed(false);                                               \
        tolv::apply_theme(app);                                                                       \
        TestClass tc;                                                                                 \
        return tolv::test::end_test_process(root, QTest::qExec(&tc, argc, argv));                     \
    }
