#pragma once

#include <array>
#include <concepts>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include "core/app_info.h"

// Where the program keeps its files, and the settings store.
namespace tolv {

using ojson = nlohmann::ordered_json;

// ---- paths --------------------------------------------------------------

QString user_data_dir();         // the per-user data folder (created)
QString settings_path();         // settings.json
QString db_path();               // downloads.db
QString ffmpeg_dir();            // _ffmpeg
QString logs_dir();              // logs
QString running_marker_path();   // .running
QString ytdlp_dir();             // ytdlp
QString ytdlp_staging_dir();     // ytdlp.new
QString cookies_dir();           // _cookies
QString default_download_dir();  // ~/Downloads
QString legacy_download_dir();   // ~/Downloads/Tolvane

bool is_frozen();        // a packaged build
QString app_root_dir();  // resource folder (the project root in a development run)
QString icon_path();     // assets/download_icon.ico, or "" when missing
QString bundled_extension_dir();
QString installed_extension_dir();
QString bundled_extension_version();
QString ensure_extension_extracted();

// ---- settings -----------------------------------------------------------

// A remembered folder per category key, in the order the keys were first remembered (the file
// keeps that order).
class FolderMap {
  public:
    // The folder remembered for `key`, or "".
    QString folder(const QString& key) const;
    // Remembers `folder` for `key`: a known key keeps its place, a new one goes last.
    void set(const QString& key, const QString& folder);

    const QList<std::pair<QString, QString>>& entries() const { return entries_; }
    bool operator==(const FolderMap&) const = default;

  private:
    QList<std::pair<QString, QString>> entries_;
};

// The settings table: key (also the file's member name), value type, default. The file keeps
// its members in this order. A key is named as `Key::max_concurrent`, so a misspelt key does
// not compile; `Settings::get` and `set` take the key's own type, so a wrong type does not either.
#define TOLV_SETTINGS(X)                                  \
    X(download_dir, QString, default_download_dir())      \
    X(max_concurrent, long long, 3)                       \
    X(connections, long long, 8)                          \
    X(connections_per_server, long long, 8)               \
    X(speed_limit, QString, QString())                    \
    X(cookies_file, QString, QString())                   \
    X(cookies_from_browser, QString, QString())           \
    X(clipboard_monitor, bool, true)                      \
    X(show_download_box, bool, true)                      \
    X(category_paths, FolderMap, FolderMap())             \
    X(recent_save_dirs, QStringList, QStringList())       \
    X(custom_categories, QStringList, QStringList())      \
    X(categorize_into_folders, bool, true)                \
    X(minimize_to_tray, bool, true)                       \
    X(close_to_tray, bool, true)                          \
    X(auto_start, bool, false)                            \
    X(start_minimized, bool, true)                        \
    X(notify_on_complete, bool, true)                     \
    X(auto_resume_on_start, bool, true)                   \
    X(verify_tls, bool, true)                             \
    X(use_aria2, bool, false)                             \
    X(auto_check_updates, bool, true)                     \
    X(last_update_check, QString, QString())              \
    X(auto_update_ytdlp, bool, true)                      \
    X(last_ytdlp_check, QString, QString())               \
    X(isolate_downloads, bool, true)                      \
    X(theme, QString, QStringLiteral("dark"))             \
    X(integration_enabled, bool, true)                    \
    X(integration_port, long long, INTEGRATION_PORT_BASE) \
    X(integration_token, QString, QString())              \
    X(_qorm_layout_migrated, bool, false)

enum class Key {
#define TOLV_SETTING_ENUM(name, type, fallback) name,
    TOLV_SETTINGS(TOLV_SETTING_ENUM)
#undef TOLV_SETTING_ENUM
};

inline constexpr std::array KEY_NAMES = {
#define TOLV_SETTING_NAME(name, type, fallback) std::string_view(#name),
    TOLV_SETTINGS(TOLV_SETTING_NAME)
#undef TOLV_SETTING_NAME
};
inline constexpr size_t KEY_COUNT = KEY_NAMES.size();

// The key's name in the file.
constexpr std::string_view key_name(Key k) {
    return KEY_NAMES[static_cast<size_t>(k)];
}

// What the table says of one key: its value type and its default.
template <Key K>
struct KeyInfo;
#define TOLV_SETTING_INFO(name, type_, fallback)         \
    template <>                                          \
    struct KeyInfo<Key::name> {                          \
        using type = type_;                              \
        static type default_value() { return fallback; } \
    };
TOLV_SETTINGS(TOLV_SETTING_INFO)
#undef TOLV_SETTING_INFO

template <Key K>
using setting_t = typename KeyInfo<K>::type;

// Which values a setting of type T takes: a truth value only as bool, a number only as a whole
// number (no bool, no text), anything else only as what turns into a T by itself (so no count
// of empty entries makes a list).
template <class V, class T>
concept setting_value_for = (std::same_as<T, bool> ? std::same_as<std::remove_cvref_t<V>, bool>
                             : std::same_as<T, long long>
                                 ? std::integral<std::remove_cvref_t<V>> && !std::same_as<std::remove_cvref_t<V>, bool>
                                 : std::convertible_to<V, T>);

// How a stored value reads as the key's type. The file is taken over as it is (a hand-edited
// file may hold any JSON kind under any key), so every reading accepts every kind:
namespace stored {
// a whole number as Python's int() makes one (a fraction cut toward zero, text holding a whole
// number converted); none for anything else
std::optional<long long> to_integer(const ojson& v);
// Python's truth value
bool to_bool(const ojson& v);
// text as it is, "" for null, any other kind in its JSON form
QString to_text(const ojson& v);
// the texts of a list (other entries and other kinds give nothing)
QStringList to_text_list(const ojson& v);
// the members of an object whose values are texts
FolderMap to_folder_map(const ojson& v);

ojson from(const QString& v);
ojson from(long long v);
ojson from(bool v);
ojson from(const QStringList& v);
ojson from(const FolderMap& v);
}  // namespace stored

// The key table in its order, with defaults, as the file holds them.
const ojson& settings_defaults();

// Several values to store with one save, built as
// `SettingsChanges().set<Key::a>(x).set<Key::b>(y)`.
class SettingsChanges {
  public:
    template <Key K, class V>
    requires setting_value_for<V, setting_t<K>> SettingsChanges& set(V&& value) {
        values_.emplace_back(K, stored::from(setting_t<K>(std::forward<V>(value))));
        return *this;
    }

  private:
    friend class Settings;
    std::vector<std::pair<Key, ojson>> values_;
};

// Whether a store saves its file. Only the GUI process writes the settings file; the child
// processes read it once and keep any change in memory.
enum class SettingsAccess { ReadWrite, ReadOnly };

class Settings {
  public:
    // Loads `path` (or the defaults). With `migrate`, the one-time migrations run at once (a
    // read-only store runs them in memory). A writable store that finds the file damaged (not
    // JSON, nested too deep, no object, unreadable) first moves it aside as
    // "<file>.damaged-<UTC time>" with a WARNING, so the defaults written next replace nothing.
    explicit Settings(QString path, bool migrate = true, SettingsAccess access = SettingsAccess::ReadWrite);

    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    const QString& path() const { return path_; }
    bool writable() const;

    // Makes a read-only store the writer of its file, for the process that owns the data
    // folder: reads the file again (another process may have saved it since), deals with a
    // damaged file as a writable store does, removes temporary files earlier saves left behind,
    // keeps the values set in memory meanwhile and saves. Returns whether the store now saves;
    // a damaged file that cannot be moved aside keeps it read-only, so nothing overwrites it.
    bool become_writer();

    // Where a damaged settings file was moved ("" when none was).
    QString damaged_copy() const;

    // The value of `K` as its type (see `stored` for how each kind reads). A whole number that
    // the stored value does not give reads as the table's default.
    template <Key K>
    setting_t<K> get() const {
        using T = setting_t<K>;
        const ojson v = stored_value(K);
        if constexpr (std::same_as<T, long long>) {
            if (auto n = stored::to_integer(v)) return *n;
            return KeyInfo<K>::default_value();
        } else if constexpr (std::same_as<T, bool>) {
            return stored::to_bool(v);
        } else if constexpr (std::same_as<T, QString>) {
            return stored::to_text(v);
        } else if constexpr (std::same_as<T, QStringList>) {
            return stored::to_text_list(v);
        } else {
            static_assert(std::same_as<T, FolderMap>);
            return stored::to_folder_map(v);
        }
    }

    // Stores one value and saves the file.
    template <Key K, class V>
    requires setting_value_for<V, setting_t<K>>
    void set(V&& value) { _set(K, stored::from(setting_t<K>(std::forward<V>(value)))); }

    // Stores several values and saves the file once.
    void update(const SettingsChanges& changes);

    // The value as the file holds it, of whatever JSON kind.
    ojson stored_value(Key k) const;

    QString ensure_token();

    // A copy of every value, in table order.
    ojson snapshot() const;

    void run_migrations();

    // Reads the file again over the values held (a damaged or missing file changes nothing).
    void reload();

  private:
    enum class FileState { Missing, Loaded, Damaged };

    void _set(Key k, ojson value);
    void _load_locked();
    bool _set_damaged_file_aside_locked();
    void _store_locked(Key k, ojson value);
    void save_locked();

    QString path_;
    bool migrate_;
    SettingsAccess access_;
    mutable std::mutex lock_;
    ojson values_;
    FileState file_state_ = FileState::Missing;
    QString damage_;  // why the file was taken as damaged
    QString damaged_copy_;
    ojson unsaved_ = ojson::object();  // values set while the store did not save
    // The file's bytes as last parsed and the values they gave (null before any parse).
    QByteArray parsed_text_;
    ojson parsed_values_;
};

// The process-wide store on settings_path(), created on first use (migrations run then). It
// starts read-only in every process; the GUI process makes it the writer (`become_writer`)
// once it knows it is the only instance on the data folder.
Settings& settings();

// Python-style truth value of a JSON value.
bool json_truthy(const ojson& v);

}  // namespace tolv
