/*
 * Works out where the program's files live and holds its settings as JSON values under the names
 * of the settings table. A load starts from the defaults and lays the file's known members over
 * them; values are converted to their types when they are asked for, not when they are loaded. A
 * read-only store notes its changes in `unsaved_`, and become_writer later reads the file again,
 * applies them and saves. One non-recursive mutex guards this state: methods whose names end in
 * "locked" expect the caller to hold it, and the public ones take it themselves.
 */
#include "core/config.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>

#include "core/app_info.h"
#include "core/fsutil.h"
#include "core/json_input.h"
#include "core/logging.h"
#include "platform/fs.h"
#include "platform/small_file.h"

namespace tolv {

namespace {
// Far above anything this program writes; a file beyond that is not ours.
constexpr qint64 MAX_SETTINGS_BYTES = 1 << 20;
constexpr qint64 MAX_MANIFEST_BYTES = 1 << 20;
}  // namespace

namespace {

// An unset variable and an empty one both come back as empty text, so callers fall back to the
// same default for either.
QString env_value(const char* name) {
    return QString::fromLocal8Bit(qgetenv(name));
}

QString home() {
    return QDir::homePath();
}

// QDir returns `b` unchanged when it is absolute, so `b` has to be a relative name for the result
// to lie under `a`.
QString join(const QString& a, const QString& b) {
    return QDir(a).filePath(b);
}

}  // namespace

// ---- paths --------------------------------------------------------------

QString user_data_dir() {
    QString base;
#if defined(_WIN32)
    base = env_value("LOCALAPPDATA");
    if (base.isEmpty()) base = join(home(), QStringLiteral("AppData/Local"));
#elif defined(__APPLE__)
    base = join(home(), QStringLiteral("Library/Application Support"));
#else
    base = env_value("XDG_DATA_HOME");
    if (base.isEmpty()) base = join(home(), QStringLiteral(".local/share"));
#endif
    QString dir = QDir::cleanPath(join(base, QString::fromLatin1(APP_SLUG)));
    // Done on each call, so a path built on this folder has its parent requested first.
    // Sub-folders such as the logs folder are not created by their path functions.
    make_dirs(dir);
    return dir;
}

QString settings_path() {
    return join(user_data_dir(), QStringLiteral("settings.json"));
}
QString db_path() {
    return join(user_data_dir(), QStringLiteral("downloads.db"));
}
QString ffmpeg_dir() {
    return join(user_data_dir(), QStringLiteral("_ffmpeg"));
}
QString logs_dir() {
    return join(user_data_dir(), QStringLiteral("logs"));
}
QString running_marker_path() {
    return join(user_data_dir(), QStringLiteral(".running"));
}
QString ytdlp_dir() {
    return join(user_data_dir(), QStringLiteral("ytdlp"));
}
QString ytdlp_staging_dir() {
    return join(user_data_dir(), QStringLiteral("ytdlp.new"));
}
QString cookies_dir() {
    return join(user_data_dir(), QStringLiteral("_cookies"));
}
QString default_download_dir() {
    return join(home(), QStringLiteral("Downloads"));
}
QString legacy_download_dir() {
    return join(home(), QStringLiteral("Downloads/Tolvane"));
}

// An installed program keeps its resources at a fixed place seen from its executable (beside
// it on Windows, ../share/tolvane under a Unix prefix), so any install prefix works. A program
// run from its build folder has none there and uses the source tree.
#ifndef TOLV_RESOURCE_RELDIR
#define TOLV_RESOURCE_RELDIR "."
#endif

namespace {
QString installed_resource_dir() {
    return QDir::cleanPath(join(platform::executable_dir(), QStringLiteral(TOLV_RESOURCE_RELDIR)));
}
}  // namespace

// The presence of an "assets" folder at the installed place decides. The answer is worked out once
// per process, so the resource root cannot change while the program runs.
bool is_frozen() {
    static const bool frozen = QFileInfo(join(installed_resource_dir(), QStringLiteral("assets"))).isDir();
    return frozen;
}

QString app_root_dir() {
    return is_frozen() ? installed_resource_dir() : QStringLiteral(TOLV_SOURCE_ROOT);
}

QString icon_path() {
    const QString p = join(app_root_dir(), QStringLiteral("assets/download_icon.ico"));
    return QFileInfo::exists(p) ? p : QString();
}

QString bundled_extension_dir() {
    return join(app_root_dir(), QStringLiteral("extension"));
}
QString installed_extension_dir() {
    return join(user_data_dir(), QStringLiteral("extension"));
}

// Empty when the manifest cannot be read, is not an object or has no version. A version that is
// not text is given in its JSON form, so the number 1.2 reads as "1.2".
QString bundled_extension_version() {
    const auto manifest =
        platform::read_small_file(join(bundled_extension_dir(), QStringLiteral("manifest.json")), MAX_MANIFEST_BYTES);
    if (!manifest.bytes) return {};
    const auto doc = parse_json_input(*manifest.bytes);
    if (!doc.is_object() || !doc.contains("version")) return {};
    const auto& v = doc["version"];
    if (v.is_string()) return QString::fromStdString(v.get<std::string>());
    return QString::fromStdString(v.dump());
}

// Copies the bundled extension over the installed one, file by file, and returns the target
// folder. Files there that the bundle lacks are left alone, and without a bundled folder the path
// is returned with nothing created.
QString ensure_extension_extracted() {
    const QString src = bundled_extension_dir();
    QString dst = installed_extension_dir();
    if (!QFileInfo(src).isDir()) return dst;
    const QDir srcDir(src);
    QDirIterator it(src, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    make_dirs(dst);
    while (it.hasNext()) {
        const QString from = it.next();
        const QFileInfo info = it.fileInfo();
        const QString to = join(dst, srcDir.relativeFilePath(from));
        if (info.isDir()) {
            make_dirs(to);
        } else {
            // The parent is made here too, so a copy does not depend on its folder having been
            // visited earlier in the walk.
            make_dirs(QFileInfo(to).absolutePath());
            // QFile::copy refuses to replace an existing file, so the old copy has to go first or
            // an update would leave the previous contents.
            QFile::remove(to);
            QFile::copy(from, to);
        }
    }
    return dst;
}

// ---- settings -----------------------------------------------------------

QString FolderMap::folder(const QString& key) const {
    // A linear search over a list, because the order of entries is part of the value. An unknown
    // key and a key remembered with an empty folder look the same to the caller.
    for (const auto& [k, f] : entries_)
        if (k == key) return f;
    return QString();
}

void FolderMap::set(const QString& key, const QString& folder) {
    for (auto& [k, f] : entries_) {
        if (k == key) {
            f = folder;
            return;
        }
    }
    entries_.emplace_back(key, folder);
}

// Text counts by its length and not its meaning: "false" and "0" are true, "" is false. Lists and
// objects are true once they hold an entry, even a null one.
bool json_truthy(const ojson& v) {
    switch (v.type()) {
        case ojson::value_t::null:
            return false;
        case ojson::value_t::boolean:
            return v.get<bool>();
        case ojson::value_t::number_integer:
            return v.get<long long>() != 0;
        case ojson::value_t::number_unsigned:
            return v.get<unsigned long long>() != 0;
        case ojson::value_t::number_float:
            return v.get<double>() != 0.0;
        case ojson::value_t::string:
            return !v.get_ref<const std::string&>().empty();
        case ojson::value_t::array:
        case ojson::value_t::object:
            return !v.empty();
        default:
            return true;
    }
}

namespace stored {

std::optional<long long> to_integer(const ojson& v) {
    switch (v.type()) {
        case ojson::value_t::boolean:
            return v.get<bool>() ? 1 : 0;
        case ojson::value_t::number_integer:
            return v.get<long long>();
        // The JSON parser gives non-negative whole numbers this kind, so an ordinary 8 from the
        // file comes through here. Values above 9223372036854775807 do not fit and give none.
        case ojson::value_t::number_unsigned: {
            const unsigned long long u = v.get<unsigned long long>();
            if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
            return static_cast<long long>(u);
        }
        case ojson::value_t::number_float: {
            // Beyond the 64-bit range the value cannot be held (and converting it would be undefined).
            const double d = std::trunc(v.get<double>());
            // The bounds are -2^63, which fits, and 2^63, which does not, hence "<" on one side
            // and ">=" on the other; the largest long long has no exact double to compare with. A
            // value of -2.7 has already become -2 here.
            if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
            return static_cast<long long>(d);
        }
        case ojson::value_t::string: {
            // " 42 " gives 42, but "3.5" gives none: the cut toward zero applies to JSON numbers,
            // not to text.
            const QString s = QString::fromStdString(v.get<std::string>()).trimmed();
            bool ok = false;
            const long long n = s.toLongLong(&ok, 10);
            if (ok) return n;
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

bool to_bool(const ojson& v) {
    return json_truthy(v);
}

// For kinds other than text and null the JSON form is used, so true reads as "true" and 5 as "5".
QString to_text(const ojson& v) {
    if (v.is_string()) return QString::fromStdString(v.get_ref<const std::string&>());
    if (v.is_null()) return {};
    return QString::fromStdString(v.dump());
}

QStringList to_text_list(const ojson& v) {
    QStringList out;
    if (!v.is_array()) return out;
    for (const auto& e : v)
        if (e.is_string()) out << QString::fromStdString(e.get_ref<const std::string&>());
    return out;
}

FolderMap to_folder_map(const ojson& v) {
    FolderMap out;
    if (!v.is_object()) return out;
    // Members are taken in document order, which ordered_json preserves, so a map written by
    // `from` and read back keeps its entries in place.
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it.value().is_string())
            out.set(QString::fromStdString(it.key()), QString::fromStdString(it.value().get_ref<const std::string&>()));
    return out;
}

ojson from(const QString& v) {
    return v.toStdString();
}
ojson from(long long v) {
    return v;
}
ojson from(bool v) {
    return v;
}
ojson from(const QStringList& v) {
    ojson a = ojson::array();
    for (const QString& s : v) a.push_back(s.toStdString());
    return a;
}
ojson from(const FolderMap& v) {
    ojson o = ojson::object();
    for (const auto& [key, folder] : v.entries()) o[key.toStdString()] = folder.toStdString();
    return o;
}

}  // namespace stored

const ojson& settings_defaults() {
    // Built once, on the first call. Each table row becomes one assignment, and ordered_json keeps
    // insertion order, so the order of TOLV_SETTINGS becomes the order of members in the saved
    // file.
    static const ojson table = [] {
        ojson t = ojson::object();
#define TOLV_SETTING_DEFAULT(name, type, fallback) t[#name] = stored::from(KeyInfo<Key::name>::default_value());
        TOLV_SETTINGS(TOLV_SETTING_DEFAULT)
#undef TOLV_SETTING_DEFAULT
        return t;
    }();
    return table;
}

Settings::Settings(QString path, bool migrate, SettingsAccess access)
    : path_(std::move(path)), migrate_(migrate), access_(access), values_(settings_defaults()) {
    {
        std::lock_guard g(lock_);
        _load_locked();
        // A read-only store leaves a damaged file where it is and runs on the defaults; moving it
        // is left to a store that may write.
        if (file_state_ == FileState::Damaged && access_ == SettingsAccess::ReadWrite) _set_damaged_file_aside_locked();
    }
    // The lock has been released by now because the migrations go through `get`, `set` and
    // `update`, which take it themselves; holding it here would deadlock.
    if (migrate_) run_migrations();
    // What the migrations changed in a read-only store is theirs to redo, not a change to keep.
    std::lock_guard g(lock_);
    unsaved_ = ojson::object();
}

bool Settings::writable() const {
    std::lock_guard g(lock_);
    return access_ == SettingsAccess::ReadWrite;
}

QString Settings::damaged_copy() const {
    std::lock_guard g(lock_);
    return damaged_copy_;
}

namespace {

// The temporary file one save goes through: a name of its own (process and save number), so
// that two writers never write into one temporary file.
QString own_tmp_path(const QString& path) {
    // The number tells apart saves within one process, from different stores or threads, and the
    // process id tells apart processes. The first save of process 4120 uses
    // "settings.json.4120-1.tmp".
    static std::atomic<unsigned> saves{0};
    return path + QStringLiteral(".%1-%2.tmp").arg(QCoreApplication::applicationPid()).arg(++saves);
}

}  // namespace

// Replaces `values_` with what the file gives, or with the defaults, and leaves the outcome in
// `file_state_` and `damage_`. Changes held in `unsaved_` are not applied here: a caller that
// wants to keep them must lay them over the result.
void Settings::_load_locked() {
    file_state_ = FileState::Missing;
    damage_.clear();
    QByteArray text;
    // Only a regular file of bounded size: a FIFO or a link to a device there must not hold up
    // the start (a FIFO would wait for a writer, a device would be read without end).
    platform::SmallFile read = platform::read_small_file(path_, MAX_SETTINGS_BYTES);
    if (read.bytes) {
        text = std::move(*read.bytes);
    } else if (read.error != platform::SmallFileError::Missing) {
        file_state_ = FileState::Damaged;
        damage_ = read.reason;
    }
    // The very bytes read last time give the very values again: no second parse. Contents
    // decide, not times: two saves within one timestamp tick would look alike.
    if (file_state_ == FileState::Missing && !parsed_values_.is_null() && text == parsed_text_) {
        values_ = parsed_values_;
        file_state_ = FileState::Loaded;
        return;
    }
    values_ = settings_defaults();
    // Blank contents leave the state at Missing, so such a file is not moved aside and the next
    // save simply replaces it.
    if (file_state_ == FileState::Damaged || text.trimmed().isEmpty()) return;  // empty: nothing worth keeping
    ojson doc;
    // Nesting is measured on the raw bytes before the parser sees them. The parser runs with
    // exceptions off and reports bad text as a discarded value, which is tested next.
    if (!json_depth_within(std::string_view(text.constData(), static_cast<size_t>(text.size())))) {
        damage_ = QStringLiteral("nested deeper than %1 levels").arg(MAX_JSON_DEPTH);
    } else if (doc = ojson::parse(text.constData(), text.constData() + text.size(), nullptr, false);
               doc.is_discarded()) {
        damage_ = QStringLiteral("not valid JSON");
    } else if (!doc.is_object()) {
        damage_ = QStringLiteral("holds no JSON object");
    }
    if (!damage_.isEmpty()) {
        file_state_ = FileState::Damaged;
        return;
    }
    file_state_ = FileState::Loaded;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        // Members outside the table are dropped and will be absent from the next save. Known ones
        // keep whatever JSON kind the file has and their place in table order; those the file
        // lacks keep their defaults.
        if (values_.contains(it.key())) values_[it.key()] = it.value();
    }
    // Remembered after a good parse and before in-memory changes are laid on top, so a later load
    // with the same bytes restores the file's values alone.
    parsed_text_ = text;
    parsed_values_ = values_;
}

bool Settings::_set_damaged_file_aside_locked() {
    auto log = get_logger("settings");
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = path_ + QStringLiteral(".damaged-") + stamp;
    // A second damaged file within the same second gets "-2" after the stamp, the next one "-3",
    // so an earlier kept copy is not the rename's target.
    for (int n = 2; QFileInfo::exists(aside); ++n) aside = path_ + QStringLiteral(".damaged-%1-%2").arg(stamp).arg(n);
    if (QFile::rename(path_, aside)) {
        damaged_copy_ = aside;
        // The path is free again, so the store counts as having no file and the next save creates
        // one.
        file_state_ = FileState::Missing;
        log->warn("settings file {} is damaged ({}); kept it as {} and started from the defaults", path_.toStdString(),
                  damage_.toStdString(), aside.toStdString());
        return true;
    }
    // Never write over a file we could not keep: this run's changes stay in memory.
    access_ = SettingsAccess::ReadOnly;
    log->warn(
        "settings file {} is damaged ({}) and could not be moved aside; using the defaults and saving "
        "no settings until it is repaired or removed",
        path_.toStdString(), damage_.toStdString());
    return false;
}

// Order matters here: load, clear a damaged file out of the way, turn writable, then apply the
// pending changes and save. A store that already writes returns true without touching the file.
bool Settings::become_writer() {
    {
        std::lock_guard g(lock_);
        if (access_ == SettingsAccess::ReadWrite) return true;
        const ojson pending = unsaved_;
        _load_locked();
        if (file_state_ == FileState::Damaged && !_set_damaged_file_aside_locked()) return false;
        // Has to come before the save below, since save_locked returns at once while the store is
        // read-only.
        access_ = SettingsAccess::ReadWrite;
        // Temporary files of saves that never finished: no other process writes this file.
        const QFileInfo info(path_);
        const QDir dir = info.absoluteDir();
        // The patterns cover a plain "settings.json.tmp" as well as the numbered names from
        // own_tmp_path. Hidden and system files are listed too, as a name starting with a dot
        // would otherwise be passed over.
        for (const QString& name :
             dir.entryList({info.fileName() + QStringLiteral(".tmp"), info.fileName() + QStringLiteral(".*.tmp")},
                           QDir::Files | QDir::Hidden | QDir::System)) {
            QFile::remove(dir.filePath(name));
        }
        // Changes made in memory win over the file: if it now holds 3 for max_concurrent and 5 was
        // set here meanwhile, 5 is kept and saved.
        for (auto it = pending.begin(); it != pending.end(); ++it) values_[it.key()] = it.value();
        unsaved_ = ojson::object();
        if (!pending.empty()) save_locked();
    }
    // Runs again although the constructor did so already: as a reader its results stayed in memory
    // and were dropped from `unsaved_`, and the load above has replaced them. This time they reach
    // the file.
    if (migrate_) run_migrations();
    return true;
}

void Settings::_store_locked(Key k, ojson value) {
    const std::string key(key_name(k));
    // Copied before the value is moved into `values_` on the next line; the other way round an
    // empty value would be recorded.
    if (access_ == SettingsAccess::ReadOnly) unsaved_[key] = value;
    values_[key] = std::move(value);
}

void Settings::reload() {
    std::lock_guard g(lock_);
    // No file there (a child of a program that never saved one): what was read before stays,
    // without building the defaults only to drop them.
    if (!QFileInfo::exists(path_)) {
        damage_.clear();
        for (auto it = unsaved_.begin(); it != unsaved_.end(); ++it) values_[it.key()] = it.value();
        return;
    }
    // Moving the values out is possible because _load_locked assigns `values_` on both of its
    // paths before reading it.
    ojson held = std::move(values_);
    const FileState state = file_state_;
    _load_locked();
    // Covers a blank file and one that vanished after the check above, as well as a damaged one.
    // Values and state go back together so that they still describe the same load.
    if (file_state_ != FileState::Loaded) {  // nothing readable there now: keep what was read before
        values_ = std::move(held);
        file_state_ = state;
    }
    // What this process changed without saving (it may not write the file) stays in force.
    for (auto it = unsaved_.begin(); it != unsaved_.end(); ++it) values_[it.key()] = it.value();
}

void Settings::save_locked() {
    if (access_ == SettingsAccess::ReadOnly) return;
    // ensure_ascii: every non-ASCII character as \uXXXX; invalid UTF-8 replaced rather than thrown.
    const std::string text = values_.dump(2, ' ', true, ojson::error_handler_t::replace);
    make_dirs(QFileInfo(path_).absolutePath());
    // A failed write leaves the state as it was and the new values in memory, where the next save
    // includes them again.
    if (atomic_write_file(path_, QByteArray::fromStdString(text), /*owner_only=*/true, own_tmp_path(path_)))
        file_state_ = FileState::Loaded;
}

// Returns a copy, because a reference into `values_` could be changed by another thread once the
// lock is released. The fallback holds each key of the table, so `at` finds it.
ojson Settings::stored_value(Key k) const {
    const std::string key(key_name(k));
    {
        std::lock_guard g(lock_);
        if (auto it = values_.find(key); it != values_.end()) return *it;
    }
    return settings_defaults().at(key);
}

void Settings::_set(Key k, ojson value) {
    std::lock_guard g(lock_);
    _store_locked(k, std::move(value));
    save_locked();
}

// One lock spans the changes and the save, so another thread sees none of them or the whole set,
// and the file is written once.
void Settings::update(const SettingsChanges& changes) {
    std::lock_guard g(lock_);
    for (const auto& [k, v] : changes.values_) _store_locked(k, v);
    save_locked();
}

// The check and the store happen under one lock, so two threads asking at the same time get the
// same token. A stored value that is empty or not text is replaced. In a read-only store a new
// token stays in memory until become_writer saves it.
QString Settings::ensure_token() {
    std::lock_guard g(lock_);
    const auto& tok = values_[std::string(key_name(Key::integration_token))];
    if (tok.is_string() && !tok.get_ref<const std::string&>().empty())
        return QString::fromStdString(tok.get<std::string>());
    // Four 32-bit words from the system's random source make 16 bytes, or 32 hex digits.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray raw(reinterpret_cast<const char*>(words), sizeof words);
    const std::string made = raw.toHex().toStdString();
    _store_locked(Key::integration_token, made);
    save_locked();
    return QString::fromStdString(made);
}

ojson Settings::snapshot() const {
    std::lock_guard g(lock_);
    return values_;
}

// Must be called without the lock held. It can be repeated: the flag lets the folder step run once
// per set of stored values, while the port check runs on each call.
void Settings::run_migrations() {
    if (!get<Key::_qorm_layout_migrated>()) {
        const ojson dir = stored_value(Key::download_dir);
        const QString current = dir.is_string() ? QString::fromStdString(dir.get<std::string>()) : QString();
        SettingsChanges changes;
        // The flag goes into the same update as the changes it stands for, so one save records
        // both and an interrupted run cannot leave the flag without them.
        changes.set<Key::_qorm_layout_migrated>(true).set<Key::categorize_into_folders>(true);
        // The download folder moves only if it still names the legacy folder. Both sides are
        // normalised before comparing, so another spelling of that path can match; a folder chosen
        // elsewhere stays, and a value that is not text counts as empty and is left alone.
        if (!current.isEmpty() && normalise_dir(current) == normalise_dir(legacy_download_dir()))
            changes.set<Key::download_dir>(default_download_dir());
        update(changes);
    }
    if (!is_integration_port(get<Key::integration_port>())) set<Key::integration_port>(INTEGRATION_PORT_BASE);
}

Settings& settings() {
    static Settings store(settings_path(), /*migrate=*/true, SettingsAccess::ReadOnly);
    return store;
}

}  // namespace tolv
