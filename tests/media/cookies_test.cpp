/*
 * Checks how cookies from a structured list, a Cookie header or a user's own file become Netscape
 * cookie files, and how a browser setting becomes a yt-dlp browser spec. The table test compares
 * the generated text line by line, while two others write real files and hand them to outside
 * readers (libcurl, Python's cookie jar, yt-dlp), so the format does not rest on this program's
 * own idea of it. The remaining file tests cover failure, deletion and the sweep of old files.
 * Tests that touch files work in their own temporary folder; the browser test instead changes the
 * process's home, which must hold no browser when it starts.
 */
#include "media/cookies.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "support/qt_printers.h"

using namespace tolv;

namespace {

// An invalid QVariant leaves its key out of the map, while an empty string is stored. That lets a
// case tell an absent field from an empty one: QVariant() as the path gives no "path" key, "" as
// the domain gives a key with an empty value.
QVariantMap cookie(const QVariant& domain, const QVariant& name, const QVariant& value, const QVariant& path,
                   const QVariant& secure, const QVariant& expires) {
    QVariantMap c;
    if (domain.isValid()) c[QStringLiteral("domain")] = domain;
    if (name.isValid()) c[QStringLiteral("name")] = name;
    if (value.isValid()) c[QStringLiteral("value")] = value;
    if (path.isValid()) c[QStringLiteral("path")] = path;
    if (secure.isValid()) c[QStringLiteral("secure")] = secure;
    if (expires.isValid()) c[QStringLiteral("expires")] = expires;
    return c;
}

// The file's lines; on Windows each one ends in "\r\n", as Windows programs write text.
QStringList lines_of(const QByteArray& text) {
#ifdef _WIN32
    // Splitting on the full "\r\n" is itself a check: a line ended by a bare "\n" stays joined to
    // the next one and fails the comparison. SkipEmptyParts drops the empty piece after the last
    // line ending.
    return QString::fromUtf8(text).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
#else
    return QString::fromUtf8(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
#endif
}

// The cookies libcurl loads from a cookie file, one Netscape line each, sorted.
QStringList cookies_read_by_curl(const QString& path) {
    QStringList out;
    CURL* h = curl_easy_init();
    // The failure is returned as a list entry, so the caller's comparison fails with a readable
    // reason.
    if (!h) return {QStringLiteral("no libcurl handle")};
    // This only names the file and turns the cookie engine on. libcurl copies string options, so
    // the temporary byte array may die after the call.
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, QDir::toNativeSeparators(path).toUtf8().constData());
    // libcurl would otherwise read the file at the start of a transfer, and none is made here;
    // without RELOAD the list would come back empty.
    curl_easy_setopt(h, CURLOPT_COOKIELIST, "RELOAD");
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_COOKIELIST, &list) == CURLE_OK)
        for (const curl_slist* i = list; i; i = i->next) out << QString::fromUtf8(i->data);
    // The list from CURLINFO_COOKIELIST belongs to the caller. It is still null if the query
    // failed, which this call accepts.
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    // Sorting frees the expected values from libcurl's internal order; '.' sorts before letters,
    // so ".media.test" comes ahead of "cdn.media.test".
    out.sort();
    return out;
}

// A file that cannot be opened reads as an empty string, so compare the result only with content
// that is not empty.
QString read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace

TEST(CookieFile, LinesFollowTheNetscapeFormat) {
    struct Case {
        const char* what;
        std::optional<QVariantList> cookies;
        std::optional<QString> header;
        QStringList expected;  // lines after the first; empty: no file
    };
    const QString url = QStringLiteral("https://www.example.org/watch?v=1");
    // Columns are domain, subdomain flag, path, secure, expiry, name, value. The flag is TRUE when
    // the domain starts with a dot. Expiry 99.5 is cut to 99; 0 and the unreadable "soon" become
    // 2147483647; anything below zero becomes 0. The -0.5 case fixes the order of steps: cutting
    // the fraction first would give 0 and so the far expiry. In a header, "b=" is kept with an
    // empty value, while "c" and "=novalue" are dropped. A value holding a line break or tabs
    // drops its whole cookie, and the next one is still written.
    const std::vector<Case> cases = {
        {"structured cookie, fractional expiry, no path",
         QVariantList{cookie(".d.test", "sid", "x", QVariant(), true, 99.5)},
         std::nullopt,
         {".d.test\tTRUE\t/\tTRUE\t99\tsid\tx"}},
        {"session cookie gets the far expiry",
         QVariantList{cookie(".d.test", "sid", "x", QVariant(), true, 0)},
         std::nullopt,
         {".d.test\tTRUE\t/\tTRUE\t2147483647\tsid\tx"}},
        {"negative expiry is a session cookie: yt-dlp's 0, not the far expiry",
         QVariantList{cookie(".d.test", "a", "1", QVariant(), false, -1),
                      cookie(".d.test", "b", "2", QVariant(), false, -0.5),
                      cookie(".d.test", "c", "3", QVariant(), false, "-1700000000")},
         std::nullopt,
         {".d.test\tTRUE\t/\tFALSE\t0\ta\t1", ".d.test\tTRUE\t/\tFALSE\t0\tb\t2", ".d.test\tTRUE\t/\tFALSE\t0\tc\t3"}},
        {"host-only domain, unreadable expiry, absent value, explicit path",
         QVariantList{cookie("  host.test ", "n", QVariant(), "/p", false, "soon")},
         std::nullopt,
         {"host.test\tFALSE\t/p\tFALSE\t2147483647\tn\t"}},
        {"empty domain skipped, the header is used instead",
         QVariantList{cookie("", "sid", "x", QVariant(), true, 5), cookie(".d.test", "", "x", QVariant(), true, 5)},
         QStringLiteral("a=1; b=; c"),
         {".www.example.org\tTRUE\t/\tFALSE\t2147483647\ta\t1", ".www.example.org\tTRUE\t/\tFALSE\t2147483647\tb\t"}},
        {"structured cookies win over the header",
         QVariantList{cookie(".d.test", "k", "v", "/", false, 10)},
         QStringLiteral("a=1"),
         {".d.test\tTRUE\t/\tFALSE\t10\tk\tv"}},
        {"value keeps everything after the first =",
         std::nullopt,
         QStringLiteral(" tok=a=b==; =novalue "),
         {".www.example.org\tTRUE\t/\tFALSE\t2147483647\ttok\ta=b=="}},
        {"a cookie that would break the line format is left out",
         QVariantList{cookie(".d.test", "k", "v\n.evil.test\tTRUE\t/\tFALSE\t0\tx\ty", "/", false, 10),
                      cookie(".d.test", "ok", "1", "/", false, 10)},
         std::nullopt,
         {".d.test\tTRUE\t/\tFALSE\t10\tok\t1"}},
        {"nothing at all", std::nullopt, std::nullopt, {}},
        {"only a header without any name=value piece", std::nullopt, QStringLiteral("c; ;"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray text = cookiefile_text(c.cookies, c.header, url);
        // No usable cookie means no text at all, not even the format's first line. The continue is
        // needed because the checks below require at least one line.
        if (c.expected.isEmpty()) {
            EXPECT_TRUE(text.isEmpty());
            continue;
        }
        const QStringList lines = lines_of(text);
        // first() must not be called on an empty list, so this stops the test before that.
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.first(), QStringLiteral("# Netscape HTTP Cookie File"));
        EXPECT_EQ(lines.mid(1), c.expected);
    }
}

TEST(CookieFile, WrittenFileIsPrivateAndReadByARealCookieJar) {
    QTemporaryDir tmp;
    // Neither "data" nor "_cookies" exists yet, so the write has to create both levels.
    const QString folder = tmp.filePath(QStringLiteral("data/_cookies"));
    // 4102444800 does not fit a signed 32-bit integer, so it also shows that the expiry is not
    // narrowed on the way. Both written expiries must lie ahead of the clock, since the Python jar
    // below is not told to ignore expiry and would drop a past one.
    const QVariantList cookies{cookie(".media.test", "sid", "secret1", "/", true, 4102444800.0),
                               cookie("cdn.media.test", "tok", "abc", "/v", false, 0)};
    const auto path = write_cookiefile(cookies, std::nullopt, QStringLiteral("https://media.test/"), folder);
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^ck_[0-9a-f]{12}\\.txt$")).match(QFileInfo(*path).fileName()).hasMatch());
    EXPECT_EQ(QFileInfo(*path).absolutePath(), QDir(folder).absolutePath());
#ifndef _WIN32
    // Mode bits (on Windows the access list of the per-user data folder keeps it to its user,
    // which Qt's permission bits do not show).
    const auto owner_rw = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // Masking matters because Qt also reports bits for the current user. The owner's execute bit
    // is left out on purpose: a folder needs it to be entered.
    const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther |
                        QFileDevice::WriteOther | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    EXPECT_EQ(QFile::permissions(*path) & owner_rw, owner_rw);
    EXPECT_EQ(QFile::permissions(*path) & others, QFileDevice::Permissions());
    EXPECT_EQ(QFile::permissions(folder) & others, QFileDevice::Permissions());
#endif

    // libcurl's cookie engine, the other common reader of the format.
    EXPECT_EQ(cookies_read_by_curl(*path),
              (QStringList{QStringLiteral(".media.test\tTRUE\t/\tTRUE\t4102444800\tsid\tsecret1"),
                           QStringLiteral("cdn.media.test\tFALSE\t/v\tFALSE\t2147483647\ttok\tabc")}));

#ifndef _WIN32
    // Python's MozillaCookieJar is the reader yt-dlp builds on (a Windows program under wine has
    // no Python of its own to ask).
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral("-c"),
              QStringLiteral("import http.cookiejar,sys\n"
                             "j=http.cookiejar.MozillaCookieJar(sys.argv[1]); j.load(ignore_discard=True)\n"
                             "for c in sorted(j, key=lambda c: c.name):\n"
                             "  print(c.domain, c.name, c.value, c.path, c.secure, c.expires, c.domain_specified)\n"),
              *path});
    // This is false on a timeout and also when the interpreter cannot be started, so a missing
    // Python fails the test here.
    ASSERT_TRUE(py.waitForFinished(20000));
    ASSERT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
    const QStringList got = QString::fromUtf8(py.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The last word is the subdomain flag as Python read it: True for the dotted domain, False for
    // the host-only one.
    EXPECT_EQ(got, (QStringList{QStringLiteral(".media.test sid secret1 / True 4102444800 True"),
                                QStringLiteral("cdn.media.test tok abc /v False 2147483647 False")}));
#endif

    // Two writes never share a file.
    const auto second = write_cookiefile(cookies, std::nullopt, QStringLiteral("https://media.test/"), folder);
    ASSERT_TRUE(second.has_value());
    // The cookies, address and folder are the same as before, so the name cannot depend on them
    // alone.
    EXPECT_NE(*second, *path);
}

TEST(CookieFile, YtDlpReadsANegativeExpiryAsASessionCookieAndStillSendsIt) {
    QProcess probe;
    probe.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import yt_dlp.utils")});
    // A missing Python, a timeout and a failed import all end in a skip, because yt-dlp is
    // optional for running these tests.
    if (!probe.waitForFinished(20000) || probe.exitCode() != 0) GTEST_SKIP() << "yt-dlp is not installed";
    QTemporaryDir tmp;
    // The -1 is stored as 0, which yt-dlp turns into a cookie with discard True and no expiry. Had
    // it been given the far expiry, the script would print "session False 2147483647".
    const QVariantList cookies{cookie(".media.test", "session", "s1", "/", false, -1),
                               cookie(".media.test", "lasting", "l1", "/", false, 4102444800.0)};
    const auto path = write_cookiefile(cookies, std::nullopt, QStringLiteral("https://media.test/"), tmp.path());
    ASSERT_TRUE(path.has_value());
    // yt-dlp's own jar, loaded the way it loads a --cookies file, then asked which cookies a
    // request to the site carries.
    QProcess py;
    // An expiry of 0 counts as past, so ignore_expires keeps that entry through loading and
    // ignore_discard keeps session cookies. The request goes to a subdomain, which the dotted
    // domain covers. The header's parts are sorted because their order is not what is tested.
    py.start(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral("-c"),
              QStringLiteral("import sys, urllib.request\n"
                             "from yt_dlp.utils import YoutubeDLCookieJar\n"
                             "j=YoutubeDLCookieJar(sys.argv[1]); j.load(ignore_discard=True, ignore_expires=True)\n"
                             "for c in sorted(j, key=lambda c: c.name):\n"
                             "  print(c.name, c.discard, c.expires)\n"
                             "r=urllib.request.Request('https://www.media.test/v'); j.add_cookie_header(r)\n"
                             "print('; '.join(sorted(r.get_header('Cookie').split('; '))))\n"),
              *path});
    ASSERT_TRUE(py.waitForFinished(20000));
    ASSERT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
    const QStringList got = QString::fromUtf8(py.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_EQ(got, (QStringList{QStringLiteral("lasting False 4102444800"), QStringLiteral("session True None"),
                                QStringLiteral("lasting=l1; session=s1")}));
}

TEST(CookieFile, UnwritableFolderGivesNoFile) {
    QTemporaryDir tmp;
    // A plain file stands where a parent folder is needed. Unlike removed permission bits, this
    // stops folder creation even for a root user.
    const QString blocker = tmp.filePath(QStringLiteral("file"));
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    EXPECT_FALSE(write_cookiefile(std::nullopt, QStringLiteral("a=1"), QStringLiteral("https://h.test/"),
                                  blocker + QStringLiteral("/_cookies"))
                     .has_value());
}

TEST(CookieFile, PrivateCopyAndTemporaryFileLifetime) {
    QTemporaryDir tmp;
    const QString user = tmp.filePath(QStringLiteral("my cookies.txt"));
    const QByteArray content = "# Netscape HTTP Cookie File\n.site.test\tTRUE\t/\tFALSE\t0\tsid\tv\n";
    {
        // The inner scope closes the file, so its content is on disk before it is copied.
        QFile f(user);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    const QString folder = tmp.filePath(QStringLiteral("_cookies"));
    QString copied;
    {
        // The holder takes the optional path returned by the copy and deletes that file when it
        // goes out of scope.
        TempCookieFile copy(private_cookie_copy(user, folder));
        ASSERT_TRUE(copy.path().has_value());
        copied = *copy.path();
        // The two paths must differ, because the holder would otherwise delete the user's own
        // file.
        EXPECT_NE(QFileInfo(copied).absoluteFilePath(), QFileInfo(user).absoluteFilePath());
        EXPECT_EQ(read_all(copied).toUtf8(), content);
#ifndef _WIN32  // on Windows the copy is private through the user's own data folder
        EXPECT_EQ(QFile::permissions(copied) & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
                  QFileDevice::Permissions());
#endif
        // Moving hands over the duty to delete. The source must then hold no path, so that the
        // file has a single owner when both objects are destroyed at the end of this scope.
        TempCookieFile moved = std::move(copy);
        EXPECT_FALSE(copy.path().has_value());
        EXPECT_TRUE(QFileInfo::exists(copied));
    }
    EXPECT_FALSE(QFileInfo::exists(copied));
    EXPECT_TRUE(QFileInfo::exists(user));
    // A missing source gives no path instead of an empty copy.
    EXPECT_FALSE(private_cookie_copy(tmp.filePath(QStringLiteral("missing.txt")), folder).has_value());
}

TEST(BrowserCookies, SettingValuesGiveTheSpec) {
    // The test process has its own empty home: make Firefox the only installed browser.
    ASSERT_TRUE(installed_browsers().isEmpty());
    EXPECT_FALSE(cookies_from_browser_spec(QStringLiteral("auto")).has_value());
#ifdef _WIN32
    ASSERT_TRUE(QDir().mkpath(QDir(qEnvironmentVariable("APPDATA")).filePath(QStringLiteral("Mozilla/Firefox"))));
#else
    // The bare folder, without a profile in it, is enough for the browser to count as installed.
    ASSERT_TRUE(QDir().mkpath(QDir::home().filePath(QStringLiteral(".mozilla/firefox"))));
#endif
    EXPECT_EQ(installed_browsers(), QStringList{QStringLiteral("firefox")});

    struct Case {
        std::optional<QString> setting;
        std::optional<QString> browser;
    };
    // Case and surrounding spaces do not matter. Only "auto" depends on what is installed; a known
    // name such as "opera" is accepted as given, while "safari" gives no spec, just like the words
    // for off.
    const std::vector<Case> cases = {
        {QStringLiteral("Auto"), QStringLiteral("firefox")},
        {QStringLiteral(" opera "), QStringLiteral("opera")},  // not installed: its folder is not looked at
        {QStringLiteral("EDGE"), QStringLiteral("edge")},
        {QStringLiteral("safari"), std::nullopt},
        {QStringLiteral("off"), std::nullopt},
        {QStringLiteral("none"), std::nullopt},
        {QStringLiteral("Disabled"), std::nullopt},
        {QStringLiteral(""), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.value_or(QStringLiteral("<absent>")).toStdString());
        const auto store = cookies_from_browser_spec(c.setting);
        // Once both sides agree and the empty case is skipped, reading *store and *c.browser below
        // is valid.
        ASSERT_EQ(store.has_value(), c.browser.has_value());
        if (!store) continue;
        EXPECT_EQ(*store, (BrowserCookieSpec{*c.browser, std::nullopt, std::nullopt, std::nullopt}));
        EXPECT_EQ(store->to_arg(), *c.browser);
    }
    // The default setting is off.
    EXPECT_FALSE(cookies_from_browser_spec().has_value());
}

TEST(CookieFile, StaleTemporaryFilesAreSweptAndFreshOnesKept) {
    QTemporaryDir dir;
    // Both files come from the real writer, so their names are ones the sweep recognises and only
    // their age sets them apart.
    const auto fresh =
        write_cookiefile(std::nullopt, QStringLiteral("a=1"), QStringLiteral("https://x.test/"), dir.path());
    const auto stale =
        write_cookiefile(std::nullopt, QStringLiteral("b=2"), QStringLiteral("https://x.test/"), dir.path());
    ASSERT_TRUE(fresh && stale);
    // This file is made as old as the stale one, so its name alone must save it.
    const QString other = dir.filePath(QStringLiteral("notes.txt"));
    QFile f(other);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    const QDateTime old = QDateTime::currentDateTimeUtc().addSecs(-2 * 3600);
    for (const QString& p : {*stale, other}) {
        // A file must be open for its time to be set. ReadWrite keeps the content, where WriteOnly
        // would empty the file.
        QFile g(p);
        ASSERT_TRUE(g.open(QIODevice::ReadWrite));
        ASSERT_TRUE(g.setFileTime(old, QFileDevice::FileModificationTime));
    }
    // The result counts deleted files: of the three present, only the one that is both old and
    // named like a cookie file goes.
    EXPECT_EQ(sweep_stale_cookie_files(dir.path()), 1);
    EXPECT_FALSE(QFile::exists(*stale));
    EXPECT_TRUE(QFile::exists(*fresh));
    EXPECT_TRUE(QFile::exists(other));  // only our own temporary files are touched
    // A folder that does not exist counts as nothing to sweep.
    EXPECT_EQ(sweep_stale_cookie_files(dir.filePath(QStringLiteral("missing"))), 0);
}
