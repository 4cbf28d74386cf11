// The Download box on the offscreen platform: its layout and texts, file mode with the remote
// probe against a local server, video mode with a real probe child, the path rule, stale and
// late probe results, and what finishing and cancelling store.

#include <csignal>

#include <chrono>
#include <thread>

#include <httplib.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "core/categories.h"
#include "core/config.h"
#include "core/helpers.h"
#include "core/save_planner.h"
#include "engines/isolation/children.h"
#include "support/test_http_server.h"
#include "support/test_media.h"
#include "support/stand_in.h"
#include "support/test_process.h"
#include "ui/checksum_field.h"
#include "ui/download_box.h"
#include "ui_test_main.h"

using namespace tolv;

namespace {

// The box's answer by name, as the checks below read it.
QVariantMap as_map(const AddRequest& r) {
    // A request without a type reads as "auto" here, and a missing out_dir or category reads as an
    // empty string, so a check through this map cannot tell missing from empty for those two.
    QVariantMap m{{"action", r.autostart ? "start" : "later"},
                  {"url", r.url},
                  {"jtype", r.type ? to_text(*r.type) : QStringLiteral("auto")},
                  {"out_dir", r.out_dir.value_or(QString())},
                  {"category", r.category.value_or(QString())},
                  {"options", json_to_variant(r.options.to_json())}};
    // The key stays out when the request has no name, so the tests can ask contains("filename") to
    // see that the naming was left to the engine.
    if (r.filename) m.insert("filename", *r.filename);
    return m;
}

// %1 takes the badge colour. The style sheets are compared as whole strings, so the spacing here
// must match what the box sets, character for character.
const QString BADGE_STYLE =
    QStringLiteral("background:%1; color:white; border-radius:14px;font-weight:800; font-size:18px;");

// Gives a test its own settings file and download folder under one temporary directory. `dir` is
// declared before `settings`, so the settings object is destroyed first, while its directory still
// exists. The "dl" folder is only named here, not created.
struct BoxFixture {
    QTemporaryDir dir;
    std::unique_ptr<Settings> settings;
    // With sorting on, a planned path goes into a folder for its category, such as
    // dl/Programs/setup.exe; with it off, the file is planned straight into dl.
    BoxFixture(bool sort_into_folders = true) {
        settings = std::make_unique<Settings>(dir.filePath(QStringLiteral("settings.json")));
        settings->update(SettingsChanges()
                             .set<Key::download_dir>(dir.filePath(QStringLiteral("dl")))
                             .set<Key::categorize_into_folders>(sort_into_folders));
    }
    // Without `sub` the path keeps the forward slashes Qt gives it, so a check against the box's
    // out_dir has to pass it through QDir::toNativeSeparators. With `sub` it goes through
    // join_path, as the expected file paths do.
    QString dl(const QString& sub = QString()) const {
        return sub.isEmpty() ? dir.filePath(QStringLiteral("dl")) : join_path(dir.filePath(QStringLiteral("dl")), sub);
    }
};

QString sep() {
    return QString(QDir::separator());
}

// A server whose answers the test writes; /slow/... answers after `delay_ms`.
class NamedServer {
  public:
    // The routes are set up first, then the port is bound, then the blocking accept loop gets its
    // own thread. The delay is captured by value because the handler runs long after the
    // constructor has returned.
    explicit NamedServer(int delay_ms = 0) {
        server_.Get(".*", [delay_ms](const httplib::Request& req, httplib::Response& res) {
            // rfind with start position 0 is a plain "starts with" test. The sleep holds up just
            // the thread serving this request, so a /fast/ link asked for later can still be
            // answered earlier.
            if (req.path.rfind("/slow/", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            // "?name=" picks the whole answered name; otherwise it is the link's last part, marked.
            const std::string last = req.has_param("name") ? req.get_param_value("name")
                                                           : "real-" + req.path.substr(req.path.rfind('/') + 1);
            // Examples: /fast/second.pdf is answered as real-second.pdf, and
            // /episode.zip?name=episode-12.exe as episode-12.exe. The "real-" mark lets a test
            // tell the server's answer from the name the box guessed from the link by itself.
            res.set_header("Content-Disposition", "attachment; filename=\"" + last + "\"");
            // The size follows from the length of the path, without the query: /x has two
            // characters and gives 2000 bytes.
            res.set_content(std::string(req.path.size() * 1000, 'x'), "application/octet-stream");
        });
        // Binding happens before the thread starts, so port_ is already known when the constructor
        // returns and url() can be used at once.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits at most 200 times 5 ms, one second, for the accept loop to run, so that a short
        // test does not reach stop() before there is a loop to end.
        for (int i = 0; i < 200 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~NamedServer() {
        // stop() has to come before join(): listen_after_bind returns only once the server is
        // stopped, and destroying a std::thread that was not joined ends the program.
        server_.stop();
        thread_.join();
    }
    // The path is filled in last, so a percent sequence inside it is not taken for a place marker.
    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path); }

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace

// Qt Test runs the private slots one after another as separate tests. Those that open a box build
// their own settings, so folders, categories and recent paths stored by one are not seen by the
// next. What they do share is the worker executable used for the video probe; a test sets it
// before building its box, because the constructor may start a probe at once, and cleanup() resets
// it.
class DownloadBoxTest : public QObject {
    Q_OBJECT
  private slots:
    void cleanup() { set_worker_executable_for_tests(QString()); }

    void pure_rules() {
        // One row of the badge table: the file name, whether the box is in video mode, and the
        // text expected on the badge.
        struct B {
            const char* name;
            bool video;
            const char* text;
        };
        // The badge takes the last suffix, in capitals and cut to four letters: "backup" becomes
        // BACK and "tar.gz" becomes GZ. A dot at the very start or end makes no suffix, so .bashrc
        // and "trailing." count as FILE like README. In video mode a name without a suffix shows
        // MP4.
        for (const B& b : std::vector<B>{{"setup.exe", false, "EXE"},
                                         {"archive.tar.gz", false, "GZ"},
                                         {"data.backup", false, "BACK"},
                                         {"README", false, "FILE"},
                                         {"watch", true, "MP4"},
                                         {".bashrc", false, "FILE"},
                                         {"trailing.", false, "FILE"}})
            QCOMPARE(badge_text(QString::fromLatin1(b.name), b.video), QString::fromLatin1(b.text));
        // The category comes from the full suffix, not from the shortened badge text: "gz" is
        // known as compressed, while "backup" is unknown and lands in OTHER.
        QCOMPARE(categorize(QStringLiteral("archive.tar.gz")), Category::COMPRESSED);
        QCOMPARE(categorize(QStringLiteral("data.backup")), Category::OTHER);
        QCOMPARE(badge_color(QStringLiteral("audio")), QStringLiteral("#9b6dff"));
        QCOMPARE(badge_color(QStringLiteral("documents")), QStringLiteral("#ff9f43"));
        QCOMPARE(badge_color(QStringLiteral("compressed")), QStringLiteral("#e056fd"));
        // A category outside the built-in ones gets the grey fallback colour; add_category() below
        // meets the same grey for a new category.
        QCOMPARE(badge_color(QStringLiteral("my_stuff")), QStringLiteral("#7a8699"));

        struct R {
            const char* path;
            bool video, renamed;
            const char* dir;
            const char* file;  // nullptr: absent
        };
        // The split is at the last slash or backslash, whichever comes later, on every platform:
        // "E:\\Films/mixed\\x.bin" gives "E:\\Films/mixed" and "x.bin", with the separators inside
        // the folder left alone. A trailing slash means a folder without a name. In video mode the
        // name is held back unless the user renamed it, as the last two rows show.
        for (const R& r : std::vector<R>{{"/home/u/dl/a.zip", false, false, "/home/u/dl", "a.zip"},
                                         {"E:\\Films\\clip.mp4", false, false, "E:\\Films", "clip.mp4"},
                                         {"E:\\Films/mixed\\x.bin", false, false, "E:\\Films/mixed", "x.bin"},
                                         {"/home/u/dl/", false, false, "/home/u/dl", nullptr},
                                         {"bare.txt", false, false, "", "bare.txt"},
                                         {"", false, false, "", nullptr},
                                         {"/v/watch", true, false, "/v", nullptr},
                                         {"/v/My Clip.mp4", true, true, "/v", "My Clip.mp4"}}) {
            const auto [d, f] = resolve_output(QString::fromUtf8(r.path), r.video, r.renamed);
            QCOMPARE(d, QString::fromUtf8(r.dir));
            // Presence is compared before the value is read. A failing QCOMPARE leaves the
            // function, so the dereference below is reached only when an expected name is there.
            QCOMPARE(f.has_value(), r.file != nullptr);
            if (r.file) QCOMPARE(*f, QString::fromUtf8(r.file));
        }
    }

    void file_mode_layout_probe_and_start() {
        BoxFixture fx;
        tolv::test::TestHttpServer srv(1048576);
        // The header is set before the box exists because the constructor already starts the
        // probe. The link itself ends in "get", so the name setup.exe can come only from this
        // header.
        srv.set_content_disposition("attachment; filename=\"setup.exe\"");
        DownloadBoxArgs args;
        // The 300-character token makes the link far wider than the field; the cursor check below
        // then shows that the field displays the start of the link and not its end.
        args.url = srv.url(QStringLiteral("/get?id=3&token=") + QString(300, QLatin1Char('t')));
        DownloadInfoDialog box(*fx.settings, args);

        QCOMPARE(box.windowTitle(), QStringLiteral("Download File Info"));
        QCOMPARE(box.minimumWidth(), 470);
        QVERIFY(box.url_edit()->isReadOnly());
        QCOMPARE(box.url_edit()->cursorPosition(), 0);
        // The item data holds the category keys, so this compares keys and their order,
        // independent of the labels the user sees.
        QStringList keys;
        for (int i = 0; i < box.category_combo()->count(); ++i) keys << box.category_combo()->itemData(i).toString();
        QCOMPARE(keys, selectable_categories(*fx.settings));
        QCOMPARE(box.add_category_button()->text(), QStringLiteral("+"));
        QCOMPARE(box.add_category_button()->width(), 32);
        QCOMPARE(box.add_category_button()->toolTip(), QStringLiteral("Add a new category"));
        QCOMPARE(box.browse_button()->text(), QStringLiteral("\u2026"));
        QCOMPARE(box.browse_button()->width(), 32);
        QVERIFY(box.save_as_combo()->isEditable());
        QVERIFY(!box.remember_check()->isChecked());
        QVERIFY(!box.folder_edit()->isEnabled() && box.folder_edit()->isReadOnly());
        QCOMPARE(box.description_edit()->placeholderText(), QStringLiteral("Optional description"));
        QCOMPARE(box.badge()->size(), QSize(60, 60));
        // The dash stands for a size not yet known. The test has not yet waited in the event loop,
        // so the box is still in its state from before the answer.
        QCOMPARE(box.size_label()->text(), QStringLiteral("\u2014"));
        QCOMPARE(box.size_label()->styleSheet(), QStringLiteral("color:#cdd3dd; font-weight:600;"));
        QCOMPARE(box.start_button()->objectName(), QStringLiteral("Primary"));
        QVERIFY(box.start_button()->isDefault());
        QCOMPARE(box.later_button()->text(), QStringLiteral("Download Later"));
        QCOMPARE(box.cancel_button()->text(), QStringLiteral("Cancel"));
        // Building the box with a link starts exactly one probe, even before the box is shown.
        QCOMPARE(box.probes_started(), 1);
        box.show();
        // A child widget counts as visible only once its window is shown. Without the show()
        // above, this check would hold for a Quality row too.
        QVERIFY(!box.quality_combo()->isVisible());  // file mode: no Quality row

        // The probe's answer: the server's name and size.
        QTRY_COMPARE(box.working_name(), QStringLiteral("setup.exe"));
        // Name and size arrive together in one info_ready signal, so once the name is there the
        // rest can be compared without waiting again.
        QCOMPARE(box.size_label()->text(), human_size(1048576));
        QCOMPARE(box.current_category(), Category::PROGRAMS);
        QCOMPARE(box.badge()->text(), QStringLiteral("EXE"));
        QCOMPARE(box.badge()->styleSheet(), BADGE_STYLE.arg(QStringLiteral("#2ecc71")));
        // The path was untouched, so the box planned it anew for the server's name: setup.exe is a
        // program, which moves it into the Programs folder.
        QCOMPARE(box.save_as_combo()->currentText(),
                 join_path(fx.dl(QStringLiteral("Programs")), QStringLiteral("setup.exe")));
        QCOMPARE(box.remember_check()->text(), QStringLiteral("Remember this path for \"Programs\" category"));
        // Shown with the system's own separators only (Qt's folders come with forward slashes).
        QCOMPARE(box.folder_edit()->text(), QDir::toNativeSeparators(fx.dl(QStringLiteral("Programs"))) + sep());
        QCOMPARE(box.save_as_combo()->currentText(), QDir::toNativeSeparators(box.save_as_combo()->currentText()));
        // Filling in the planned path by itself must not count as an edit, or the next probe
        // result could no longer rename the file.
        QVERIFY(!box.path_edited());

        // The surrounding spaces are there to be trimmed; the options below hold just "for the
        // lab".
        box.description_edit()->setText(QStringLiteral("  for the lab  "));
        // The key goes to the dialog itself, so it reaches Start through the default button that
        // was checked above.
        QTest::keyClick(&box, Qt::Key_Return);  // Enter is Start Download
        QCOMPARE(box.result(), int(QDialog::Accepted));
        const QVariantMap r = as_map(*box.result_values());
        QCOMPARE(r.value("action").toString(), QStringLiteral("start"));
        QCOMPARE(r.value("url").toString(), args.url);
        // The box leaves the job type open in file mode; as_map turns the missing type into
        // "auto".
        QCOMPARE(r.value("jtype").toString(), QStringLiteral("auto"));
        QCOMPARE(r.value("out_dir").toString(), fx.dl(QStringLiteral("Programs")));
        QCOMPARE(r.value("filename").toString(), QStringLiteral("setup.exe"));
        QCOMPARE(r.value("category").toString(), Category::PROGRAMS);
        const QVariantMap opts = r.value("options").toMap();
        // The quality option is filled in with "best" although file mode shows no Quality row.
        QCOMPARE(opts.value("quality").toString(), QStringLiteral("best"));
        QCOMPARE(opts.value("description").toString(), QStringLiteral("for the lab"));
        // Starting puts the folder on the recent list in any case, while the folder remembered for
        // the category needs the tick, which was left off here.
        QCOMPARE(recent_dirs(*fx.settings), QStringList{fx.dl(QStringLiteral("Programs"))});
        QCOMPARE(remembered_dir(*fx.settings, Category::PROGRAMS), QString());
    }

    // The title probe through a real probe child (our executable) running yt-dlp on local media.
    void video_mode_with_the_real_probe() {
        const auto& media = tolv::test::test_media();
        // The test is skipped, not failed, when the sample media could not be provided, and the
        // reason is printed.
        if (!media.ok()) QSKIP(qPrintable(media.error));
        tolv::test::MediaServer srv(media.root);
        set_worker_executable_for_tests(QStringLiteral(TOLV_BINARY_DIR "/tolvane"));
        BoxFixture fx;
        DownloadBoxArgs args;
        args.url = srv.url(QStringLiteral("direct.mp4"));
        // A name without a suffix, and different from the title, so the wait below can tell when
        // the probe has replaced it.
        args.filename = QStringLiteral("from the browser");
        args.show_quality = true;
        args.quality = QStringLiteral("720p");
        DownloadInfoDialog box(*fx.settings, args);
        box.show();
        QVERIFY(box.quality_combo()->isVisible());
        QCOMPARE(box.quality_combo()->currentText(), QStringLiteral("720p"));
        // The category is Video although the given name has no suffix to detect it from; video
        // mode decides it.
        QCOMPARE(box.current_category(), Category::VIDEO);
        QCOMPARE(box.badge()->styleSheet(), BADGE_STYLE.arg(QStringLiteral("#3d8bff")));
        // A real child process has to start and run yt-dlp, which can take longer than the five
        // seconds QTRY_VERIFY waits by default.
        QTRY_VERIFY_WITH_TIMEOUT(box.working_name() != QStringLiteral("from the browser"), 30000);
        QCOMPARE(box.working_name(), QStringLiteral("direct.mp4"));  // yt-dlp's title for a bare file: its stem
        QCOMPARE(box.save_as_combo()->currentText(), join_path(fx.dl(QStringLiteral("Video")), box.working_name()));
        box.start_button()->click();
        // The click finishes the box within the call, so the result can be read right after it.
        const QVariantMap r = as_map(*box.result_values());
        QVERIFY(!r.contains("filename"));  // the video engine names the file after the title
        QCOMPARE(r.value("out_dir").toString(), fx.dl(QStringLiteral("Video")));
        QCOMPARE(r.value("options").toMap().value("quality").toString(), QStringLiteral("720p"));
    }

    void video_mode_path_rule() {
        BoxFixture fx;
        QTemporaryDir tools;
        // The probe child: a stand-in that answers after a moment (support/stand_in.h).
        const test::StandIn probe(tools.path(),
                                  "drain\nsleep 300\nout >>>TOLV_JSON>>>{\"ok\":true,\"title\":\"My: "
                                  "Clip\",\"page_url\":\"u\","
                                  "\"formats\":[{\"id\":\"best\",\"label\":\"Best\",\"height\":720,\"ext\":\"mp4\","
                                  "\"filesize\":5242880,\"kind\":\"video\"}]}\n");
        set_worker_executable_for_tests(test::StandIn::program());
        const QString recent = fx.dir.filePath(QStringLiteral("recent"));
        // Added before the boxes are built, so the folder is already on the list when their Save
        // As choices are looked at.
        add_recent_dir(*fx.settings, recent);

        // Untouched path: the title arrives and names the file, Start leaves the name to the engine.
        {
            DownloadBoxArgs args;
            args.url = QStringLiteral("https://www.youtube.com/watch?v=abc");
            args.show_quality = true;
            args.quality = QStringLiteral("audio");
            DownloadInfoDialog box(*fx.settings, args);
            QCOMPARE(box.badge()->text(), QStringLiteral("MP4"));
            // Until the title arrives the file is named after the last part of the link's path,
            // with the query left off: "watch".
            QCOMPARE(box.save_as_combo()->currentText(),
                     join_path(fx.dl(QStringLiteral("Video")), QStringLiteral("watch")));
            // The list shows "audio (mp3)", but the stored option must stay the plain key "audio",
            // which is checked after Start.
            QCOMPARE(box.quality_combo()->currentText(), QStringLiteral("audio (mp3)"));
            QTRY_COMPARE(box.size_label()->text(), human_size(5242880));
            QCOMPARE(box.working_name(), sanitize_filename(QStringLiteral("My: Clip")) + QStringLiteral(".mp4"));
            QCOMPARE(box.save_as_combo()->currentText(), join_path(fx.dl(QStringLiteral("Video")), box.working_name()));
            box.start_button()->click();
            QVERIFY(!as_map(*box.result_values()).contains("filename"));
            QCOMPARE(as_map(*box.result_values()).value("options").toMap().value("quality").toString(),
                     QStringLiteral("audio"));
        }
        // A recent folder picked before the title arrives: the path is the user's now.
        {
            DownloadBoxArgs args;
            args.url = QStringLiteral("https://www.youtube.com/watch?v=abc");
            args.show_quality = true;
            args.quality = QStringLiteral("4k");
            DownloadInfoDialog box(*fx.settings, args);
            // "4k" is not in the list and is not a height written like 720p, so the box falls back
            // to "best".
            QCOMPARE(box.quality_combo()->currentText(), QStringLiteral("best"));
            // The list holds the planned path and the recent folder. The first block has just
            // started a download into the Video folder, which is the planned one here and so adds
            // no third entry.
            QCOMPARE(box.save_as_combo()->count(), 2);
            // Picking an entry joins that folder with the current name and marks the path as
            // edited, just as typing would.
            box.save_as_combo()->setCurrentIndex(1);
            QVERIFY(box.path_edited());
            const QString picked = join_path(recent, QStringLiteral("watch"));
            QCOMPARE(box.save_as_combo()->currentText(), picked);
            // Waiting for the size proves that the title has arrived too; only then does the
            // unchanged path below mean that the box kept the user's choice.
            QTRY_COMPARE(box.size_label()->text(), human_size(5242880));
            QCOMPARE(box.save_as_combo()->currentText(), picked);
            box.start_button()->click();
            // An edited path passes its name on even in video mode, in contrast to the first
            // block, where the name was left to the engine.
            QCOMPARE(as_map(*box.result_values()).value("filename").toString(), QStringLiteral("watch"));
            QCOMPARE(as_map(*box.result_values()).value("out_dir").toString(), QDir::toNativeSeparators(recent));
        }
    }

    // The Checksum field under Description: the forms it takes and how it stores them, the
    // message beside it and no finishing while its text is none, a hand-over's value shown, and
    // no such field for a media page.
    void checksum_field() {
        BoxFixture fx;  // no link in the box: no probe
        const QString sha1 = QString(40, u'A');
        // One typed text and what should be stored. A missing `stored` covers two outcomes,
        // refused text and an empty field, which the loop tells apart by looking at `typed`.
        struct C {
            QString typed;
            std::optional<QString> stored;  // none: refused
        };
        // Without a prefix the number of hex digits decides: 64 is sha256, 40 is sha1, and the
        // prefixed md5 has 32. Spaces around it are dropped and letters become small. Refused are
        // 63 digits (no such length), a sha256 prefix with 32 digits, the unknown crc32 prefix,
        // and 64 times "g", which is no hex digit.
        const C cases[] = {
            {QStringLiteral("  ") + QString(64, u'F') + QStringLiteral(" "), QStringLiteral("sha256:") + QString(64, u'f')},
            {sha1, QStringLiteral("sha1:") + sha1.toLower()},
            {QStringLiteral("MD5:") + QString(32, u'0'), QStringLiteral("md5:") + QString(32, u'0')},
            {QString(), std::nullopt},  // empty: no checksum, nothing refused
            {QString(63, u'a'), std::nullopt},
            {QStringLiteral("sha256:") + QString(32, u'a'), std::nullopt},
            {QStringLiteral("crc32:deadbeef"), std::nullopt},
            {QString(64, u'g'), std::nullopt},
        };
        for (const C& c : cases) {
            const bool refused = !c.stored && !c.typed.isEmpty();
            DownloadBoxArgs args;
            args.url = QStringLiteral("https://files.example.com/a.iso");
            // Starting from a valid value also gives the empty row a meaning: clearing the field
            // must drop the handed-over checksum, not bring it back.
            args.options.checksum = QStringLiteral("md5:") + QString(32, u'1');  // a hand-over's, replaced below
            DownloadInfoDialog box(*fx.settings, args);
            box.show();
            QCOMPARE(box.checksum_field()->edit()->text(), *args.options.checksum);
            QVERIFY(box.checksum_field()->isVisible());
            QVERIFY(!box.checksum_field()->error_label()->isVisible());
            // Both positions are mapped into the dialog, since widgets in different parents have
            // coordinates that cannot be compared directly.
            QVERIFY(box.checksum_field()->mapTo(&box, QPoint(0, 0)).y() >
                    box.description_edit()->mapTo(&box, QPoint(0, 0)).y());
            box.checksum_field()->edit()->setText(c.typed);
            // The message and the buttons react to the change of text itself, before the user
            // tries to finish.
            QCOMPARE(box.checksum_field()->error_label()->isVisible(), refused);
            QCOMPARE(box.start_button()->isEnabled(), !refused);
            QCOMPARE(box.later_button()->isEnabled(), !refused);
            // Enter is pressed inside the field, where it would press the default button. For
            // refused text Start is disabled, so the box must stay without a result.
            QTest::keyClick(box.checksum_field()->edit(), Qt::Key_Return);
            QCOMPARE(box.result_values().has_value(), !refused);
            if (!refused) QCOMPARE(box.result_values()->options.checksum, c.stored);
        }
        // A handed-over value that is no checksum is refused on opening.
        DownloadBoxArgs handed;
        handed.url = QStringLiteral("https://files.example.com/a.iso");
        // The prefix is known but "xyz" is not hex. Nobody types in this box, so the check has to
        // run on the starting value as well.
        handed.options.checksum = QStringLiteral("sha256:xyz");
        DownloadInfoDialog refused(*fx.settings, handed);
        refused.show();
        QVERIFY(refused.checksum_field()->error_label()->isVisible());
        QVERIFY(!refused.start_button()->isEnabled());
        // Video mode: the merged file has no checksum known ahead, and none is passed on.
        handed.show_quality = true;
        // This value is valid, so its absence from the result comes from video mode and not from a
        // refusal.
        handed.options.checksum = QStringLiteral("md5:") + QString(32, u'1');
        DownloadInfoDialog video(*fx.settings, handed);
        video.show();
        QVERIFY(!video.checksum_field()->isVisible());
        video.start_button()->click();
        QVERIFY(video.result_values());
        QVERIFY(!video.result_values()->options.checksum);
    }

    // The quality the browser's chooser picked stays picked, also a height the list lacks.
    void quality_from_the_browser_is_kept() {
        BoxFixture fx;  // no link in the box: no probe
        const QStringList usual = QUALITIES();
        // A height the list lacks is inserted by size, not appended: 1440p goes to index 1 and
        // 240p to index 5. 720p is already listed and must not appear twice. "4k" and "0p" are not
        // accepted as heights, so the list stays as it was and "best" is shown.
        const struct {
            const char* given;
            const char* shown;
            int extra_at;  // where a height joins the list; -1: the list stays as it is
        } cases[] = {
            {"720p", "720p", -1},         {"1440p", "1440p", 1}, {"240p", "240p", 5},
            {"audio", "audio (mp3)", -1}, {"4k", "best", -1},    {"0p", "best", -1},
        };
        for (const auto& c : cases) {
            DownloadBoxArgs args;
            args.show_quality = true;
            args.quality = QString::fromLatin1(c.given);
            DownloadInfoDialog box(*fx.settings, args);
            QStringList listed;
            for (int i = 0; i < box.quality_combo()->count(); ++i) listed << box.quality_combo()->itemText(i);
            // The expected list is the usual one plus at most one insertion. Comparing whole lists
            // also catches a duplicate or a changed order.
            QStringList expected = usual;
            if (c.extra_at >= 0) expected.insert(c.extra_at, QString::fromLatin1(c.given));
            QCOMPARE(listed, expected);
            QCOMPARE(box.quality_combo()->currentText(), QString::fromLatin1(c.shown));
            box.cancel_button()->click();
        }
        // Started, the job asks for it. (A stand-in probe: Start needs a link.)
        QTemporaryDir tools;
        // An answer with no formats at all: the title is usable, but there is nothing to choose a
        // quality from.
        const test::StandIn probe(tools.path(), "drain\nout >>>TOLV_JSON>>>{\"ok\":true,\"title\":\"Clip\",\"formats\":[]}\n");
        set_worker_executable_for_tests(test::StandIn::program());
        DownloadBoxArgs args;
        args.url = QStringLiteral("https://www.youtube.com/watch?v=abc");
        args.show_quality = true;
        args.quality = QStringLiteral("1440p");
        DownloadInfoDialog box(*fx.settings, args);
        // Start is clicked without waiting for the probe, so the quality must come from what was
        // handed to the box.
        box.start_button()->click();
        QVERIFY(box.result_values());
        QCOMPARE(box.result_values()->options.quality.value_or(QString()), QStringLiteral("1440p"));
    }

    void path_rule_categories_and_remember() {
        BoxFixture fx;
        DownloadBoxArgs args;
        args.filename = QStringLiteral("notes.pdf");  // no link: no probe
        args.editable_url = true;
        DownloadInfoDialog box(*fx.settings, args);
        // A name alone gives the box enough to plan a path and detect a category, but without a
        // link there is nothing to ask.
        QCOMPARE(box.probes_started(), 0);
        QCOMPARE(box.current_category(), Category::DOCUMENTS);
        // Both texts are kept from before the edit, to show below that a change of category leaves
        // them alone.
        const QString old_check = box.remember_check()->text();
        const QString old_folder = box.folder_edit()->text();

        // Typing makes the path the user's: another category re-colours only.
        box.save_as_combo()->setEditText(QStringLiteral("/elsewhere/renamed.pdf"));
        QVERIFY(box.path_edited());
        // The entry is found by its key, so the test does not depend on the labels or the order of
        // the list.
        box.category_combo()->setCurrentIndex(box.category_combo()->findData(Category::AUDIO));
        QCOMPARE(box.badge()->styleSheet(), BADGE_STYLE.arg(QStringLiteral("#9b6dff")));
        QCOMPARE(box.save_as_combo()->currentText(), QStringLiteral("/elsewhere/renamed.pdf"));
        QCOMPARE(box.remember_check()->text(), old_check);
        QCOMPARE(box.folder_edit()->text(), old_folder);

        // An empty link keeps the box open.
        box.show();
        // The box was shown first because the check below asks for isVisible(), which would be
        // false for a box that had not been shown.
        box.start_button()->click();
        QVERIFY(!box.result_values());
        QVERIFY(box.isVisible());

        // Remember stores the folder for the category selected at the end.
        box.url_edit()->setText(QStringLiteral("https://files.example.com/notes.pdf"));
        box.remember_check()->setChecked(true);
        // Download Later stores the remembered folder just as Start would. The folder and name
        // come from splitting the typed path: /elsewhere and renamed.pdf.
        box.later_button()->click();
        const QVariantMap r = as_map(*box.result_values());
        QCOMPARE(r.value("action").toString(), QStringLiteral("later"));
        QCOMPARE(r.value("out_dir").toString(), QStringLiteral("/elsewhere"));
        QCOMPARE(r.value("filename").toString(), QStringLiteral("renamed.pdf"));
        // The folder is filed under Audio, the category selected when the box finished, and not
        // under Documents, which was detected from notes.pdf.
        QCOMPARE(remembered_dir(*fx.settings, Category::AUDIO), QStringLiteral("/elsewhere"));

        // The next box for that category plans into the remembered folder.
        DownloadBoxArgs next;
        // The .mp3 suffix leads to Audio, and so to the folder remembered a moment ago, instead of
        // one under the fixture's dl.
        next.filename = QStringLiteral("song.mp3");
        DownloadInfoDialog again(*fx.settings, next);
        QCOMPARE(again.save_as_combo()->currentText(),
                 join_path(QStringLiteral("/elsewhere"), QStringLiteral("song.mp3")));

        // A cleared path: the category's folder and no name.
        DownloadInfoDialog cleared(*fx.settings, next);
        // This box has no editable link, but setText works on a read-only line edit too, so Start
        // finds a link.
        cleared.url_edit()->setText(QStringLiteral("https://files.example.com/song.mp3"));
        cleared.save_as_combo()->setEditText(QString());
        cleared.start_button()->click();
        // With no path to split, the folder falls back to the one planned for Audio, which is
        // still the remembered /elsewhere.
        QCOMPARE(as_map(*cleared.result_values()).value("out_dir").toString(), QStringLiteral("/elsewhere"));
        QVERIFY(!as_map(*cleared.result_values()).contains("filename"));
    }

    void cancel_stores_nothing() {
        BoxFixture fx;
        DownloadBoxArgs args;
        // Nothing in this test serves that address, and the outcome does not depend on the probe:
        // the .zip in the link is enough to detect the category.
        args.url = QStringLiteral("https://127.0.0.1:1/a/b/pack.zip");
        DownloadInfoDialog box(*fx.settings, args);
        // Remember is ticked on purpose, so the empty values at the end show that cancelling skips
        // a store which finishing would have made.
        box.remember_check()->setChecked(true);
        box.description_edit()->setText(QStringLiteral("x"));
        box.show();
        QTest::keyClick(&box, Qt::Key_Escape);
        QCOMPARE(box.result(), int(QDialog::Rejected));
        QVERIFY(!box.result_values());
        QVERIFY(recent_dirs(*fx.settings).isEmpty());
        QCOMPARE(remembered_dir(*fx.settings, Category::COMPRESSED), QString());
    }

    void unsafe_names_stay_inside_the_folder() {
        BoxFixture fx(/*sort_into_folders=*/false);
        NamedServer srv;
        DownloadBoxArgs args;
        args.url = srv.url(QStringLiteral("/x"));
        // The name tries to climb two folders up. Only its last part may survive, so the box shows
        // x.exe and plans it directly in dl.
        args.filename = QStringLiteral("../../x.exe");
        DownloadInfoDialog box(*fx.settings, args);
        QCOMPARE(box.working_name(), QStringLiteral("x.exe"));
        QCOMPARE(box.save_as_combo()->currentText(), join_path(fx.dl(), QStringLiteral("x.exe")));
        // The box's own probe has answered (so it cannot come after the answer below).
        QTRY_COMPARE(box.working_name(), QStringLiteral("real-x"));
        // A server's name with folder parts and forbidden characters.
        const int token = box.probes_started();
        // The signal is emitted by hand to play a server with a hostile-looking name. The size 10
        // differs from the 2000 bytes the real server gives for /x, so waiting for it cannot be
        // satisfied by the earlier answer.
        emit box.info_ready(QStringLiteral("..\\..\\evil/na:me.exe"), 10, token);
        QTRY_COMPARE(box.size_label()->text(), human_size(10));
        // Both kinds of slash are checked, since a backslash separates folders on Windows even
        // where it is an ordinary character elsewhere.
        QVERIFY(!box.working_name().contains(QLatin1Char('/')) && !box.working_name().contains(QLatin1Char('\\')));
        QCOMPARE(box.working_name(), sanitize_filename(QStringLiteral("..\\..\\evil/na:me.exe")));
        QCOMPARE(box.save_as_combo()->currentText(), join_path(fx.dl(), box.working_name()));
        box.start_button()->click();
        QCOMPARE(as_map(*box.result_values()).value("out_dir").toString(), QDir::toNativeSeparators(fx.dl()));
        QVERIFY(!as_map(*box.result_values()).value("filename").toString().contains(QLatin1Char('/')));
    }

    void stale_results_are_dropped() {
        BoxFixture fx;
        NamedServer srv(/*delay_ms=*/700);
        DownloadBoxArgs args;
        args.editable_url = true;
        DownloadInfoDialog box(*fx.settings, args);
        QCOMPARE(box.probes_started(), 0);
        // The first link's answer comes last.
        box.url_edit()->setText(srv.url(QStringLiteral("/slow/first.iso")));
        // QLineEdit does not emit editingFinished for setText, so the test does it, as leaving the
        // field would.
        emit box.url_edit()->editingFinished();
        // The name from the link is in place at once, without waiting for the server.
        QCOMPARE(box.working_name(), QStringLiteral("first.iso"));
        // The second link is entered while the first request is still held for 700 ms, so the
        // answers come in the opposite order to the questions.
        box.url_edit()->setText(srv.url(QStringLiteral("/fast/second.pdf")));
        emit box.url_edit()->editingFinished();
        QCOMPARE(box.probes_started(), 2);
        QTRY_COMPARE(box.working_name(), QStringLiteral("real-second.pdf"));
        // The wait of 1000 ms is longer than the 700 ms delay, so the first answer has had time to
        // arrive and be refused.
        QTest::qWait(1000);  // the slow answer is in by now
        QCOMPARE(box.working_name(), QStringLiteral("real-second.pdf"));
        QCOMPARE(box.current_category(), Category::DOCUMENTS);
        // An old token is refused on the GUI thread as well.
        emit box.info_ready(QStringLiteral("old.exe"), 99, 1);
        QTest::qWait(50);
        QCOMPARE(box.working_name(), QStringLiteral("real-second.pdf"));
        // Leaving the field without a change starts no probe.
        emit box.url_edit()->editingFinished();
        // The link is the one already asked about, so the count stays at 2.
        QCOMPARE(box.probes_started(), 2);
    }

    void closed_box_ends_its_probe() {
        QTemporaryDir tools;
        const QString pid_file = tools.filePath(QStringLiteral("pid"));
        // The child writes its process id and then sleeps for 60 seconds. If it is gone within the
        // 3 seconds allowed below, it was ended and did not finish by itself.
        const test::StandIn hang(tools.path(), "pid " + pid_file.toUtf8() + "\nsleep 60000\n");
        set_worker_executable_for_tests(test::StandIn::program());
        BoxFixture fx;
        NamedServer srv(/*delay_ms=*/500);
        {
            DownloadBoxArgs args;
            args.url = QStringLiteral("https://www.youtube.com/watch?v=zzz");
            args.show_quality = true;
            auto box = std::make_unique<DownloadInfoDialog>(*fx.settings, args);
            // Waits for content and not just for the file, because the file may exist for a moment
            // before the id is in it. It also makes sure the child is running when the box closes.
            QTRY_VERIFY(QFile::exists(pid_file) && QFile(pid_file).size() > 0);
            // A file-mode box closing while its probe waits for the server.
            DownloadBoxArgs file_args;
            file_args.url = srv.url(QStringLiteral("/slow/late.bin"));
            auto other = std::make_unique<DownloadInfoDialog>(*fx.settings, file_args);
            // The request needs at least 500 ms, so this box is destroyed while its answer is
            // still on the way.
            other.reset();
            box.reset();
        }
        QFile f(pid_file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const qint64 pid = f.readAll().trimmed().toLongLong();
        // toLongLong gives 0 for text that is no number, so this stops the test before it would
        // look for a process that was never named.
        QVERIFY(pid > 0);
        QTRY_VERIFY_WITH_TIMEOUT(!tolv::test::process_alive(pid), 3000);
        // 700 ms outlasts the server's 500 ms delay, so an answer that still touched the destroyed
        // box would do it within this test and not in a later one.
        QTest::qWait(700);  // the late file probe finishes against a closed box
    }

    void add_category() {
        BoxFixture fx;
        DownloadBoxArgs args;
        args.filename = QStringLiteral("a.bin");
        DownloadInfoDialog box(*fx.settings, args);
        const int before = box.category_combo()->count();
        // Sets up the reply to the next "New category" dialog. It must be called before the click,
        // which does not return until the modal dialog closes. The text is captured by value
        // because the inner function runs after this one has returned.
        auto answer = [](const QString& text) {
            uitest::on_modal_titled(QStringLiteral("New category"), [text](QWidget* w) {
                auto* dlg = qobject_cast<QInputDialog*>(w);
                // A failing check in here leaves only the inner function; the test body goes on
                // after the click.
                QVERIFY(dlg);
                QCOMPARE(dlg->labelText(), QStringLiteral("Category name:"));
                dlg->setTextValue(text);
                dlg->accept();
            });
        };
        // A name of nothing but spaces adds nothing and leaves the detected category, Other for
        // a.bin, selected.
        answer(QStringLiteral("   "));
        box.add_category_button()->click();
        QCOMPARE(box.category_combo()->count(), before);
        QCOMPARE(box.current_category(), Category::OTHER);

        // The name of an existing category selects that one instead of adding a second entry, so
        // the count stays the same.
        answer(QStringLiteral("Video"));
        box.add_category_button()->click();
        QCOMPARE(box.category_combo()->count(), before);
        QCOMPARE(box.current_category(), Category::VIDEO);

        answer(QStringLiteral("Podcasts"));
        box.add_category_button()->click();
        QCOMPARE(box.category_combo()->count(), before + 1);
        // The key is the name in small letters, while the label in the Remember text keeps
        // "Podcasts" as typed.
        QCOMPARE(box.current_category(), QStringLiteral("podcasts"));
        QCOMPARE(box.remember_check()->text(), QStringLiteral("Remember this path for \"Podcasts\" category"));
        QCOMPARE(box.badge()->styleSheet(), BADGE_STYLE.arg(QStringLiteral("#7a8699")));
        // Kept even though the box is cancelled.
        box.reject();
        QVERIFY(selectable_categories(*fx.settings).contains(QStringLiteral("podcasts")));
    }

    // A category the user picked (from the list, or a new one with "+") stays picked when the
    // server's name arrives or the link changes; a detected one follows them.
    void a_category_the_user_picked_outlives_later_guesses() {
        BoxFixture fx;
        NamedServer srv;
        // The round without "+" runs first, while the list holds just the built-in categories; the
        // second adds Podcasts to the same settings.
        for (const bool with_plus : {false, true}) {
            DownloadBoxArgs args;
            args.editable_url = true;
            args.filename = QStringLiteral("talk.mp3");  // no link: no probe of its own
            DownloadInfoDialog box(*fx.settings, args);
            box.show();
            QCOMPARE(box.current_category(), Category::AUDIO);
            // Detecting Audio from talk.mp3 is the box's own guess and must not be marked as the
            // user's choice.
            QVERIFY(!box.category_chosen());
            QString want;
            if (with_plus) {
                uitest::on_modal_titled(QStringLiteral("New category"), [](QWidget* w) {
                    auto* dlg = qobject_cast<QInputDialog*>(w);
                    QVERIFY(dlg);
                    dlg->setTextValue(QStringLiteral("Podcasts"));
                    dlg->accept();
                });
                box.add_category_button()->click();
                want = QStringLiteral("podcasts");
            } else {
                box.category_combo()->setFocus();
                // A real key press is used because it reaches the combo box the way a user's pick
                // does.
                QTest::keyClick(box.category_combo(), Qt::Key_Down);  // the user's own pick: the entry after Music
                want = Category::DOCUMENTS;
            }
            QCOMPARE(box.current_category(), want);
            QVERIFY(box.category_chosen());

            // The box's own probe brings the server's name (a fake answer here would race it).
            box.url_edit()->setText(srv.url(QStringLiteral("/episode.zip?name=episode-12.exe")));
            emit box.url_edit()->editingFinished();
            QCOMPARE(box.working_name(), QStringLiteral("episode.zip"));
            QCOMPARE(box.current_category(), want);
            QTRY_COMPARE(box.working_name(), QStringLiteral("episode-12.exe"));
            QCOMPARE(box.current_category(), want);
            // The new name still reaches the path, but in the folder of the picked category: the
            // choice fixes the category and leaves the file name free to follow the server.
            QCOMPARE(box.save_as_combo()->currentText(),
                     join_path(default_dir_for(*fx.settings, want), QStringLiteral("episode-12.exe")));
            box.start_button()->click();
            QVERIFY(box.result_values());
            QCOMPARE(box.result_values()->category.value_or(QString()), want);
            QVERIFY(box.result_values()->category_chosen);
        }
        // Untouched, the category follows the name and is handed on as detected.
        DownloadBoxArgs args;
        args.editable_url = true;
        DownloadInfoDialog box(*fx.settings, args);
        box.url_edit()->setText(srv.url(QStringLiteral("/a.zip?name=a.pdf")));
        emit box.url_edit()->editingFinished();
        // The category is detected twice: first from a.zip in the link, at once, then from the
        // server's a.pdf after the wait.
        QCOMPARE(box.current_category(), Category::COMPRESSED);
        QTRY_COMPARE(box.current_category(), Category::DOCUMENTS);
        box.start_button()->click();
        QVERIFY(!box.result_values()->category_chosen);
    }

    // Download Later hands on the name and size the box showed: a video's title (the video
    // engine still names the file) and the probed size, or a file's probed name and size.
    void later_hands_on_the_name_and_size_shown() {
        BoxFixture fx;
        QTemporaryDir tools;
        // No pause this time: the test waits for the answer and does nothing before it.
        const test::StandIn probe(tools.path(),
                                  "drain\nout >>>TOLV_JSON>>>{\"ok\":true,\"title\":\"My: Clip\",\"page_url\":\"u\","
                                  "\"formats\":[{\"id\":\"best\",\"label\":\"Best\",\"height\":720,\"ext\":\"mp4\","
                                  "\"filesize\":5242880,\"kind\":\"video\"}]}\n");
        set_worker_executable_for_tests(test::StandIn::program());
        {
            DownloadBoxArgs args;
            args.url = QStringLiteral("https://www.youtube.com/watch?v=abc");
            args.show_quality = true;
            DownloadInfoDialog box(*fx.settings, args);
            // Download Later must be clicked after the answer, since it hands on what the box
            // shows at that moment.
            QTRY_COMPARE(box.size_label()->text(), human_size(5242880));
            box.later_button()->click();
            const AddRequest& r = *box.result_values();
            QVERIFY(!r.autostart);
            // The title travels in shown_name and not in filename, so the list can show it without
            // forcing a file name on the video engine.
            QVERIFY(!r.filename);
            QCOMPARE(r.shown_name.value_or(QString()), sanitize_filename(QStringLiteral("My: Clip")) + QStringLiteral(".mp4"));
            QCOMPARE(r.total_bytes, qint64(5242880));
        }
        tolv::test::TestHttpServer srv(1048576);
        srv.set_content_disposition("attachment; filename=\"report.pdf\"");
        DownloadBoxArgs args;
        args.url = srv.url(QStringLiteral("/get?id=9"));
        DownloadInfoDialog box(*fx.settings, args);
        QTRY_COMPARE(box.working_name(), QStringLiteral("report.pdf"));
        box.later_button()->click();
        const AddRequest& r = *box.result_values();
        // In file mode the server's name becomes the real file name, and the size is the 1048576
        // bytes the server was set up with.
        QCOMPARE(r.filename.value_or(QString()), QStringLiteral("report.pdf"));
        QVERIFY(!r.shown_name);  // the file name says it
        QCOMPARE(r.total_bytes, qint64(1048576));
    }

    void browse_picks_the_path() {
        BoxFixture fx;
        const QString other = fx.dir.filePath(QStringLiteral("other"));
        // The folder has to exist, or the file dialog could not move into it.
        QDir().mkpath(other);
        DownloadBoxArgs args;
        args.url = QStringLiteral("https://www.youtube.com/watch?v=abc");
        args.show_quality = true;
        DownloadInfoDialog box(*fx.settings, args);
        // Registered before the click because browse_button() opens a modal dialog and the click
        // returns only after it has closed.
        uitest::on_modal_titled(QStringLiteral("Save As"), [other](QWidget* w) {
            auto* dlg = qobject_cast<QFileDialog*>(w);
            QVERIFY(dlg);
            // The dialog loads its folder in the background and may put its starting name back
            // meanwhile: the name is typed again until the dialog holds the pick, then accepted
            // (at the latest after 5 s, so a dialog that never does fails the checks below).
            const QString want = join_path(other, QStringLiteral("picked.mkv"));
            // The field is found by the object name it has inside Qt's own file dialog; a native
            // dialog would have no such child.
            auto* name = dlg->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(name);
            auto* clock = new QElapsedTimer;
            clock->start();
            // The timer belongs to the dialog, so it goes away with it and cannot fire afterwards.
            auto* retry = new QTimer(dlg);
            QObject::connect(retry, &QTimer::timeout, dlg, [dlg, name, want, clock, retry] {
                // value(0) gives an empty string when nothing is selected yet, where plain
                // indexing would be out of range. The timer is stopped before the clock is
                // deleted, so no later tick reads it.
                if (dlg->selectedFiles().value(0) == want || clock->elapsed() > 5000) {
                    retry->stop();
                    delete clock;
                    // accept() is protected in QFileDialog, so it is called by name through the
                    // meta-object system.
                    QMetaObject::invokeMethod(dlg, "accept");
                } else if (dlg->directory().absolutePath() != QFileInfo(want).absolutePath()) {
                    // In the wrong folder the full path is selected again, which also moves the
                    // dialog there; in the right folder, the branch below only has to put the name
                    // back.
                    dlg->selectFile(want);
                } else {
                    name->setText(QFileInfo(want).fileName());
                }
            });
            // The first try is made at once; the timer then looks every 20 ms whether the pick has
            // held.
            dlg->selectFile(want);
            retry->start(20);
        });
        box.browse_button()->click();
        QVERIFY(box.path_edited());
        // The badge follows the suffix of the picked file, where an untouched video would show
        // MP4.
        QCOMPARE(box.badge()->text(), QStringLiteral("MKV"));
        QCOMPARE(box.current_category(), Category::VIDEO);
        box.start_button()->click();
        QCOMPARE(as_map(*box.result_values()).value("out_dir").toString(), QDir::toNativeSeparators(other));
        // Picking a file counts as renaming, so the name is handed on although the box is in video
        // mode.
        QCOMPARE(as_map(*box.result_values()).value("filename").toString(), QStringLiteral("picked.mkv"));
    }
};

// The class with Q_OBJECT is defined in this .cpp file, so its moc output has to be included here,
// after the class, for the test slots to be found.
TOLV_UI_TEST_MAIN(DownloadBoxTest)
#include "download_box_test.moc"
