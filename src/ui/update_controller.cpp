/*
 * Takes the release check, the installer download and the yt-dlp update from request to message
 * box while the GUI thread stays responsive. Each job goes through run_in_background: the worker
 * fills a shared result, and a completion step on the GUI thread reads it, so the running flags
 * need no lock. A check passes through _on_update_result to _start_update, whose download ends in
 * _on_update_done, _on_update_error or a quiet close after Cancel. While a download runs, the two
 * threads share just the cancel flag and the percentage, both atomics held by shared pointers.
 */
#include "ui/update_controller.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressDialog>
#include <QStatusBar>
#include <QThread>
#include <QTimer>

#include "core/app_info.h"
#include "core/config.h"
#include "core/logging.h"
#include "maintenance/app_updater.h"
#include "maintenance/ytdlp_updater.h"
#include "platform/installer.h"

namespace tolv {

namespace {

// Runs `work` on a thread named `name`; `done` gets its result on the GUI thread, and not at all
// once `context` is gone.
template <class R, class Work, class Done>
void run_in_background(QObject* context, const QString& name, Work work, Done done) {
    // Both lambdas own the result, so it outlives whichever of the two goes first. It needs no
    // lock, because it is read only after the thread has finished writing it.
    auto result = std::make_shared<R>();
    QThread* t = QThread::create([work, result] { *result = work(); });
    t->setObjectName(name);
    // With `context` as receiver the call is queued to its thread. Both connections are made
    // before start(), or a very short job could finish unheard.
    QObject::connect(t, &QThread::finished, context, [result, done] { done(*result); });
    // The thread gets no parent, so destroying `context` cannot destroy a QThread that still runs,
    // which Qt treats as fatal; it deletes itself once finished.
    QObject::connect(t, &QThread::finished, t, &QObject::deleteLater);
    t->start();
}

UpdateOffer offer_from_map(const QVariantMap& m) {
    UpdateOffer o;
    o.version = m.value(QStringLiteral("version")).toString();
    o.url = m.value(QStringLiteral("url")).toString();
    o.name = m.value(QStringLiteral("name")).toString();
    o.size = m.value(QStringLiteral("size")).toLongLong();
    o.notes = m.value(QStringLiteral("notes")).toString();
    o.sha256 = m.value(QStringLiteral("sha256")).toString();
    return o;
}

// The date is compared for equality only, so a stored day that lies in the future, after the clock
// was set back, also counts as not checked today.
QString today_utc() {
    return QDateTime::currentDateTimeUtc().date().toString(QStringLiteral("yyyy-MM-dd"));
}

QString version_text() {
    return QString::fromLatin1(VERSION);
}

}  // namespace

// The keys must match those in offer_from_map, which reads a missing one as empty text or 0. A
// real offer always yields six entries, which lets an empty map mean that there is no offer.
QVariantMap offer_to_map(const UpdateOffer& o) {
    return {{QStringLiteral("version"), o.version}, {QStringLiteral("url"), o.url},
            {QStringLiteral("name"), o.name},       {QStringLiteral("size"), o.size},
            {QStringLiteral("notes"), o.notes},     {QStringLiteral("sha256"), o.sha256}};
}

UpdateController::UpdateController(QMainWindow* window, Settings& settings, Hooks hooks)
    : QObject(window), window_(window), settings_(settings), hooks_(std::move(hooks)) {
    // _start_update calls this hook without testing it, so it must be filled here; the other two
    // are tested where they are used.
    if (!hooks_.open_url) hooks_.open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    // Queued although the signals are emitted on the GUI thread: the slots open message boxes that
    // run their own event loop, and this way the completion step has returned before they start.
    connect(this, &UpdateController::_sig_update_result, this, &UpdateController::_on_update_result,
            Qt::QueuedConnection);
    connect(this, &UpdateController::_sig_update_done, this, &UpdateController::_on_update_done, Qt::QueuedConnection);
    connect(this, &UpdateController::_sig_update_error, this, &UpdateController::_on_update_error,
            Qt::QueuedConnection);
}

// Nothing waits for the worker here. It holds its own reference to the flag and can read it after
// this object is gone, while its completion step no longer runs.
UpdateController::~UpdateController() {
    // A download still running stops at its next chunk.
    if (cancelled_) cancelled_->store(true);
}

bool UpdateController::schedule_auto_check() {
    if (!settings_.get<Key::auto_check_updates>() || settings_.get<Key::last_update_check>() == today_utc())
        return false;
    QTimer::singleShot(AUTO_CHECK_DELAY_MS, this, [this] { check_for_updates(false); });
    return true;
}

void UpdateController::check_for_updates(bool manual) {
    if (manual) window_->statusBar()->showMessage(QStringLiteral("Checking for updates\u2026"), 3000);
    if (check_running_) {
        // The running check answers, and to whoever asked: a manual request made while the
        // automatic check runs hears its outcome.
        if (manual) answer_waiting_ = true;
        return;
    }
    check_running_ = true;
    run_in_background<UpdateCheck>(
        this, QStringLiteral("update-check"),
        [] {
            // An exception must not leave the thread function, so it travels on as the error text
            // of an otherwise empty result.
            try {
                return check_for_update();
            } catch (const std::exception& e) {
                UpdateCheck c;
                c.error = QString::fromUtf8(e.what());
                return c;
            }
        },
        [this, manual](const UpdateCheck& c) {
            // The request flags are reset before the result goes out, so a new check can start
            // while the message box is open. If an automatic check runs and the user asks
            // meanwhile, `manual` is false but answer_waiting_ is true, and the outcome is shown.
            check_running_ = false;
            const bool answer = manual || answer_waiting_;
            answer_waiting_ = false;
            emit _sig_update_result(c.offer ? offer_to_map(*c.offer) : QVariantMap(), answer, c.error);
        });
}

// A failed check carries an empty offer too, so the error must be tested first, or it would be
// reported as being on the latest version.
void UpdateController::_on_update_result(const QVariantMap& offer, bool manual, const QString& error) {
    // 1. The day counts as checked, whatever came of it.
    settings_.set<Key::last_update_check>(today_utc());
    // A failed check is no answer; only someone who asked hears about it.
    if (!error.isEmpty()) {
        if (manual)
            QMessageBox::warning(window_, QStringLiteral("Updates"),
                                 QStringLiteral("Couldn't check for updates: %1").arg(error));
        return;
    }
    // 2. Nothing newer.
    if (offer.isEmpty()) {
        if (manual)
            QMessageBox::information(window_, QStringLiteral("Updates"),
                                     QStringLiteral("You're on the latest version (v%1).").arg(version_text()));
        return;
    }
    // 3. An offer.
    QString notes = offer.value(QStringLiteral("notes")).toString();
    if (notes.size() > NOTES_LIMIT) notes = notes.left(NOTES_LIMIT) + QStringLiteral("\u2026");
    // The three-argument arg() fills all places in one pass, so a "%1" inside the release notes
    // stays as it is.
    const QString text =
        QStringLiteral("Version %1 is available \u2014 you have v%2.\n\n%3\n\nDownload and install now?")
            .arg(offer.value(QStringLiteral("version")).toString(), version_text(), notes);
    if (QMessageBox::question(window_, QStringLiteral("Update available"), text, QMessageBox::Yes | QMessageBox::No) ==
        QMessageBox::Yes)
        _start_update(offer);
}

void UpdateController::_start_update(const QVariantMap& offer) {
    // Only an installed Windows build has an installer to run; elsewhere the releases page serves.
    if (!platform::HAS_INSTALLER || !is_frozen()) {
        hooks_.open_url(QUrl(RELEASES_PAGE()));
        QMessageBox::information(
            window_, QStringLiteral("Updates"),
            is_frozen()
                ? QStringLiteral("Opened the releases page in your browser \u2014 install the new version from there.")
                : QStringLiteral("Running from source \u2014 opened the releases page in your browser."));
        return;
    }
    // The flag stays set after Cancel until the worker has returned, so two downloads never
    // overlap.
    if (downloading_) return;
    downloading_ = true;
    // Each download gets fresh atomics; a reused flag could still be true from an earlier Cancel.
    cancelled_ = std::make_shared<std::atomic<bool>>(false);
    percent_ = std::make_shared<std::atomic<int>>(0);

    progress_ =
        new QProgressDialog(QStringLiteral("Downloading update\u2026"), QStringLiteral("Cancel"), 0, 100, window_);
    progress_->setWindowTitle(QStringLiteral("Updating"));
    progress_->setWindowModality(Qt::WindowModal);
    // Left on, these two would reset and hide the dialog as soon as the value reaches 100,
    // possibly before the download call has returned.
    progress_->setAutoClose(false);
    progress_->setAutoReset(false);
    progress_->setMinimumDuration(0);
    progress_->setValue(0);
    const auto cancelled = cancelled_;
    connect(progress_, &QProgressDialog::canceled, this, [this, cancelled] {
        cancelled->store(true);
        _close_progress();
    });
    connect(this, &UpdateController::_sig_update_progress, progress_, &QProgressDialog::setValue);
    // The download thread only writes a number; the GUI thread turns it into the signal.
    progress_poll_ = new QTimer(this);
    progress_poll_->setInterval(100);
    const auto percent = percent_;
    // Starting `last` at -1 makes the first tick emit even for 0. Readings of 0, 0, 3 send 0 and
    // 3.
    connect(progress_poll_, &QTimer::timeout, this, [this, percent, last = -1]() mutable {
        const int p = percent->load();
        if (p != last) emit _sig_update_progress(last = p);
    });
    progress_poll_->start();
    progress_->show();

    const UpdateOffer o = offer_from_map(offer);
    struct Outcome {
        bool ok = false;
        QString path, why;
    };
    run_in_background<Outcome>(
        this, QStringLiteral("update-download"),
        [o, cancelled, percent] {
            Outcome out;
            out.path = new_update_installer_path();
            if (out.path.isEmpty()) {
                out.why = QStringLiteral("could not create a private folder for the download");
                return out;
            }
            out.ok = download(
                o.url, out.path, o.size, o.sha256, [percent](int p) { percent->store(p); },
                [cancelled] { return cancelled->load(); }, &out.why);
            // Removes the folder around the file, not just the file, so the path must lie in a
            // folder of its own. Done on the worker, it also happens when the controller is
            // already gone.
            if (!out.ok) QDir(QFileInfo(out.path).path()).removeRecursively();
            return out;
        },
        [this, cancelled](const Outcome& out) {
            downloading_ = false;
            if (progress_poll_) {
                progress_poll_->stop();
                progress_poll_->deleteLater();
                progress_poll_ = nullptr;
            }
            // Cancel is tested before the outcome, so a cancelled download raises no failure
            // message and is not installed even if it completed.
            if (cancelled->load()) {
                _close_progress();
                return;
            }
            if (out.ok)
                emit _sig_update_done(out.path);
            else
                emit _sig_update_error(
                    QStringLiteral("Download failed \u2014 check your connection.\n\n%1").arg(out.why));
        });
}

// Both Cancel and the completion step can get here for one download, so the second call must find
// null. It hides the dialog because closing a QProgressDialog emits canceled, and it defers the
// deletion because the call may come from the dialog's own signal.
void UpdateController::_close_progress() {
    if (!progress_) return;
    progress_->hide();
    progress_->deleteLater();
    progress_ = nullptr;
}

void UpdateController::_on_update_error(const QString& message) {
    _close_progress();
    QMessageBox::warning(window_, QStringLiteral("Update failed"), message);
}

void UpdateController::_on_update_done(const QString& installer_path) {
    _close_progress();
    const ApplyResult applied = apply_update(installer_path);
    if (!applied.started()) {
        QMessageBox::warning(window_, QStringLiteral("Update not installed"), applied.message());
        return;
    }
    if (hooks_.tray_message)
        hooks_.tray_message(QString::fromLatin1(APP_NAME),
                            QStringLiteral("Installing update \u2014 the app will restart."), 3000);
    // Reached only once the installer has started; after a failed start the program keeps running.
    if (hooks_.quit_for_update) hooks_.quit_for_update();
}

void UpdateController::update_ytdlp_now() {
    if (ytdlp_running_) return;
    ytdlp_running_ = true;
    window_->statusBar()->showMessage(QStringLiteral("Updating yt-dlp\u2026"));
    // The equal limits 0 and 0 turn the bar into a busy indicator, as no percentage is known.
    auto* busy = new QProgressDialog(QStringLiteral("Updating yt-dlp\u2026"), QString(), 0, 0, window_);
    busy->setWindowTitle(QStringLiteral("yt-dlp update"));
    busy->setWindowModality(Qt::WindowModal);
    busy->setCancelButton(nullptr);
    busy->setMinimumDuration(0);
    busy->show();
    run_in_background<std::pair<bool, QString>>(
        this, QStringLiteral("ytdlp-update"),
        [] {
            try {
                return update_ytdlp(true);
            } catch (const std::exception& e) {
                return std::pair<bool, QString>{false,
                                                QStringLiteral("Update failed: %1").arg(QString::fromUtf8(e.what()))};
            }
        },
        [this, busy](const std::pair<bool, QString>& r) {
            busy->hide();
            busy->deleteLater();
            window_->statusBar()->clearMessage();
            // Cleared before the message box, so ytdlp_update_running() is already false while the
            // result is on screen; the signal follows when the box is closed.
            ytdlp_running_ = false;
            if (r.first)
                QMessageBox::information(window_, QStringLiteral("yt-dlp update"), r.second);
            else
                QMessageBox::warning(window_, QStringLiteral("yt-dlp update"), r.second);
            emit ytdlp_update_finished(r.first, r.second);
        });
}

}  // namespace tolv
