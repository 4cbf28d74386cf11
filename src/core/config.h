#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>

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

// The key table in its order, with defaults.
const ojson& settings_defaults();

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

    // The stored value; the table's default for a key not in the map; `fallback` for a key in neither.
    ojson get(const std::string& key, const ojson& fallback = nullptr) const;
    long long get_int(const std::string& key) const;
    bool get_bool(const std::string& key) const;
    // Convenience: the value as text ("" for null; other non-text values in their JSON form).
    QString get_str(const std::string& key) const;

    void set(const std::string& key, ojson value);
    void update(std::initializer_list<std::pair<std::string, ojson>> values);
    void update(const ojson& object);

    QString ensure_token();

    // A copy of every value, in table order.
    ojson snapshot() const;

    void run_migrations();

    // Reads the file again over the values held (a damaged or missing file changes nothing).
    void reload();

  private:
    enum class FileState { Missing, Loaded, Damaged };

    void _load_locked();
    bool _set_damaged_file_aside_locked();
    void _store_locked(const std::string& key, ojson value);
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

// Python-style truth value of a stored value.
bool json_truthy(const ojson& v);

}  // namespace tolv
