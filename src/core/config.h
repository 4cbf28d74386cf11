#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>

#include <QString>
#include <nlohmann/json.hpp>

// Where the program keeps its files, and the settings store.
namespace tolv {

using ojson = nlohmann::ordered_json;

// ---- paths --------------------------------------------------------------

QString user_data_dir();          // the per-user data folder (created)
QString settings_path();          // settings.json
QString db_path();                // downloads.db
QString ffmpeg_dir();             // _ffmpeg
QString logs_dir();               // logs
QString running_marker_path();    // .running
QString ytdlp_dir();              // ytdlp
QString ytdlp_staging_dir();      // ytdlp.new
QString cookies_dir();            // _cookies
QString default_download_dir();   // ~/Downloads
QString legacy_download_dir();    // ~/Downloads/Tolvane

bool is_frozen();                 // a packaged build
QString app_root_dir();           // resource folder (the project root in a development run)
QString icon_path();              // assets/download_icon.ico, or "" when missing
QString bundled_extension_dir();
QString installed_extension_dir();
QString bundled_extension_version();
QString ensure_extension_extracted();

// ---- settings -----------------------------------------------------------

// The key table in its order, with defaults.
const ojson& settings_defaults();

class Settings {
public:
    // Loads `path` (or the defaults). With `migrate`, the one-time migrations run at once.
    explicit Settings(QString path, bool migrate = true);

    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    const QString& path() const { return path_; }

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

private:
    void load();
    void save_locked();

    QString path_;
    mutable std::mutex lock_;
    ojson values_;
};

// The process-wide store on settings_path(), created on first use (migrations run then).
Settings& settings();

// Python-style truth value of a stored value.
bool json_truthy(const ojson& v);

}  // namespace tolv
