#include "main/startup.h"

#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QSessionManager>
#include <QStatusBar>
#include <QThread>

#include "core/app_info.h"
#include "core/config.h"
#include "core/database.h"
#include "core/database_repair.h"
#include "core/errors.h"
#include "core/logging.h"
#include "main/application.h"
#include "main/quit_signals.h"
#include "main/single_instance.h"
#include "maintenance/app_updater.h"
#include "maintenance/ytdlp_updater.h"
#include "manager/manager.h"
#include "media/cookies.h"
#include "media/ffmpeg.h"
#include "media/ytdlp_locate.h"
#include "ui/main_window.h"
#include "ui/theme.h"

namespace tolv {

namespace {

// How long a `--quit` start waits for the running instance to end (it parks every download).
constexpr int QUIT_WAIT_MS = 30000;

// `--quit` (what the installer runs before it replaces the program's files): the running
// instance takes the clean end of Quit, and this start waits until it has gone. 0 when no
// instance runs any more, 1 when one still holds the data folder after the wait.
int quit_running_instance(SingleInstance& instance, bool owns_folder, int argc, char** argv) {
    if (owns_folder) return 0;
    QCoreApplication app(argc, argv);
    switch (instance.claim({QStringLiteral("--quit")})) {
        case SingleInstance::Outcome::First:
            return 0;
        case SingleInstance::Outcome::Unreachable:
        case SingleInstance::Outcome::LockBlocked:  // no instance can run there at all
            return 1;
        case SingleInstance::Outcome::HandedOver:
            break;
    }
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < QUIT_WAIT_MS) {
        if (instance.try_lock()) return 0;
        QThread::msleep(100);
    }
    return 1;
}

}  // namespace

int app_main(int argc, char** argv) {
    QStringList args;
    for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);

    // 1. Settings and paths (loading runs the one-time migrations).
    settings();

    // 2. A staged yt-dlp becomes the active copy before anything runs yt-dlp (the GUI process
    // alone promotes and tries it; children run whatever is active). Trying it means running
    // it, which can take long: that waits until the window is up (step 17).
    // Only the GUI start that owns the data folder changes it; a second one hands over below.
    SingleInstance instance(user_data_dir());
    const bool owns_folder = instance.try_lock();
    if (args.contains(QStringLiteral("--quit"))) return quit_running_instance(instance, owns_folder, argc, argv);
    if (owns_folder) promote_staged_ytdlp();

    // 3. Outside components; a missing one is reported in the log once it exists.
    const QStringList missing = ensure_runtime_deps();

    // 4. The child modes never come here: `launch` runs them before the windowed program.

    // 5. A stray copy hands the launch over to the installed one.
    try {
        if (ensure_canonical_install(args.mid(1))) return 0;
    } catch (...) {
    }

    // 6-8. Log, failure handler, first line.
    setup_logging();
    auto log = get_logger("main");
    std::set_terminate(log_and_abort_on_terminate);
    log->info("starting {}", APP_NAME);
    for (const QString& m : missing) log->warn("{}", m.toStdString());

    // 9. Application object.
    TolvApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(APP_NAME));
    QApplication::setOrganizationName(QString::fromLatin1(APP_SLUG));
    QGuiApplication::setDesktopFileName(QStringLiteral("tolvane"));  // the menu entry, for the desktop to match windows
    QApplication::setApplicationVersion(QString::fromLatin1(VERSION));
    QApplication::setQuitOnLastWindowClosed(false);
    if (const QString icon = icon_path(); !icon.isEmpty()) QApplication::setWindowIcon(QIcon(icon));

    // One instance per data folder: a later start hands its command line to the running one,
    // which comes to the front, and ends. The instance that owns the folder is the one process
    // that writes the settings file.
    switch (instance.claim(args)) {
        case SingleInstance::Outcome::HandedOver:
            log->info("{} is already running; handed this start over to it", APP_NAME);
            return 0;
        case SingleInstance::Outcome::Unreachable:
            log->error("{} is already running but did not answer", APP_NAME);
            QMessageBox::warning(nullptr, QString::fromLatin1(APP_NAME),
                                 QStringLiteral("Tolvane is already running but does not respond.\n\n"
                                                "Wait a moment and try again, or end the other Tolvane first."));
            return 1;
        case SingleInstance::Outcome::LockBlocked: {
            const QString problem = instance.blocked_lock();
            log->error("cannot start: {}", QString(problem).replace(QLatin1Char('\n'), QLatin1Char(' ')).toStdString());
            QMessageBox::critical(nullptr, QString::fromLatin1(APP_NAME), problem);
            return 1;
        }
        case SingleInstance::Outcome::First:
            break;
    }
    settings().become_writer();

    // Asked to end from outside (logout, system shutdown, Ctrl-C): the same clean end as Quit,
    // so the next start does not take it for a crash. The request is handled once the event
    // loop runs, so one that arrives during start-up waits until the window exists.
    MainWindow* main_window = nullptr;
    install_quit_signals(&app, [&main_window] {
        if (main_window)
            main_window->_quit();
        else
            QApplication::quit();
    });

    // 10. Theme, before the first window.
    apply_theme(app);

    // 11. Extension copy.
    try {
        ensure_extension_extracted();
    } catch (...) {
        log->warn("could not refresh extension copy\n{}", describe_failure(std::current_exception()).toStdString());
    }

    // 12. Job database. A damaged one is kept aside and what can be read goes on in a fresh one;
    // a file we cannot use otherwise is reported and left untouched.
    OpenedJobDatabase opened = open_job_database(db_path());
    if (!opened.db) {
        QMessageBox::critical(nullptr, QString::fromLatin1(APP_NAME), opened.failure);
        return 1;
    }
    std::unique_ptr<Database> db = std::move(opened.db);

    // 13. The manager: loads the jobs, parks interrupted ones, creates the running marker.
    DownloadManager manager(*db, settings());

    // 14. The main window (tray, widgets).
    MainWindow window(manager, settings());

    main_window = &window;
    instance.on_request([&window, log](const QStringList& request) {
        // The start-with-the-system entry finding us running changes nothing.
        if (request.contains(QStringLiteral("--minimized"))) return;
        if (request.contains(QStringLiteral("--quit"))) {
            log->info("asked to quit by another start (the installer)");
            window._quit();
            return;
        }
        log->info("another start asked for the window; bringing it to the front");
        window._restore_window();
    });

    // The session ending takes the same clean end as Quit.
#ifndef QT_NO_SESSIONMANAGER
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &window,
                     [&window](QSessionManager&) { window._quit(); });
#endif
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &window, [&window] { window._shutdown(); });

    // 15. Show: --minimized starts in the tray, or minimised without one.
    if (args.contains(QStringLiteral("--minimized"))) {
        if (!window.tray()) window.showMinimized();
    } else {
        window.show();
    }

    // The repaired download list is told about over the window, which already shows what was
    // carried over.
    if (!opened.notice.isEmpty()) {
        auto* box = new QMessageBox(QMessageBox::Warning, QString::fromLatin1(APP_NAME), opened.notice, QMessageBox::Ok,
                                    &window);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }

    // 16. FFmpeg, found or fetched in the background. A fetch that fails says why in the status
    // bar too (the window is reached only while it exists: the end below closes the way first).
    // TOLV_NO_FFMPEG_FETCH in the environment keeps the fetch from running (a metered line, a
    // test run that must stay off the network); the engines still find an FFmpeg on the system
    // or one unpacked earlier.
    struct Relay {
        std::mutex lock;
        MainWindow* window = nullptr;
    };
    const auto relay = std::make_shared<Relay>();
    relay->window = &window;
    const bool fetch =
        qEnvironmentVariableIsEmpty("TOLV_NO_FFMPEG_FETCH") || qEnvironmentVariable("TOLV_NO_FFMPEG_FETCH") == u"0";
    if (!fetch) log->info("FFmpeg fetch at start is turned off (TOLV_NO_FFMPEG_FETCH)");
    if (fetch)
        ensure_ffmpeg_async([relay](const QString& why) {
            std::lock_guard g(relay->lock);
            if (!relay->window) return;
            QMetaObject::invokeMethod(
                relay->window,
                [w = relay->window, why] {
                    w->statusBar()->showMessage(
                        QStringLiteral("FFmpeg could not be fetched: %1. Videos that need merging fail until it is "
                                       "installed.")
                            .arg(why),
                        60000);
                },
                Qt::QueuedConnection);
        });

    // 17. The active yt-dlp copy tried, and the once-a-day yt-dlp update, in the background.
    const QPointer<QThread> ytdlp_trial = owns_folder ? try_active_ytdlp_in_background() : nullptr;
    maybe_auto_update_ytdlp(settings());

    // 18. Stray copies of the program.
    try {
        cleanup_stray_copies();
    } catch (...) {
        log->warn("stray cleanup failed\n{}", describe_failure(std::current_exception()).toStdString());
    }

    // Start-up maintenance: cookie files left behind by a run that was killed before it could
    // delete them hold secrets, so they do not stay.
    try {
        if (const int n = sweep_stale_cookie_files(cookies_dir()); n > 0)
            log->info("removed {} stale cookie file(s)", n);
    } catch (...) {
        log->warn("stale cookie clean-up failed\n{}", describe_failure(std::current_exception()).toStdString());
    }

    // 19. Event loop.
    const int code = app.exec();
    {
        std::lock_guard g(relay->lock);
        relay->window = nullptr;
    }
    window._shutdown();
    stop_ytdlp_trial(ytdlp_trial);
    return code;
}

}  // namespace tolv
