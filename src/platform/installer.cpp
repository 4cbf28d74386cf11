/*
 * Windows side of a self-update: finds where the program was installed, reads an installer's
 * version, checks its signature and launches it. The functions share no state and don't call one
 * another, apart from the registry reader behind the location list, so the caller sets the order.
 * In particular, launching elevated checks no signature; that has to be asked for separately
 * beforehand. Failures come back as empty strings, false or a result number, never as exceptions
 * thrown here.
 */
#include "platform/installer.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#ifdef _WIN32
// windows.h first: the other Windows headers use its types (its own block, so sorting keeps it so).
#include <windows.h>

#include <shellapi.h>
#include <softpub.h>
#include <wintrust.h>
#endif

namespace tolv::platform {

#ifdef _WIN32
namespace {

QString read_install_location(HKEY root, REGSAM view, const QString& key) {
    HKEY h = nullptr;
    const std::wstring path =
        (QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + key).toStdWString();
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &h) != ERROR_SUCCESS) return {};
    // Holds 8192 bytes; a longer value makes the query fail and counts as no location.
    wchar_t buf[4096];
    DWORD size = sizeof buf;
    DWORD type = 0;
    QString out;
    if (RegQueryValueExW(h, L"InstallLocation", nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size) ==
            ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        // The registry counts bytes and need not store a terminating null, so one is dropped only
        // if present: "C:\A" with its null is 10 bytes, 5 characters, and gives 4.
        const DWORD chars = size / sizeof(wchar_t);
        out = QString::fromWCharArray(buf, chars > 0 && buf[chars - 1] == 0 ? chars - 1 : chars);
    }
    RegCloseKey(h);
    return out;
}

}  // namespace
#endif

QStringList installer_locations(const QString& key) {
    QStringList out;
#ifdef _WIN32
    // In a 64-bit build the first two places are the same key, so one folder can be listed twice;
    // duplicates are kept.
    const struct {
        HKEY root;
        REGSAM view;
    } places[] = {{HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY}, {HKEY_LOCAL_MACHINE, 0}, {HKEY_CURRENT_USER, 0}};
    for (const auto& p : places) {
        const QString loc = read_install_location(p.root, p.view, key);
        if (!loc.isEmpty()) out << loc;
    }
#else
    (void)key;
#endif
    return out;
}

long long shell_run_elevated(const QString& program, const QString& args, QString* error) {
#ifdef _WIN32
    const std::wstring file = QDir::toNativeSeparators(program).toStdWString();
    const std::wstring params = args.toStdWString();
    (void)error;  // the shell reports every failure through its result
    const HINSTANCE r = ShellExecuteW(nullptr, L"runas", file.c_str(), params.c_str(), nullptr, SW_HIDE);
    // Not a real handle: the shell packs a number into it, where 32 or less is an error code, such
    // as 2 for a file not found.
    return static_cast<long long>(reinterpret_cast<INT_PTR>(r));
#else
    (void)program;
    (void)args;
    if (error) *error = QStringLiteral("there is no installer to run on this system");
    return -1;
#endif
}

bool authenticode_verified(const QString& file, QString* why) {
#ifdef _WIN32
    const std::wstring path = QDir::toNativeSeparators(file).toStdWString();
    WINTRUST_FILE_INFO fi{};
    fi.cbStruct = sizeof fi;
    fi.pcwszFilePath = path.c_str();
    WINTRUST_DATA wd{};
    wd.cbStruct = sizeof wd;
    wd.dwUIChoice = WTD_UI_NONE;
    wd.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    wd.dwUnionChoice = WTD_CHOICE_FILE;
    wd.pFile = &fi;
    wd.dwStateAction = WTD_STATEACTION_VERIFY;
    wd.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &wd);
    // The verify call leaves state allocated in `wd`, on failure too, so this second call must run
    // before any return. The verdict is already held in `status`; the result of closing is
    // ignored.
    wd.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &wd);
    if (status == ERROR_SUCCESS) return true;
    if (why) {
        *why = status == TRUST_E_NOSIGNATURE ? QStringLiteral("the installer is not signed")
                                             : QStringLiteral("its signature does not verify (0x%1)")
                                                   .arg(static_cast<unsigned long>(status), 8, 16, QLatin1Char('0'));
    }
    return false;
#else
    (void)file;
    if (why) *why = QStringLiteral("signatures can only be checked on Windows");
    return false;
#endif
}

bool same_file(const QString& a, const QString& b) {
    if (a.isEmpty() || b.isEmpty()) return false;
    // The canonical path of a missing file is empty, so even two identical strings compare as
    // different when nothing exists there.
    const QString ca = QFileInfo(a).canonicalFilePath(), cb = QFileInfo(b).canonicalFilePath();
    if (ca.isEmpty() || cb.isEmpty()) return false;
#ifdef _WIN32
    return QDir::cleanPath(ca).compare(QDir::cleanPath(cb), Qt::CaseInsensitive) == 0;
#else
    return QDir::cleanPath(ca) == QDir::cleanPath(cb);
#endif
}

QString executable_file_version(const QString& file) {
#ifdef _WIN32
    const std::wstring path = QDir::toNativeSeparators(file).toStdWString();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return {};
    // `size` is in bytes; the extra element covers an odd count: 7 bytes give 7 / 2 + 1 = 4
    // elements, 8 bytes.
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    if (!GetFileVersionInfoW(path.c_str(), 0, size, buf.data())) return {};
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(buf.data(), L"\\", reinterpret_cast<void**>(&info), &len) || !info || len < sizeof *info)
        return {};
    return QStringLiteral("%1.%2.%3.%4")
        .arg(HIWORD(info->dwFileVersionMS))
        .arg(LOWORD(info->dwFileVersionMS))
        .arg(HIWORD(info->dwFileVersionLS))
        .arg(LOWORD(info->dwFileVersionLS));
#else
    (void)file;
    return {};
#endif
}

bool start_detached(const QString& program, const QStringList& args) {
    return QProcess::startDetached(program, args);
}

}  // namespace tolv::platform
