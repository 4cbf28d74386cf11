#pragma once

#include <optional>

#include <QString>

// The current user's Run key of the Windows registry: the programs Windows starts at log-on.
// Elsewhere the key does not exist; every operation there fails (reading finds nothing).
namespace tolv::platform {

// Whether this build runs on Windows (the system whose log-on start is the Run key).
#ifdef _WIN32
inline constexpr bool IS_WINDOWS = true;
#else
inline constexpr bool IS_WINDOWS = false;
#endif

// The key under the current user's hive.
inline constexpr wchar_t RUN_KEY_PATH[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class RunKey {
  public:
    virtual ~RunKey() = default;
    // Writes the string value `name` (REG_SZ), replacing an earlier one. On failure false and
    // the reason in `error`.
    virtual bool write(const QString& name, const QString& data, QString& error) = 0;
    // Deletes the value `name`; a value that does not exist counts as success.
    virtual bool remove(const QString& name, QString& error) = 0;
    // The value `name`, or nothing when it or the key is missing or cannot be read.
    virtual std::optional<QString> read(const QString& name) = 0;
};

// The key every caller uses: the real one, or the one a test put in its place.
RunKey& run_key();

// Puts `key` in place of the real key (tests use an in-memory stand-in); nullptr restores the
// real one. Returns the previous replacement (or nullptr).
RunKey* replace_run_key(RunKey* key);

}  // namespace tolv::platform
