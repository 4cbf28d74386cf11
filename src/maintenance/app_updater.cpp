/*
 * Looks for a newer release, downloads and checks its installer, and starts it; at program start
 * it also deals with copies running outside the installed place. The release list becomes an
 * UpdateOffer, whose url, size and digest are what the download needs, and the resulting file goes
 * to apply_update for the signature check and the launch. Nothing is remembered between these
 * calls except the files on disk. Network and file failures come back as values with a reason
 * text, while an unknown size or digest switches off the matching check.
 */
#include "maintenance/app_updater.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "core/app_info.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/json_input.h"
#include "core/logging.h"
#include "maintenance/fetch.h"
#include "maintenance/service_hosts.h"
#include "net/curl_session.h"
#include "platform/fs.h"
#include "platform/installer.h"

namespace tolv {

namespace {

Logger log() {
    return get_logger("app_updater");
}

// Gives an empty string for a non-object, a missing key or a value of another type, because get
// would throw on a non-string. One oddly shaped entry in the server's answer therefore does not
// end the whole check.
QString text_of(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return {};
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Judges a value of whatever JSON type by its content: missing, null, false, 0, an empty string
// and an empty array or object are false. The string "false" is not empty, so it counts as true.
bool truthy(const nlohmann::json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    if (it->is_string()) return !it->get<std::string>().empty();
    return !it->empty();
}

// The download state shared with the transfer callbacks.
struct DownloadState {
    // The three pointers are borrowed from download, whose local file and parameters outlive the
    // transfer. The field order matters, since download fills the first four by position.
    QFile* out;
    const std::function<void(int)>* progress;
    // The pointer is set, but the function behind it may be empty, so it is tested before each
    // call; the same goes for progress.
    const std::function<bool()>* cancel;
    qint64 expected_size;
    // The divisor for the percentage; while it is 0, no progress is reported.
    qint64 total = 0;
    qint64 count = 0;
    long bad_status = 0;
    bool cancelled = false;
    bool write_failed = false;
    // Fed chunk by chunk as the file is written, so the digest is ready at the end without reading
    // the file again.
    QCryptographicHash hash{QCryptographicHash::Sha256};
};

// Turns an HTTP error away before its body is taken for installer data, and keeps the status so
// that download can name it.
bool on_start(void* ctx, const CurlResponse& so_far) {
    auto* st = static_cast<DownloadState*>(ctx);
    if (so_far.status >= 400) {
        st->bad_status = so_far.status;
        return false;
    }
    // A missing or unreadable length converts to 0, and the size from the offer stands in for it.
    // If that is 0 as well, the download runs without a percentage.
    const qint64 length = so_far.header("content-length").toLongLong();
    st->total = length > 0 ? length : st->expected_size;
    return true;
}

bool on_data(void* ctx, const char* data, size_t n) {
    auto* st = static_cast<DownloadState*>(ctx);
    if (*st->cancel && (*st->cancel)()) {
        st->cancelled = true;
        return false;
    }
    // A short write counts as a failure too: going on after it would leave a gap in the file.
    if (st->out->write(data, static_cast<qint64>(n)) != static_cast<qint64>(n)) {
        st->write_failed = true;
        return false;
    }
    st->hash.addData(QByteArrayView(data, static_cast<qsizetype>(n)));
    if (n == 0) return true;
    st->count += static_cast<qint64>(n);
    // Whole-number division rounds down: 255 of 1000 bytes gives 25. The same percentage can be
    // reported several times in a row, once per chunk.
    if (*st->progress && st->total > 0) (*st->progress)(static_cast<int>(st->count * 100 / st->total));
    return true;
}

// Asks about a cancel separately from the arrival of data. Once cancelled is set, here or in
// on_data, the answer stays true even if the cancel function later says otherwise.
bool should_abort(void* ctx) {
    auto* st = static_cast<DownloadState*>(ctx);
    if (*st->cancel && (*st->cancel)()) st->cancelled = true;
    return st->cancelled;
}

}  // namespace

QString RELEASES_API() {
    return QStringLiteral("https://%1/repos/%2/releases").arg(release_api_host(), release_repo());
}

QString RELEASES_PAGE() {
    return QStringLiteral("https://%1/%2/releases/latest").arg(release_web_host(), release_repo());
}

QString INNO_UNINSTALL_KEY() {
    return QStringLiteral("{%1}_is1").arg(QString::fromLatin1(INSTALLER_APP_ID));
}

std::array<long long, 3> parse_version(const QString& text) {
    std::array<long long, 3> v{0, 0, 0};
    static const QRegularExpression digits(QStringLiteral("[0-9]+"));
    int i = 0;
    for (auto it = digits.globalMatch(text); it.hasNext() && i < 3; ++i) v[i] = it.next().captured(0).toLongLong();
    return v;
}

// Arrays compare number by number from the left, so "1.10.0" is newer than "1.9.5" because 10 > 9,
// where a text comparison would say the opposite. Equal versions are not newer.
bool is_newer(const QString& latest, const QString& current) {
    return parse_version(latest) > parse_version(current.isEmpty() ? QString::fromLatin1(VERSION) : current);
}

// Picks the highest version first and looks for its installer afterwards. If that release has no
// installer, the result is no offer; an older release that has one is not tried.
std::optional<UpdateOffer> choose_update(const nlohmann::json& releases, const QString& current) {
    if (!releases.is_array()) return std::nullopt;
    const nlohmann::json* best = nullptr;
    std::array<long long, 3> best_v{0, 0, 0};
    for (const auto& r : releases) {
        if (!r.is_object() || truthy(r, "draft") || truthy(r, "prerelease")) continue;
        const auto v = parse_version(text_of(r, "tag_name"));
        // The list's order does not matter, and of two equal versions the first one stays. A tag
        // without digits parses to {0, 0, 0}, which never beats the starting value, so such a
        // release cannot be chosen.
        if (v > best_v) {
            best = &r;
            best_v = v;
        }
    }
    if (!best) return std::nullopt;
    const QString tag = text_of(*best, "tag_name");
    if (tag.isEmpty() || !is_newer(tag, current)) return std::nullopt;

    const nlohmann::json* asset = nullptr;
    const auto assets = best->find("assets");
    if (assets != best->end() && assets->is_array()) {
        // The first round accepts only an .exe with SETUP_HINT in its name, the second any .exe.
        // With "Tolvane.exe" listed before "Tolvane-Setup.exe", the setup file still wins. Names
        // are lower-cased first because the hint and the ending are in lower case.
        for (bool need_hint : {true, false}) {
            for (const auto& a : *assets) {
                const QString name = text_of(a, "name").toLower();
                if (name.endsWith(QLatin1String(".exe")) && (!need_hint || name.contains(QLatin1String(SETUP_HINT)))) {
                    asset = &a;
                    break;
                }
            }
            if (asset) break;
        }
    }
    if (!asset) {
        log()->info("release {} has no installer asset", tag.toStdString());
        return std::nullopt;
    }
    UpdateOffer o;
    o.version = tag;
    o.url = text_of(*asset, "browser_download_url");
    o.name = text_of(*asset, "name");
    const auto size = asset->find("size");
    // 0 means the size is unknown, and download then skips its size comparison.
    o.size = size != asset->end() && size->is_number_integer() ? size->get<qint64>() : 0;
    o.notes = text_of(*best, "body").trimmed();
    const QString digest = text_of(*asset, "digest");
    // The prefix "sha256:" is 7 characters long. A digest of another kind leaves sha256 empty,
    // which makes download skip the digest comparison.
    if (digest.startsWith(QLatin1String("sha256:"), Qt::CaseInsensitive)) o.sha256 = digest.mid(7).trimmed().toLower();
    return o;
}

// Standard exceptions end here as text in error. An empty offer with an empty error means that the
// check worked and found nothing to install.
UpdateCheck check_for_update() {
    UpdateCheck out;
    try {
        // The last argument limits the answer to 16 MiB.
        const FetchResult r = fetch_bytes(RELEASES_API() + QStringLiteral("?per_page=50"),
                                          {{QStringLiteral("Accept"), QStringLiteral("application/vnd.github+json")}},
                                          RELEASES_TIMEOUT_S, 16LL * 1024 * 1024);
        if (!r.ok) throw RuntimeError(r.error);
        if (r.status >= 400)
            throw RuntimeError(QStringLiteral("the release server answered with HTTP error %1").arg(r.status));
        const auto answer = parse_json_input<nlohmann::json>(r.body);
        if (answer.is_discarded()) throw RuntimeError(std::string("the release server's answer is not JSON"));
        if (!answer.is_array())
            throw RuntimeError(std::string("the release server's answer is not a list of releases"));
        // The empty version makes is_newer compare with VERSION, the running program's own.
        out.offer = choose_update(answer, QString());
    } catch (const nlohmann::json::exception&) {
        // This handler has to stand before the next one: the JSON library's exceptions derive from
        // std::exception, and its technical message would otherwise reach the user.
        out.error = QStringLiteral("the release server's answer is not JSON");
    } catch (const std::exception& e) {
        out.error = QString::fromUtf8(e.what());
    }
    if (out.failed()) log()->warn("update check failed: {}", out.error.toStdString());
    return out;
}

// Because earlier folders are deleted first, this must not be called while an installer from a
// previous call is still needed. An empty result means that no folder could be created.
QString new_update_installer_path() {
    // Earlier downloads' folders: ours only (the temporary folder may be shared), links left
    // alone.
    const QDir temp = QDir::temp();
    // The pattern matches the name template used below, which is how a later call finds the
    // folders of this one.
    for (const QFileInfo& old : temp.entryInfoList({QStringLiteral("tolvane-update-*")},
                                                   QDir::Dirs | QDir::NoSymLinks | QDir::Hidden)) {
        if (!platform::owned_by_current_user(old.absoluteFilePath())) continue;
        if (QDir(old.absoluteFilePath()).removeRecursively())
            log()->info("removed an earlier update download {}", old.absoluteFilePath().toStdString());
    }
    QTemporaryDir dir(temp.filePath(QStringLiteral("tolvane-update-XXXXXX")));
    if (!dir.isValid()) return {};
    // Without this, the local object's destructor would delete the folder on return and the path
    // handed out would lead nowhere.
    dir.setAutoRemove(false);
    platform::restrict_to_owner(dir.path());
    return QDir(dir.path()).filePath(QString::fromLatin1(UPDATE_INSTALLER_NAME));
}

bool download(const QString& url, const QString& destination, qint64 expected_size, const QString& expected_sha256,
              const std::function<void(int)>& progress, const std::function<bool()>& cancel, QString* error) {
    // All writing and checking happens on this name, so a file under the destination name has
    // passed every check made here.
    const QString part = destination + QStringLiteral(".part");
    // The common way out for failures. It deletes the partial file, so each handle on it is closed
    // before this is called: Windows does not normally delete an open file.
    const auto fail = [&](const QString& why) {
        QFile::remove(part);
        if (error) *error = why;
        return false;
    };
    // Tested before the file is opened or a request is made, so a refused address causes no
    // traffic.
    if (!is_release_host_url(url)) {
        log()->error("update download failed: {} is not an https address on {}", url.toStdString(),
                     release_web_host().toStdString());
        return fail(QStringLiteral("the installer is not offered over https from %1").arg(release_web_host()));
    }

    // 1-4. The transfer.
    QFile out(part);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        log()->error("update download failed: {}", out.errorString().toStdString());
        return fail(out.errorString());
    }
    DownloadState st{&out, &progress, &cancel, expected_size};
    CurlResponse resp;
    try {
        CurlSession session({}, /*verify_tls=*/true, QString(), UPDATE_CHUNK);
        CurlRequest req;
        req.url = url;
        req.timeout_s = UPDATE_DOWNLOAD_TIMEOUT_S;
        req.https_only = true;
        req.on_start = &on_start;
        req.on_data = &on_data;
        req.should_abort = &should_abort;
        req.ctx = &st;
        resp = session.perform(req);
    } catch (const std::exception& e) {
        out.close();
        log()->error("update download failed: {}", e.what());
        return fail(QString::fromUtf8(e.what()));
    }
    out.close();
    // Comes before the other causes, because a cancelled transfer is also an incomplete one and
    // would otherwise be reported as a network error.
    if (st.cancelled) return fail(QStringLiteral("cancelled"));
    QString why;
    // What the callbacks noted goes before the transfer's own result: for a 404 the user reads
    // "HTTP error 404" and not the failure that stopping the transfer produces.
    if (st.bad_status)
        why = QStringLiteral("HTTP error %1").arg(st.bad_status);
    else if (st.write_failed)
        why = out.errorString();
    else if (!resp.ok())
        why = QString::fromStdString(curl_failure_kind(resp.code)) + QStringLiteral(": ") + resp.error;
    if (!why.isEmpty()) {
        log()->error("update download failed: {}", why.toStdString());
        return fail(why);
    }

    // 5. Size.
    const QFileInfo fi(part);
    if (!fi.exists()) {
        log()->error("update verify failed: {} is missing", part.toStdString());
        return fail(QStringLiteral("the download vanished"));
    }
    if (expected_size > 0 && fi.size() != expected_size) {
        log()->error("update size mismatch: got {} bytes, expected {}", fi.size(), expected_size);
        return fail(QStringLiteral("got %1 bytes, expected %2").arg(fi.size()).arg(expected_size));
    }
    // The digest the release publishes, when it does.
    if (!expected_sha256.isEmpty()) {
        // toHex writes lower-case digits, so the expected digest is lower-cased for the comparison
        // in case a caller passes it in capitals.
        const QString got = QString::fromLatin1(st.hash.result().toHex());
        if (got != expected_sha256.toLower()) {
            log()->error("update digest mismatch: got sha256:{}, expected sha256:{}", got.toStdString(),
                         expected_sha256.toStdString());
            return fail(QStringLiteral("its SHA-256 digest does not match the one the release publishes"));
        }
    }
    // 6. A Windows executable.
    QFile in(part);
    if (!in.open(QIODevice::ReadOnly)) {
        log()->error("update verify failed: {}", in.errorString().toStdString());
        return fail(in.errorString());
    }
    // A file shorter than two bytes gives a shorter result and fails the comparison as well. This
    // only recognises the file type; the signature is checked in apply_update.
    const QByteArray head = in.read(2);
    in.close();
    if (head != "MZ") {
        log()->error("update is not a valid Windows executable (bad PE header)");
        return fail(QStringLiteral("the download is not a Windows executable"));
    }
    // 7. In place.
    if (!platform::replace_file(part, destination)) {
        log()->error("update finalize failed: could not move {} to {}", part.toStdString(), destination.toStdString());
        return fail(QStringLiteral("could not move the installer into place"));
    }
    return true;
}

QString ApplyResult::message() const {
    switch (outcome) {
        case Outcome::Started:
            return {};
        case Outcome::Missing:
            return QStringLiteral("The downloaded installer is gone, so the update was not started. You can try "
                                  "Check for Updates again, or download it from the releases page.");
        case Outcome::NotSigned:
            return QStringLiteral("The downloaded installer does not carry a valid signature (%1), so it was "
                                  "deleted and not run. You can try Check for Updates again, or download it from "
                                  "the releases page.")
                .arg(detail);
        case Outcome::LaunchFailed:
            return QStringLiteral("The installer could not be started (%1). You can try Check for Updates again, "
                                  "or download it from the releases page.")
                .arg(detail);
        case Outcome::Declined:
            // Leaves the switch for the text below, which mentions the permission prompt. The
            // shell's number in detail is not shown to the user.
            break;
    }
    return QStringLiteral("The update didn't start \u2014 you may have declined the Windows permission prompt. You "
                          "can try Check for Updates again, or download it from the releases page.");
}

ApplyResult apply_update(const QString& installer_path) {
    ApplyResult r;
    if (!QFileInfo(installer_path).isFile()) {
        log()->error("apply_update: installer missing at {}", installer_path.toStdString());
        // The outcome is still Missing here, the default of ApplyResult.
        return r;
    }
    // Checked right before the launch, on the same path that is then started, and regardless of
    // what download found earlier.
    if (!platform::authenticode_verified(installer_path, &r.detail)) {
        log()->error("update not started: {} ({})", installer_path.toStdString(), r.detail.toStdString());
        QFile::remove(installer_path);
        r.outcome = ApplyResult::Outcome::NotSigned;
        return r;
    }
    const long long code = platform::shell_run_elevated(installer_path, QString::fromLatin1(SILENT_ARGS), &r.detail);
    if (code < 0) {
        log()->error("could not launch updater: {}", r.detail.toStdString());
        r.outcome = ApplyResult::Outcome::LaunchFailed;
        return r;
    }
    // ShellExecute reports success with a value above 32. A result of 5 therefore becomes Declined
    // with "5" as detail, 42 counts as started, and negative values were handled above as launch
    // errors.
    if (code <= 32) {
        log()->warn("update elevation declined or failed (ShellExecute={})", code);
        r.outcome = ApplyResult::Outcome::Declined;
        r.detail = QString::number(code);
        return r;
    }
    log()->info("update installer launched (silent, elevated) -> {}", installer_path.toStdString());
    r.outcome = ApplyResult::Outcome::Started;
    r.detail.clear();
    return r;
}

// Returns the first registered location that really contains the program, so an entry left over
// from a removed installation is passed over.
QString installed_exe_path() {
    if (!platform::HAS_INSTALLER) return {};
    for (const QString& loc : platform::installer_locations(INNO_UNINSTALL_KEY())) {
        const QString exe = QDir(loc).filePath(QString::fromLatin1(INSTALLED_EXE_NAME));
        if (QFileInfo(exe).isFile()) return QDir::cleanPath(exe);
    }
    return {};
}

// False means that this process carries on as usual. Failures give false too, so a broken
// installation does not keep a stray copy from starting.
bool ensure_canonical_install(const QStringList& args) {
    if (!platform::HAS_INSTALLER || !is_frozen()) return false;
    try {
        const QString installed = installed_exe_path();
        const QString running = platform::executable_path();
        // The second test stops the installed program from starting itself again and again.
        if (installed.isEmpty() || platform::same_file(installed, running)) return false;
        if (!platform::start_detached(installed, args))
            throw RuntimeError(QStringLiteral("could not start %1").arg(installed));
        log()->info("stray copy {} -> handed off to installed app {}", running.toStdString(), installed.toStdString());
        return true;
    } catch (const std::exception& e) {
        log()->warn("canonical-install handoff failed: {}", e.what());
        return false;
    }
}

void cleanup_stray_copies() {
    if (!platform::HAS_INSTALLER || !is_frozen()) return;
    const QString running = platform::executable_path();
    // Only the installed copy may clean up; a stray one running this code would otherwise delete
    // its siblings.
    if (!platform::same_file(running, installed_exe_path())) return;
    const QDir downloads(QDir::home().filePath(QStringLiteral("Downloads")));
    for (const QString& stray : {downloads.filePath(QStringLiteral("Programs/Tolvane.exe")),
                                 downloads.filePath(QStringLiteral("Tolvane.exe"))}) {
        // The running program is compared once more, in case the installation itself lies at one
        // of these two paths.
        if (!QFileInfo(stray).isFile() || platform::same_file(stray, running)) continue;
        // A copy the user fetched later than this install is theirs to keep.
        const QString version = platform::executable_file_version(stray);
        if (version.isEmpty() || is_newer(version)) {
            log()->info("kept stray copy {}: its version ({}) is not older than this one", stray.toStdString(),
                        version.isEmpty() ? "unknown" : version.toStdString());
            continue;
        }
        if (QFile::remove(stray))
            log()->info("removed stray old copy: {}", stray.toStdString());
        else
            log()->info("could not remove stray {}: {}", stray.toStdString(), "the file is in use or protected");
    }
}

}  // namespace tolv
