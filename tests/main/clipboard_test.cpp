// The real program on a private X server: a link copied with xclip opens the Download box with
// the name the server gives, Return starts the download, and it completes into the category's
// folder. Links the monitor must not catch open nothing.

#include <csignal>

#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include "support/test_http_server.h"

namespace {

const QString BOX = QStringLiteral("Download File Info");

bool have(const char* tool) {
    return !QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty();
}

void stop(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return;
    p.terminate();
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(2000);
    }
}

class Desktop {
  public:
    Desktop() {
        // Xvfb picks a free display itself and tells us its number.
        xvfb_.start(QStringLiteral("Xvfb"),
                    {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                     QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        QElapsedTimer t;
        t.start();
        QByteArray out;
        while (!out.contains('\n') && t.elapsed() < 15000 && xvfb_.state() != QProcess::NotRunning) {
            xvfb_.waitForReadyRead(200);
            out += xvfb_.readAllStandardOutput();
        }
        if (!out.trimmed().isEmpty()) display_ = QStringLiteral(":") + QString::fromLatin1(out.trimmed());
    }
    ~Desktop() {
        for (auto& c : clips_) stop(*c);
        stop(xvfb_);
    }
    bool ok() const { return !display_.isEmpty(); }

    QProcessEnvironment env() const {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("DISPLAY"), display_);
        e.remove(QStringLiteral("QT_QPA_PLATFORM"));
        e.remove(QStringLiteral("WAYLAND_DISPLAY"));
        return e;
    }

    // Runs a tool on this display; its standard output, trimmed ("" on failure or time-out).
    QString run(const QString& program, const QStringList& args, int ms = 10000) const {
        QProcess p;
        p.setProcessEnvironment(env());
        p.start(program, args);
        if (!p.waitForFinished(ms)) {
            stop(p);
            return {};
        }
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    // Puts `text` on the clipboard; xclip serves it until the next copy takes over.
    void copy(const QString& text) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env());
        p->start(QStringLiteral("xclip"),
                 {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
        p->waitForStarted(5000);
        p->write(text.toUtf8());
        p->waitForBytesWritten(3000);  // no event loop here to write it later
        p->closeWriteChannel();
        clips_.push_back(std::move(p));
    }

    // The visible window named exactly `title`, waited for up to `ms`; "" when none.
    QString find_window(const QString& title, int ms) const {
        QElapsedTimer t;
        t.start();
        do {
            const QString id = run(QStringLiteral("xdotool"),
                                   {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                    QStringLiteral("^") + title + QStringLiteral("$")},
                                   3000)
                                   .section(QLatin1Char('\n'), 0, 0);
            if (!id.isEmpty()) return id;
            QThread::msleep(100);
        } while (t.elapsed() < ms);
        return {};
    }

  private:
    QProcess xvfb_;
    QString display_;
    std::vector<std::unique_ptr<QProcess>> clips_;
};

bool complete(const QString& path, qint64 size) {
    const QFileInfo fi(path);
    return fi.exists() && fi.size() == size && !QFile::exists(path + QStringLiteral(".part"));
}

}  // namespace

TEST(ClipboardOnDesktop, CopiedFileLinkOpensTheBoxAndDownloads) {
    for (const char* tool : {"Xvfb", "xclip", "xdotool"})
        if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
    Desktop desk;
    ASSERT_TRUE(desk.ok()) << "Xvfb did not start";

    // The file, served by nginx with an encoded name in Content-Disposition.
    QTemporaryDir www;
    QDir(www.path()).mkpath(QStringLiteral("dl"));
    const qint64 size = 3 * 1024 * 1024 + 123;
    ASSERT_TRUE(tolv::test::write_pattern_file(www.filePath(QStringLiteral("dl/cv.pdf")), size));
    tolv::test::NginxServer nginx(www.path(), QString(),
                                  QStringLiteral("    location /dl/ { add_header Content-Disposition "
                                                 "\"attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf\"; }\n"));
    ASSERT_TRUE(nginx.ok()) << nginx.error().toStdString();

    // A private data folder for the program.
    QTemporaryDir home;
    const QString data = home.filePath(QStringLiteral("share"));
    const QString downloads = home.filePath(QStringLiteral("Downloads"));
    QDir().mkpath(data + QStringLiteral("/Tolvane"));
    QDir().mkpath(downloads);
    {
        QFile s(data + QStringLiteral("/Tolvane/settings.json"));
        ASSERT_TRUE(s.open(QIODevice::WriteOnly));
        s.write(QStringLiteral(R"({"download_dir": "%1", "categorize_into_folders": true, "_qorm_layout_migrated": true,
                "clipboard_monitor": true, "show_download_box": false, "integration_enabled": false,
                "auto_check_updates": false, "auto_update_ytdlp": false, "auto_resume_on_start": false,
                "notify_on_complete": false, "minimize_to_tray": false, "close_to_tray": false})")
                    .arg(downloads)
                    .toUtf8());
    }
    QProcess app;
    QProcessEnvironment env = desk.env();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), data);
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    app.setStandardOutputFile(QProcess::nullDevice());
    app.start(QStringLiteral(TOLV_BINARY_DIR "/tolvane"), {});
    ASSERT_TRUE(app.waitForStarted(10000));
    ASSERT_FALSE(desk.find_window(QStringLiteral("Tolvane"), 20000).isEmpty()) << "the main window did not appear";

    // A direct file link: the box opens, even with the box off for Add URL.
    const QString link = nginx.url(QStringLiteral("dl/cv.pdf"));
    desk.copy(link);
    const QString box = desk.find_window(BOX, 10000);
    ASSERT_FALSE(box.isEmpty()) << "no Download box for a copied file link";
    QThread::msleep(1000);  // the server's name and size arrive
    desk.run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), box});
    desk.run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});

    // Return is Start Download: the file arrives in the Documents folder under the server's name.
    const QString target = downloads + QStringLiteral("/Documents/r\u00e9sum\u00e9.pdf");
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 30000 && !complete(target, size)) QThread::msleep(100);
    EXPECT_TRUE(desk.find_window(BOX, 100).isEmpty()) << "the box stayed open after Return";
    EXPECT_TRUE(tolv::test::file_matches_pattern(target, size)) << "not downloaded to " << target.toStdString();

    // Nothing opens for the same link again, a page, a magnet link or text with a blank.
    for (const QString& text :
         {link, nginx.url(QStringLiteral("page.html")), QStringLiteral("magnet:?xt=urn:btih:0123456789abcdef"),
          nginx.url(QStringLiteral("dl/a b.zip")), QStringLiteral("see ") + link}) {
        desk.copy(text);
        EXPECT_TRUE(desk.find_window(BOX, 1500).isEmpty()) << "a box opened for " << text.toStdString();
    }
    // The monitor still listens: a new file link opens a box.
    desk.copy(nginx.url(QStringLiteral("dl/another.pdf")));
    EXPECT_FALSE(desk.find_window(BOX, 10000).isEmpty());

    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    if (!app.waitForFinished(15000)) {
        app.kill();
        app.waitForFinished(5000);
    }
}
