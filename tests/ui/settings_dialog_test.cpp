// The Options dialog: every row loaded and saved with its conversions, the cookie-browser choice,
// the pairing token, the bridge-port warning, the start at log-in on the real file system (a
// private XDG_CONFIG_HOME; on Windows the Run key, in memory) with its failure, and the main
// window's two ways in.

#include <map>
#include <optional>

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSpinBox>
#include <QToolBar>
#include <QToolButton>

#include "core/app_info.h"
#include "integration/integration_server.h"
#include "maintenance/autostart.h"
#include "platform/fs.h"
#include "platform/run_key.h"
#include "ui/main_window.h"
#include "ui/settings_dialog.h"
#include "ui_fixture.h"
#include "ui_test_main.h"

using namespace tolv;
using tolv::uitest::UiFixture;

namespace {

// The settings file as another process would read it.
ojson on_disk(const UiFixture& f) {
    // Read from the file and not from the settings object, so the tests see what was really
    // written and not a value held in memory.
    QFile file(f.settings->path());
    // A file that cannot be opened reads as an empty object.
    if (!file.open(QIODevice::ReadOnly)) return ojson::object();
    // With exceptions switched off, text that is not JSON gives a discarded value instead of a
    // throw.
    return ojson::parse(file.readAll().toStdString(), nullptr, false);
}

QString entry_path() {
    return autostart_entry_path();
}

#ifdef _WIN32
// On Windows the start at log-on is a value of the user's Run key: here a key in memory, which
// can be told to refuse every change.
class MemoryRunKey final : public platform::RunKey {
  public:
    std::map<QString, QString> values;
    bool broken = false;
    // A refused write changes nothing in the map and reports through the error text and the false
    // result.
    bool write(const QString& name, const QString& data, QString& error) override {
        if (broken) return refuse(error);
        values[name] = data;
        return true;
    }
    // Removing a name that is not there succeeds, because erase ignores a missing key.
    bool remove(const QString& name, QString& error) override {
        if (broken) return refuse(error);
        values.erase(name);
        return true;
    }
    std::optional<QString> read(const QString& name) override {
        // An absent name gives nullopt and not an empty string, so entry_exists can tell a missing
        // value from an empty one.
        const auto it = values.find(name);
        return it == values.end() ? std::nullopt : std::optional<QString>(it->second);
    }

  private:
    // Sets the error and returns false, so that write and remove can return its result directly.
    static bool refuse(QString& error) {
        error = QStringLiteral("[WinError 5] Access is denied");
        return false;
    }
};
// One object for the whole run: init passes its address to replace_run_key, and a function-local
// static stays valid until the program ends.
MemoryRunKey& test_run_key() {
    static MemoryRunKey key;
    return key;
}
#endif

// The start at log-in as written: the autostart entry's bytes, on Windows the Run key's value.
QByteArray entry_bytes() {
#ifdef _WIN32
    // An absent value reads as empty bytes, just as a file that cannot be opened does in the other
    // branch.
    return test_run_key().read(QStringLiteral("Tolvane")).value_or(QString()).toUtf8();
#else
    QFile f(entry_path());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
#endif
}

bool entry_exists() {
#ifdef _WIN32
    return test_run_key().read(QStringLiteral("Tolvane")).has_value();
#else
    return QFileInfo::exists(entry_path());
#endif
}

// What the start at log-in runs: the entry's Exec line, on Windows the Run key's command.
QByteArray entry_command(bool minimized) {
    // The leading blank belongs to the argument, so the command without it ends right at the
    // closing quote.
    const QByteArray args = minimized ? " --minimized" : "";
#ifdef _WIN32
    return "\"" + QDir::toNativeSeparators(platform::executable_path()).toUtf8() + "\"" + args;
#else
    // The line break is part of the match. Without it the command for a normal start would also be
    // found inside a line that goes on with --minimized.
    return "Exec=\"" + platform::executable_path().toUtf8() + "\"" + args + "\n";
#endif
}

// Labels of the visible rows of a form layout, in order; whole-row widgets show as "[" + their text + "]".
QStringList form_rows(QDialog& dlg) {
    // Takes the dialog's form layout by type, so it relies on the dialog having one.
    auto* form = dlg.findChild<QFormLayout*>();
    QStringList out;
    for (int r = 0; r < form->rowCount(); ++r) {
        // Rows that the dialog hides at the moment are left out, so the result is what a user
        // would see.
        if (!form->isRowVisible(r)) continue;
        QLayoutItem* label = form->itemAt(r, QFormLayout::LabelRole);
        QLayoutItem* span = form->itemAt(r, QFormLayout::SpanningRole);
        if (label && label->widget()) {
            out << qobject_cast<QLabel*>(label->widget())->text();
        } else if (span && span->widget()) {
            // Only check boxes and labels are listed among the whole-row widgets; a widget of
            // another type adds nothing to the list.
            QWidget* w = span->widget();
            if (auto* box = qobject_cast<QCheckBox*>(w))
                out << QLatin1Char('[') + box->text() + QLatin1Char(']');
            else if (auto* lbl = qobject_cast<QLabel*>(w))
                out << QLatin1Char('[') + lbl->text() + QLatin1Char(']');
        }
    }
    return out;
}

}  // namespace

// A case usually builds a fixture with its own settings, opens the dialog on them, works the
// widgets, ends with accept or reject and then compares the file on disk. Where a modal window
// will open, its handler is registered first, because the call that opens the window does not
// return until it is closed.
class SettingsDialogTest : public QObject {
    Q_OBJECT
  private slots:
    // QTest calls this before each case and before each row of a data-driven one, so no run sees
    // the log-in start of another.
    void init() {
        // Each case starts without an autostart entry.
        QFile::remove(entry_path());
        // The whole folder goes, not just the entry, so a case also has to cope with the folder
        // being absent.
        QDir(QFileInfo(entry_path()).absolutePath()).removeRecursively();
#ifdef _WIN32
        // Assigning a fresh object clears both the values and the broken flag while the address
        // stays the same. The key has to be in place before a dialog is saved, or the save would
        // reach the real registry.
        test_run_key() = MemoryRunKey();
        platform::replace_run_key(&test_run_key());
#endif
    }

    void layout_texts_and_tips() {
        UiFixture f;
        SettingsDialog dlg(*f.settings);
        QCOMPARE(dlg.windowTitle(), QStringLiteral("Options"));
        QCOMPARE(dlg.minimumWidth(), 520);
        // Two of the texts depend on the platform; the others are the same everywhere.
        const QStringList expected{"Default folder",
                                   "Max simultaneous downloads",
                                   "Connections per download",
                                   "Connections per server",
                                   "Speed limit",
                                   "Cookies file",
                                   "Cookies from browser",
                                   "[Monitor clipboard for direct file links]",
                                   "[Show the download box before starting (Qorm-style)]",
                                   "[Sort finished files into category folders]",
                                   "[Minimize / close to system tray]",
                                   QString(platform::IS_WINDOWS ? "[Start with Windows]" : "[Start when I log in]"),
                                   QString(platform::IS_WINDOWS ? "[When started with Windows, go straight to the tray]"
                                                                : "[When started at log-in, go straight to the tray]"),
                                   "[Show desktop notifications]",
                                   "[Resume unfinished downloads on startup]",
                                   "[Verify TLS certificates]",
                                   "[Use aria2 for faster downloads (if installed)]",
                                   "[Automatically check for app updates]",
                                   "[Keep yt-dlp up to date automatically]",
                                   "[Run downloads in a crash-proof process]",
                                   "[BROWSER EXTENSION]",
                                   "[Enable browser-extension bridge]",
                                   "Bridge port",
                                   "Pairing token"};
        // Compares the order as well as the texts, so a row that is moved, added or wrongly
        // visible fails here.
        QCOMPARE(form_rows(dlg), expected);

        QCOMPARE(dlg.save_button()->text(), QStringLiteral("Save"));
        QCOMPARE(dlg.save_button()->objectName(), QStringLiteral("Primary"));
        QCOMPARE(dlg.max_concurrent_spin()->minimum(), 1);
        QCOMPARE(dlg.max_concurrent_spin()->maximum(), 20);
        QCOMPARE(dlg.connections_spin()->maximum(), 32);
        QCOMPARE(dlg.per_server_spin()->minimum(), 1);
        QCOMPARE(dlg.per_server_spin()->maximum(), 32);
        QCOMPARE(dlg.per_server_spin()->value(), 8);  // the default
        QCOMPARE(dlg.port_spin()->minimum(), 1024);
        QCOMPARE(dlg.port_spin()->maximum(), 65535);
        QCOMPARE(dlg.speed_limit_edit()->placeholderText(), QStringLiteral("e.g. 2 MB/s \u2014 empty = unlimited"));
        QCOMPARE(dlg.cookies_file_edit()->placeholderText(),
                 QStringLiteral("optional cookies.txt \u2014 unlocks login / anti-bot sites"));
        QVERIFY(dlg.cookies_file_edit()->toolTip().startsWith(
            "Export with a 'Get cookies.txt LOCALLY' browser extension."));
        QCOMPARE(dlg.cookies_file_button()->toolTip(), dlg.cookies_file_edit()->toolTip());
        QVERIFY(dlg.cookies_browser_combo()->toolTip().endsWith(
            "Used only on sites that need a login (never for YouTube)."));
        QCOMPARE(dlg.clipboard_check()->toolTip(),
                 QStringLiteral("Pops the download box when you copy a direct file link (\u2026/movie.mp4). Ordinary "
                                "web pages are ignored."));
        QVERIFY(dlg.isolate_check()->toolTip().endsWith("can't take the whole app down. Recommended."));
        QVERIFY(dlg.token_edit()->isReadOnly());

        QStringList items;
        for (int i = 0; i < dlg.cookies_browser_combo()->count(); ++i)
            items << dlg.cookies_browser_combo()->itemText(i);
        // The texts and the stored values below run in parallel: entry 0, "Off", stands for the
        // empty string and entry 5, "Firefox", for "firefox".
        QCOMPARE(items, (QStringList{"Off", "Auto-detect", "Edge", "Chrome", "Brave", "Firefox"}));
        QCOMPARE(dlg.cookies_browser_values(), (QStringList{"", "auto", "edge", "chrome", "brave", "firefox"}));
    }

    // Non-default values in, shown by every widget; every widget changed, every key out.
    void loads_and_saves_every_row() {
        UiFixture f;
        const QString old_dir = f.dir.filePath(QStringLiteral("old"));
        // The token is given here as well, so the dialog finds one already stored and has to keep
        // it; the last check of this case compares it again.
        f.settings->update(SettingsChanges()
                               .set<Key::download_dir>(old_dir)
                               .set<Key::max_concurrent>(7)
                               .set<Key::connections>(16)
                               .set<Key::connections_per_server>(3)
                               .set<Key::speed_limit>("500kb")
                               .set<Key::cookies_file>("/home/u/c.txt")
                               .set<Key::cookies_from_browser>("brave")
                               .set<Key::clipboard_monitor>(false)
                               .set<Key::show_download_box>(false)
                               .set<Key::categorize_into_folders>(false)
                               .set<Key::minimize_to_tray>(false)
                               .set<Key::close_to_tray>(false)
                               .set<Key::auto_start>(true)
                               .set<Key::start_minimized>(false)
                               .set<Key::notify_on_complete>(false)
                               .set<Key::auto_resume_on_start>(false)
                               .set<Key::verify_tls>(false)
                               .set<Key::use_aria2>(true)
                               .set<Key::auto_check_updates>(false)
                               .set<Key::auto_update_ytdlp>(false)
                               .set<Key::isolate_downloads>(false)
                               .set<Key::integration_enabled>(false)
                               .set<Key::integration_port>(17870)
                               .set<Key::integration_token>("0123456789abcdef0123456789abcdef"));
        SettingsDialog dlg(*f.settings);
        QCOMPARE(dlg.folder_edit()->text(), QDir::toNativeSeparators(old_dir));  // shown as the platform writes paths
        QCOMPARE(dlg.max_concurrent_spin()->value(), 7);
        QCOMPARE(dlg.connections_spin()->value(), 16);
        QCOMPARE(dlg.per_server_spin()->value(), 3);
        QCOMPARE(dlg.speed_limit_edit()->text(), QStringLiteral("500kb"));
        QCOMPARE(dlg.cookies_file_edit()->text(), QStringLiteral("/home/u/c.txt"));
        QCOMPARE(dlg.cookies_browser_combo()->currentText(), QStringLiteral("Brave"));
        // The order counts, because the loaded states below are matched by index. The tray box
        // stands for two keys, minimize_to_tray and close_to_tray.
        const QList<QCheckBox*> boxes{dlg.clipboard_check(), dlg.download_box_check(), dlg.categorize_check(),
                                      dlg.tray_check(),      dlg.auto_start_check(),   dlg.start_minimized_check(),
                                      dlg.notify_check(),    dlg.auto_resume_check(),  dlg.verify_tls_check(),
                                      dlg.aria2_check(),     dlg.app_updates_check(),  dlg.ytdlp_updates_check(),
                                      dlg.isolate_check(),   dlg.bridge_check()};
        // Only entries 4 and 9, the log-in start and aria2, are on.
        const QList<bool> loaded{false, false, false, false, true,  false, false,
                                 false, false, true,  false, false, false, false};
        for (int i = 0; i < boxes.size(); ++i) QCOMPARE(boxes[i]->isChecked(), loaded[i]);
        QCOMPARE(dlg.port_spin()->value(), 17870);
        QCOMPARE(dlg.token_edit()->text(), QStringLiteral("0123456789abcdef0123456789abcdef"));
        // With the cursor at 0 a line edit shows the beginning of a text that is wider than the
        // field.
        QCOMPARE(dlg.token_edit()->cursorPosition(), 0);

        // Neither folder level is created here; after the save the path must exist, so accept has
        // to make it.
        const QString new_dir = f.dir.filePath(QStringLiteral("new/deeper"));
        // The blanks around the path, and around the two texts set further down, must be gone in
        // the saved file.
        dlg.folder_edit()->setText(QStringLiteral("  ") + new_dir + QStringLiteral("  "));
        dlg.max_concurrent_spin()->setValue(4);
        dlg.connections_spin()->setValue(32);
        dlg.per_server_spin()->setValue(12);
        dlg.speed_limit_edit()->setText(QStringLiteral("  2 MB/s "));
        dlg.cookies_file_edit()->setText(QStringLiteral(" /tmp/cookies.txt "));
        dlg.cookies_browser_combo()->setCurrentIndex(5);
        // Turns every box to the opposite of what was loaded. setChecked also works on a disabled
        // box, so the minimized option is flipped even though the log-in start before it in the
        // list has just been switched off.
        for (QCheckBox* b : boxes) b->setChecked(!b->isChecked());
        dlg.auto_start_check()->setChecked(false);  // keeps this case off the log-in start
        dlg.port_spin()->setValue(20000);
        dlg.accept();
        QCOMPARE(dlg.result(), int(QDialog::Accepted));

        const ojson s = on_disk(f);
        QCOMPARE(s["download_dir"].get<std::string>(), new_dir.toStdString());
        QVERIFY(QFileInfo(new_dir).isDir());
        QCOMPARE(s["max_concurrent"].get<int>(), 4);
        QCOMPARE(s["connections"].get<int>(), 32);
        QCOMPARE(s["connections_per_server"].get<int>(), 12);
        QCOMPARE(s["speed_limit"].get<std::string>(), std::string("2 MB/s"));
        QCOMPARE(s["cookies_file"].get<std::string>(), std::string("/tmp/cookies.txt"));
        QCOMPARE(s["cookies_from_browser"].get<std::string>(), std::string("firefox"));
        // These were all stored as false, so each true must come from its flipped box. The single
        // tray box accounts for two of the keys.
        for (const char* key :
             {"clipboard_monitor", "show_download_box", "categorize_into_folders", "minimize_to_tray", "close_to_tray",
              "start_minimized", "notify_on_complete", "auto_resume_on_start", "verify_tls", "auto_check_updates",
              "auto_update_ytdlp", "isolate_downloads", "integration_enabled"})
            QVERIFY2(s[key] == true, key);
        QVERIFY(s["use_aria2"] == false);
        QVERIFY(s["auto_start"] == false);
        QCOMPARE(s["integration_port"].get<int>(), 20000);
        QCOMPARE(s["integration_token"].get<std::string>(), std::string("0123456789abcdef0123456789abcdef"));
    }

    void conversions() {
        UiFixture f;
        // The folder the fixture starts with, which must survive the blank entry made below.
        const std::string kept = f.settings->get<Key::download_dir>().toStdString();
        // Out-of-range values show clamped and are saved so; only minimize_to_tray decides the box.
        f.settings->update(SettingsChanges()
                               .set<Key::max_concurrent>(50)
                               .set<Key::connections>(0)
                               .set<Key::integration_port>(80)
                               .set<Key::minimize_to_tray>(true)
                               .set<Key::close_to_tray>(false));
        {
            // The values are pulled to the nearest limit of each spin box: 50 becomes 20, 0
            // becomes 1 and port 80 becomes 1024.
            SettingsDialog dlg(*f.settings);
            QCOMPARE(dlg.max_concurrent_spin()->value(), 20);
            QCOMPARE(dlg.connections_spin()->value(), 1);
            QCOMPARE(dlg.port_spin()->value(), 1024);
            QVERIFY(dlg.tray_check()->isChecked());
            // A folder of blanks only does not overwrite the stored one.
            dlg.folder_edit()->setText(QStringLiteral("   "));
            dlg.accept();
        }
        ojson s = on_disk(f);
        QCOMPARE(s["download_dir"].get<std::string>(), kept);
        QCOMPARE(s["max_concurrent"].get<int>(), 20);
        QCOMPARE(s["connections"].get<int>(), 1);
        QCOMPARE(s["integration_port"].get<int>(), 1024);
        // The two keys started out different. Saving writes the state of the one box to both, so
        // close_to_tray turns true although nobody touched it.
        QVERIFY(s["minimize_to_tray"] == true && s["close_to_tray"] == true);
        {
            // A second dialog on the same settings covers the other direction: clearing the box
            // clears both keys.
            SettingsDialog dlg(*f.settings);
            dlg.tray_check()->setChecked(false);
            dlg.accept();
        }
        s = on_disk(f);
        QVERIFY(s["minimize_to_tray"] == false && s["close_to_tray"] == false);
    }

    void cookie_browser_choice_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("saved");
        // Six is the fixed list; seven means that the stored browser was added as an entry of its
        // own.
        QTest::addColumn<int>("items");
        // Case and surrounding blanks are ignored when the stored value is matched, and the save
        // writes the plain form back.
        QTest::newRow("trailing blank and capital") << "Chrome "
                                                    << "Chrome"
                                                    << "chrome" << 6;
        QTest::newRow("auto") << "AUTO"
                              << "Auto-detect"
                              << "auto" << 6;
        QTest::newRow("empty") << ""
                               << "Off"
                               << "" << 6;
        QTest::newRow("off word means off") << "off"
                                            << "Off"
                                            << "" << 6;
        // An unknown name counts as off, and saving replaces it with the empty string.
        QTest::newRow("unknown browser") << "safari"
                                         << "Off"
                                         << "" << 6;
        // Browsers the downloader reads but the list does not offer keep their value.
        QTest::newRow("vivaldi kept") << "vivaldi"
                                      << "Vivaldi"
                                      << "vivaldi" << 7;
        QTest::newRow("chromium kept") << " Chromium"
                                       << "Chromium"
                                       << "chromium" << 7;
        QTest::newRow("opera kept") << "opera"
                                    << "Opera"
                                    << "opera" << 7;
    }

    void cookie_browser_choice() {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        QFETCH(QString, saved);
        QFETCH(int, items);
        UiFixture f;
        f.settings->set<Key::cookies_from_browser>(stored);
        SettingsDialog dlg(*f.settings);
        QCOMPARE(dlg.cookies_browser_combo()->currentText(), shown);
        QCOMPARE(dlg.cookies_browser_combo()->count(), items);
        // Saves without touching the list, so the result shows what merely opening and saving does
        // to the stored value.
        dlg.accept();
        QCOMPARE(QString::fromStdString(on_disk(f)["cookies_from_browser"].get<std::string>()), saved);
    }

    void token_is_made_on_open_and_cancel_writes_nothing_else() {
        UiFixture f;
        // Without this the case could pass on a token that was there before the dialog opened.
        QVERIFY(f.settings->get<Key::integration_token>().isEmpty());
        QByteArray after_open;
        {
            SettingsDialog dlg(*f.settings);
            const QString token = dlg.token_edit()->text();
            QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(token).hasMatch());
            // The token is already in the file while the dialog is still open, before any save.
            QCOMPARE(QString::fromStdString(on_disk(f)["integration_token"].get<std::string>()), token);
            QFile file(f.settings->path());
            QVERIFY(file.open(QIODevice::ReadOnly));
            // Taken after the token was written, so that the later comparison covers only what
            // cancelling might add.
            after_open = file.readAll();
            dlg.max_concurrent_spin()->setValue(9);
            // Were the log-in start applied on cancel, or as soon as the box is ticked,
            // entry_exists would find it below.
            dlg.auto_start_check()->setChecked(true);
            dlg.bridge_check()->setChecked(false);
            dlg.reject();
        }
        QFile file(f.settings->path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Compared byte by byte, so any rewrite with a different content shows, whichever key it
        // concerns.
        QCOMPARE(file.readAll(), after_open);
        QVERIFY(!entry_exists());
        SettingsDialog again(*f.settings);  // the same token the next time
        QCOMPARE(again.token_edit()->text(),
                 QString::fromStdString(on_disk(f)["integration_token"].get<std::string>()));
    }

    void port_warning_data() {
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("warned");
        // The ports from 17865 to 17874 give no warning; the rows test both ends and the nearest
        // port outside each.
        QTest::newRow("first bridge port") << 17865 << false;
        QTest::newRow("last bridge port") << 17874 << false;
        QTest::newRow("one above") << 17875 << true;
        QTest::newRow("one below") << 17864 << true;
        // The lowest value the spin box accepts.
        QTest::newRow("lowest") << 1024 << true;
    }

    void port_warning() {
        QFETCH(int, port);
        QFETCH(bool, warned);
        UiFixture f;
        SettingsDialog dlg(*f.settings);
        // The dialog is never shown here, so isVisible would be false in any case. isVisibleTo
        // tells whether the label would show if the dialog did.
        QVERIFY(!dlg.port_warning_label()->isVisibleTo(&dlg));  // the stored default is a bridge port
        dlg.port_spin()->setValue(port);
        QCOMPARE(dlg.port_warning_label()->isVisibleTo(&dlg), warned);
        // Holds for every row, as the text is there even while the label is hidden.
        QVERIFY(dlg.port_warning_label()->text().contains(QStringLiteral("17865\u201317874")));
        dlg.accept();  // stored as entered all the same
        QCOMPARE(on_disk(f)["integration_port"].get<int>(), port);
    }

    void speed_limit_must_be_a_speed_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("empty: no limit") << QString() << true;
        QTest::newRow("blanks only") << QStringLiteral("   ") << true;
        QTest::newRow("a speed") << QStringLiteral(" 2 MB/s ") << true;
        // A number without a unit is accepted too, and it is stored as typed.
        QTest::newRow("bare bytes") << QStringLiteral("300") << true;
        QTest::newRow("words") << QStringLiteral("fast please") << false;
        QTest::newRow("a comma") << QStringLiteral("1,5 MB") << false;
        QTest::newRow("negative") << QStringLiteral("-1") << false;
    }

    void speed_limit_must_be_a_speed() {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        UiFixture f;
        // A valid limit to start from; the rows that are refused must leave exactly this one in
        // the file.
        f.settings->set<Key::speed_limit>("1 MB/s");
        SettingsDialog dlg(*f.settings);
        QVERIFY(!dlg.speed_limit_error_label()->isVisibleTo(&dlg));
        QVERIFY(dlg.save_button()->isEnabled());
        // The field is made invalid first, so an accepted row also proves that the message goes
        // away and the button comes back.
        QTest::keyClicks(dlg.speed_limit_edit(), QStringLiteral("x"));  // typed: "1 MB/sx"
        QVERIFY(dlg.speed_limit_error_label()->isVisibleTo(&dlg));
        QVERIFY(!dlg.save_button()->isEnabled());
        dlg.speed_limit_edit()->setText(text);
        QCOMPARE(dlg.speed_limit_error_label()->isVisibleTo(&dlg), !accepted);
        QCOMPARE(dlg.save_button()->isEnabled(), accepted);
        // Save (by its button or by Enter in the field) stores only what reads as a speed.
        dlg.show();
        // The key press is meant for a window on screen, so the test waits until it is exposed.
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QTest::keyClick(dlg.speed_limit_edit(), Qt::Key_Return);
        // A dialog that has not been closed has the result 0, which is also the value of Rejected.
        // For a refused text this therefore means that Enter did not save.
        QCOMPARE(dlg.result(), accepted ? int(QDialog::Accepted) : int(QDialog::Rejected));
        // Calls accept directly, past the disabled button. A refused text must not reach the file
        // this way either.
        dlg.accept();
        QCOMPARE(QString::fromStdString(on_disk(f)["speed_limit"].get<std::string>()),
                 accepted ? text.trimmed() : QStringLiteral("1 MB/s"));
    }

    void a_stored_limit_that_is_no_speed_waits_for_a_fix() {
        UiFixture f;
        f.settings->set<Key::speed_limit>("fast please");  // as an earlier version stored it
        SettingsDialog dlg(*f.settings);
        // The stored text is checked on opening, before anything is typed.
        QVERIFY(dlg.speed_limit_error_label()->isVisibleTo(&dlg));
        QVERIFY(!dlg.save_button()->isEnabled());
        // An empty field means no limit, so clearing it is enough to make saving possible again.
        dlg.speed_limit_edit()->clear();
        QVERIFY(dlg.save_button()->isEnabled());
        dlg.accept();
        QCOMPARE(on_disk(f)["speed_limit"].get<std::string>(), std::string());
    }

    void dependent_options_dim_while_they_cannot_apply() {
        UiFixture f;
        f.settings->update(SettingsChanges()
                               .set<Key::auto_start>(false)
                               .set<Key::start_minimized>(true)
                               .set<Key::integration_enabled>(false));
        SettingsDialog dlg(*f.settings);
        auto* form = dlg.findChild<QFormLayout*>();
        // Reads the three states afresh at each call: the minimized option, the port field and the
        // port's label, which has to dim together with its field.
        const auto states = [&] {
            return QList<bool>{dlg.start_minimized_check()->isEnabled(), dlg.port_spin()->isEnabled(),
                               form->labelForField(dlg.port_spin())->isEnabled()};
        };
        QCOMPARE(states(), (QList<bool>{false, false, false}));
        dlg.auto_start_check()->setChecked(true);
        // The log-in start governs only the first state; the port and its label wait for the
        // bridge box.
        QCOMPARE(states(), (QList<bool>{true, false, false}));
        dlg.bridge_check()->setChecked(true);
        QCOMPARE(states(), (QList<bool>{true, true, true}));
        dlg.auto_start_check()->setChecked(false);
        dlg.bridge_check()->setChecked(false);
        QCOMPARE(states(), (QList<bool>{false, false, false}));
        // A dimmed option keeps its value, and Save stores it.
        QVERIFY(dlg.start_minimized_check()->isChecked());
        dlg.accept();
        QCOMPARE(on_disk(f)["start_minimized"], ojson(true));
    }

    // Three dialogs in turn on the same settings, each starting from what the one before it saved:
    // switched on minimized, changed to a normal start, switched off.
    void start_at_login_written_and_removed() {
        UiFixture f;
        {
            SettingsDialog dlg(*f.settings);
            dlg.auto_start_check()->setChecked(true);
            dlg.start_minimized_check()->setChecked(true);
            dlg.accept();
        }
        QVERIFY(is_autostart_enabled());
        QVERIFY2(entry_bytes().contains(entry_command(true)), entry_bytes().constData());
        QVERIFY(on_disk(f)["auto_start"] == true);
        {
            SettingsDialog dlg(*f.settings);
            QVERIFY(dlg.auto_start_check()->isChecked());
            // Only the minimized option changes here while the log-in start stays on, so a save
            // has to rewrite an existing entry and not just create a missing one.
            dlg.start_minimized_check()->setChecked(false);
            dlg.accept();
        }
        QVERIFY2(entry_bytes().contains(entry_command(false)), entry_bytes().constData());
        {
            SettingsDialog dlg(*f.settings);
            dlg.auto_start_check()->setChecked(false);
            dlg.accept();
        }
        // Switching the start off removes the entry itself and does not leave a disabled one
        // behind.
        QVERIFY(!entry_exists());
        QVERIFY(on_disk(f)["auto_start"] == false);
    }

    // The settings are written before the log-in start is tried; when it fails the user is told
    // and `auto_start` records what is really in place.
    void start_at_login_failure_is_shown_and_stored() {
        UiFixture f;
        const QString autostart_dir = QFileInfo(entry_path()).absolutePath();
        // init may have removed the autostart folder, and the folder above it may not exist yet.
        // It is made here because the blocking file could not be created without it.
        QDir().mkpath(QFileInfo(autostart_dir).absolutePath());
        QFile blocker(autostart_dir);  // a file where the folder belongs
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
#ifdef _WIN32
        // The file in the way has no effect on a registry value, so on Windows the key itself has
        // to fail.
        test_run_key().broken = true;  // the registry refuses the value
#endif

        SettingsDialog dlg(*f.settings);
        dlg.auto_start_check()->setChecked(true);
        // An unrelated change, used to show that the other settings are saved in spite of the
        // failure.
        dlg.max_concurrent_spin()->setValue(5);
        bool asked = false;
        ojson during;
        QString message;
        // Registered before accept, which does not return while the message box is open. The
        // handler also has to close the box, or the test would hang.
        uitest::on_modal_titled(QStringLiteral("Options"), [&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            QVERIFY(box);
            asked = true;
            message = box->text();
            // Read while the message is still on screen, to catch the state of the file at that
            // moment.
            during = on_disk(f);
            box->button(QMessageBox::Ok)->click();
        });
        dlg.accept();
        // Cleared before the checks, because a failing check leaves the function at once and the
        // file would stay behind.
        QFile::remove(autostart_dir);
        // A check that fails inside the handler leaves only the handler. This flag makes the case
        // fail if no message box came up.
        QVERIFY(asked);
        QVERIFY(message.contains(platform::IS_WINDOWS ? QStringLiteral("with Windows")
                                                      : QStringLiteral("when you log in")));
        QCOMPARE(during["max_concurrent"].get<int>(), 5);  // already saved when the failure came
        // The failed log-in start does not keep the dialog open: the save as a whole counts as
        // accepted.
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        const ojson s = on_disk(f);
        // The box was ticked, yet false is stored, since no entry could be made.
        QVERIFY(s["auto_start"] == false);
        QCOMPARE(s["max_concurrent"].get<int>(), 5);
    }

    void browse_for_the_folder() {
        UiFixture f;
        SettingsDialog dlg(*f.settings);
        const QString target = f.dir.filePath(QStringLiteral("dl"));
        const QString before = dlg.folder_edit()->text();
        // The first round cancels the folder dialog. The handler is set before the click because
        // the click returns only once the dialog is closed.
        uitest::on_modal_titled(QStringLiteral("Choose folder"),
                                [](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); });
        dlg.folder_button()->click();
        QCOMPARE(dlg.folder_edit()->text(), before);  // cancelled: unchanged

        // Typed into the field but not saved: the folder dialog must start from the field's text
        // and not from the stored setting.
        dlg.folder_edit()->setText(f.dir.path());
        QString start_dir;
        uitest::on_modal_titled(QStringLiteral("Choose folder"), [&](QWidget* w) {
            auto* fd = qobject_cast<QFileDialog*>(w);
            QVERIFY(fd);
            start_dir = fd->directory().absolutePath();
            // The folder itself, not a selection in it: the file list fills in asynchronously,
            // so a selection made at once may not have taken when the dialog is accepted.
            fd->setDirectory(target);
            // accept is protected in QFileDialog but public in QDialog, so it is called through
            // the base class; being virtual, it still runs the file dialog's own version.
            static_cast<QDialog*>(fd)->accept();
        });
        dlg.folder_button()->click();
        QCOMPARE(start_dir, QDir(f.dir.path()).absolutePath());
        // cleanPath turns both paths into the same form, with forward slashes and no redundant
        // separators, as the field may show native ones.
        QCOMPARE(QDir::cleanPath(dlg.folder_edit()->text()), QDir::cleanPath(target));
    }

    // File menu and toolbar both open the dialog; Save stores the clamped value and tells the
    // bridge owner, after the settings and the log-in start are in place; Cancel tells nobody.
    void main_window_opens_it_from_menu_and_toolbar() {
        UiFixture f;
        // Beyond the spin box's maximum of 20, so the value found after the save shows that it
        // went through the dialog.
        f.settings->set<Key::max_concurrent>(50);
        f.start();
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Off);
        QAction* menu_entry = nullptr;
        // Looks the entry up by its text in the first menu of the bar; the pointer stays null if
        // it is not there, and the next check fails.
        for (QAction* a : w.menuBar()->actions().first()->menu()->actions())
            if (a->text() == QStringLiteral("Options\u2026")) menu_entry = a;
        QVERIFY(menu_entry && menu_entry->isEnabled());
        QVERIFY(w.act_options()->isEnabled());

        QList<std::pair<bool, bool>> seen;  // (bridge enabled, log-in entry present) at the signal
        int saved_max = -1;
        // The handler looks at the entry and the file at the moment of the signal. Whatever it
        // finds was therefore written before the signal was sent, which is the order under test.
        connect(&w, &MainWindow::bridge_settings_saved, &w, [&](bool enabled) {
            seen.append({enabled, entry_exists()});
            saved_max = on_disk(f)["max_concurrent"].get<int>();
        });

        uitest::on_modal_titled(QStringLiteral("Options"), [](QWidget* dlg) {
            auto* s = qobject_cast<SettingsDialog*>(dlg);
            QVERIFY(s);
            QCOMPARE(s->max_concurrent_spin()->value(), 20);
            s->auto_start_check()->setChecked(true);
            s->bridge_check()->setChecked(true);
            // Saves through the button, as a user would, and not by calling accept.
            s->save_button()->click();
        });
        menu_entry->trigger();
        QCOMPARE(seen.size(), 1);
        // The bridge is reported as on and the log-in entry was already there when the signal
        // came.
        QCOMPARE(seen[0], std::make_pair(true, true));
        QCOMPARE(saved_max, 20);
        // The bridge server must be running by the time the menu action returns.
        QVERIFY(w.server()->is_running());

        // The second round goes through the toolbar's action and switches both off again, so
        // removing the entry and stopping the server are covered too.
        uitest::on_modal_titled(QStringLiteral("Options"), [](QWidget* dlg) {
            auto* s = qobject_cast<SettingsDialog*>(dlg);
            QVERIFY(s);
            s->bridge_check()->setChecked(false);
            s->auto_start_check()->setChecked(false);
            s->save_button()->click();
        });
        w.act_options()->trigger();
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen[1], std::make_pair(false, false));
        QVERIFY(!w.server()->is_running());

        // Cancelling must not send the signal, so the count stays at the two saves.
        uitest::on_modal_titled(QStringLiteral("Options"), [](QWidget* dlg) { qobject_cast<QDialog*>(dlg)->reject(); });
        w.act_options()->trigger();
        QCOMPARE(seen.size(), 2);
    }
};

TOLV_UI_TEST_MAIN(SettingsDialogTest)
#include "settings_dialog_test.moc"
