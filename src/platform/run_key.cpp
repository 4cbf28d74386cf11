/*
 * Reads, writes and deletes string values in the current user's Run key, and turns Windows error
 * codes into text. Callers reach it through run_key(), which hands out the installed replacement
 * if there is one and otherwise a single platform object: registry-backed on Windows, always
 * failing elsewhere. Each registry operation opens the key itself, asks only for the access it
 * needs and closes it before returning, so no handle is kept between calls.
 */
#include "platform/run_key.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tolv::platform {

namespace {

#ifdef _WIN32

// FormatMessageW allocates the text itself here, which is why buf is passed by address and
// released with LocalFree. System messages end in a line break, removed by trimmed(); a code
// without a message still shows its number.
QString win_error_text(LONG code) {
    wchar_t* buf = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    QString text = n ? QString::fromWCharArray(buf, static_cast<int>(n)).trimmed() : QStringLiteral("unknown error");
    if (buf) LocalFree(buf);
    return QStringLiteral("[WinError %1] %2").arg(code).arg(text);
}

class RegistryRunKey final : public RunKey {
  public:
    bool write(const QString& name, const QString& data, QString& error) override {
        HKEY key = nullptr;
        LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY_PATH, 0, KEY_SET_VALUE, &key);
        if (rc != ERROR_SUCCESS) {
            error = win_error_text(rc);
            return false;
        }
        const std::wstring value = data.toStdWString();
        const std::wstring value_name = name.toStdWString();
        // REG_SZ data is measured in bytes and includes the closing zero: with two-byte wchar_t, a
        // text of 3 characters is stored as (3 + 1) * 2 = 8 bytes.
        rc = RegSetValueExW(key, value_name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS) {
            error = win_error_text(rc);
            return false;
        }
        return true;
    }

    bool remove(const QString& name, QString& error) override {
        HKEY key = nullptr;
        LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY_PATH, 0, KEY_SET_VALUE, &key);
        if (rc != ERROR_SUCCESS) {
            error = win_error_text(rc);
            return false;
        }
        const std::wstring value_name = name.toStdWString();
        rc = RegDeleteValueW(key, value_name.c_str());
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
            error = win_error_text(rc);
            return false;
        }
        return true;
    }

    std::optional<QString> read(const QString& name) override {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY_PATH, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
        const std::wstring value_name = name.toStdWString();
        DWORD type = 0;
        DWORD size = 0;
        // Without a data buffer this call reports only the type and the byte count, which size the
        // buffer for the second call. Values that are not strings end up as nothing.
        LONG rc = RegQueryValueExW(key, value_name.c_str(), nullptr, &type, nullptr, &size);
        std::optional<QString> result;
        if (rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
            // One element more than the data needs, left zero, so a value stored without its
            // closing zero still ends properly: 8 bytes give 8 / 2 + 1 = 5 elements.
            std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
            rc = RegQueryValueExW(key, value_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
            if (rc == ERROR_SUCCESS) result = QString::fromWCharArray(buf.c_str());
        }
        RegCloseKey(key);
        return result;
    }
};

#else

// No registry on this system.
class MissingRunKey final : public RunKey {
  public:
    bool write(const QString&, const QString&, QString& error) override {
        error = QStringLiteral("this system has no Windows registry");
        return false;
    }
    bool remove(const QString&, QString& error) override {
        error = QStringLiteral("this system has no Windows registry");
        return false;
    }
    std::optional<QString> read(const QString&) override { return std::nullopt; }
};

#endif

// Not owned: whoever installs a replacement keeps it alive until another call takes it out.
RunKey* replacement = nullptr;

RunKey& real_key() {
#ifdef _WIN32
    static RegistryRunKey key;
#else
    static MissingRunKey key;
#endif
    return key;
}

}  // namespace

RunKey& run_key() {
    return replacement ? *replacement : real_key();
}

RunKey* replace_run_key(RunKey* key) {
    RunKey* previous = replacement;
    replacement = key;
    return previous;
}

}  // namespace tolv::platform
