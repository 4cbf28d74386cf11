/*
 * Pins down how names and links are sorted into categories, how paths are joined for display, and
 * which folder the save planner proposes for a download. The table and path tests call functions
 * with literal input and need no set-up. The planner tests share a fixture that gives each test
 * its own temporary folder and settings store. Several of them open the settings file a second
 * time, which proves that a change reached the disk and not only memory.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/categories.h"
#include "core/config.h"
#include "core/save_planner.h"

using namespace tolv;

namespace {

// Icons are compared by code point because those above U+FFFF take two QChars, and because a lost
// U+FE0F, invisible in most output, then shows up as a missing element.
std::vector<char32_t> code_points(const QString& s) {
    const QList<uint> ucs = s.toUcs4();
    return std::vector<char32_t>(ucs.begin(), ucs.end());
}

}  // namespace

// ---- the fixed table -----------------------------------------------------------

TEST(CategoryTable, KeysInSidebarOrderWithLabelsIconsAndFolders) {
    const struct {
        const char* key;
        const char* label;
        std::vector<char32_t> icon;
        const char* folder;  // nullptr: none
    } rows[] = {
        {"all", "All Downloads", {0x1F5C2, 0xFE0F}, nullptr},
        {"video", "Video", {0x1F3AC}, "Video"},
        {"audio", "Music", {0x1F3B5}, "Music"},
        {"documents", "Documents", {0x1F4C4}, "Documents"},
        {"programs", "Programs", {0x2699, 0xFE0F}, "Programs"},
        {"compressed", "Compressed", {0x1F5DC, 0xFE0F}, "Compressed"},
        {"other", "Other", {0x1F4E6}, nullptr},
    };
    // This one must be an ASSERT: the loop below indexes ORDER() by row, and a shorter list would
    // be read past its end.
    ASSERT_EQ(ORDER().size(), std::size(rows));
    EXPECT_EQ(LABELS().size(), ORDER().size());
    EXPECT_EQ(ICONS().size(), ORDER().size());
    // Seven keys less "all" and "other", which have no folder of their own.
    EXPECT_EQ(FOLDERS().size(), 5);
    for (size_t i = 0; i < std::size(rows); ++i) {
        const QString key = QLatin1String(rows[i].key);
        SCOPED_TRACE(rows[i].key);
        EXPECT_EQ(ORDER().at(i), key);
        EXPECT_EQ(LABELS().value(key), QLatin1String(rows[i].label));
        EXPECT_EQ(code_points(ICONS().value(key)), rows[i].icon);
        // Presence is checked apart from the value, since value() gives empty text both for an
        // absent key and for an entry that is empty.
        EXPECT_EQ(FOLDERS().contains(key), rows[i].folder != nullptr);
        if (rows[i].folder) {
            EXPECT_EQ(FOLDERS().value(key), QLatin1String(rows[i].folder));
        }
    }
}

TEST(CategoryTable, EveryListedExtensionBelongsToItsCategoryOnly) {
    const struct {
        const char* category;
        const char* extensions;
    } rows[] = {
        {"video", ".3gp .avi .flv .m3u8 .m4v .mkv .mov .mp4 .mpeg .mpg .ogv .ts .webm .wmv"},
        {"audio", ".aac .aiff .flac .m4a .mp3 .ogg .opus .wav .wma"},
        {"documents", ".csv .doc .docx .epub .mobi .ods .odt .pdf .ppt .pptx .rtf .txt .xls .xlsx"},
        {"programs", ".apk .appimage .bat .deb .dmg .exe .msi .pkg .rpm .sh"},
        {"compressed", ".7z .bz2 .cab .gz .iso .rar .tar .tgz .xz .zip"},
    };
    // Counts the rows as they are checked: 14 + 9 + 14 + 10 + 10 = 57. The map holds each key
    // once, so an equal size at the end means that it has no extension missing from this table.
    int total = 0;
    for (const auto& r : rows) {
        for (const QString& ext : QString::fromLatin1(r.extensions).split(QLatin1Char(' '))) {
            ++total;
            EXPECT_EQ(EXTENSIONS().value(ext), QLatin1String(r.category)) << ext.toStdString();
            EXPECT_EQ(categorize(QStringLiteral("name") + ext), QLatin1String(r.category)) << ext.toStdString();
            // The upper-case name proves that letter case is ignored, although the table's own
            // keys are lower case with their dot.
            EXPECT_EQ(categorize(QStringLiteral("NAME") + ext.toUpper()), QLatin1String(r.category))
                << ext.toStdString();
        }
    }
    EXPECT_EQ(EXTENSIONS().size(), total);  // nothing beyond the table
}

TEST(CategoryTable, CategorizeNamesAndLinks) {
    // Only the last extension counts, so "archive.tar.gz" goes by ".gz". Leading dots belong to
    // the name: "..mp4" has no extension, "..x.mp4" has one. In a link only the last part of the
    // path matters: "clip.MP4?sig=a.pdf" is a video, while a ".zip" in the query or a ".mp4" in a
    // folder name is ignored.
    const struct {
        QString name;
        const char* category;
    } cases[] = {
        {QStringLiteral("report.PDF"), "documents"},
        {QStringLiteral("archive.tar.gz"), "compressed"},
        {QStringLiteral("README"), "other"},
        {QStringLiteral(""), "other"},
        {QString(), "other"},
        {QStringLiteral(".mp4"), "other"},
        {QStringLiteral("..mp4"), "other"},
        {QStringLiteral("..x.mp4"), "video"},
        {QStringLiteral("notes.md"), "other"},
        {QStringLiteral("setup.AppImage"), "programs"},
        {QStringLiteral("https://cdn.example.com/v/clip.MP4?sig=a.pdf"), "video"},
        {QStringLiteral("https://cdn.example.com/dl?file=a.zip"), "other"},
        {QStringLiteral("https://cdn.example.com/folder.mp4/readme"), "other"},
        {QStringLiteral("https://cdn.example.com/live/index.m3u8"), "video"},
        {QStringLiteral("C:\\Music\\song.flac"), "audio"},
        {QStringLiteral("\u4F60\u597D.docx"), "documents"},
        {QStringLiteral("trailing."), "other"},
    };
    for (const auto& c : cases) EXPECT_EQ(categorize(c.name), QLatin1String(c.category)) << c.name.toStdString();
}

TEST(CategoryTable, FinishedFilesSortIntoFixedSubFoldersOnly) {
    const QString base = QStringLiteral("/data/Downloads");
    // Only the five fixed categories get a sub-folder. A custom key such as "my_stuff", an empty
    // one and "all" leave the file in the base folder.
    const struct {
        const char* category;
        QString expected;
    } cases[] = {
        {"video", base + QStringLiteral("/Video")},
        {"audio", base + QStringLiteral("/Music")},
        {"documents", base + QStringLiteral("/Documents")},
        {"programs", base + QStringLiteral("/Programs")},
        {"compressed", base + QStringLiteral("/Compressed")},
        {"other", base},
        {"all", base},
        {"my_stuff", base},
        {"", base},
    };
    // The result uses the platform's separator, so it is turned back to forward slashes to let one
    // table serve every platform.
    for (const auto& c : cases)
        EXPECT_EQ(QDir::fromNativeSeparators(category_folder(base, QLatin1String(c.category))), c.expected)
            << c.category;
    // A base that already ends in a slash must not get a second one.
    EXPECT_EQ(QDir::fromNativeSeparators(category_folder(QStringLiteral("/data/"), QStringLiteral("video"))),
              QStringLiteral("/data/Video"));
}

// What people see of a joined path uses one separator, the platform's: on Windows, Qt's own
// folders come with forward slashes and must not show as "C:/Users/x/Downloads\a.bin".
TEST(JoinPath, ShowsThePlatformsSeparatorThroughout) {
    // "D:" gets no separator, because "D:\a.bin" would name the drive's root instead of its
    // current folder. An empty base gives the bare name, since a leading slash would make it
    // absolute. Roots that already end in a separator do not get another.
    const struct {
        const char* base;
        const char* name;
        const char* expected;
    } cases[] = {
#ifdef _WIN32
        {"C:/Users/x/Downloads", "a.bin", "C:\\Users\\x\\Downloads\\a.bin"},
        {"C:/Users/x/Downloads/", "a.bin", "C:\\Users\\x\\Downloads\\a.bin"},
        {"D:\\", "Video", "D:\\Video"},
        {"D:", "a.bin", "D:a.bin"},
        {"//server/share", "a.bin", "\\\\server\\share\\a.bin"},
#else
        {"/data/Downloads", "a.bin", "/data/Downloads/a.bin"},
        {"/data/Downloads/", "a.bin", "/data/Downloads/a.bin"},
        {"/", "a.bin", "/a.bin"},
        {"back\\slash", "a.bin", "back\\slash/a.bin"},  // a legal name character here
#endif
        {"", "a.bin", "a.bin"},
    };
    // Compared as returned, without converting separators, since the separators are what is being
    // tested.
    for (const auto& c : cases)
        EXPECT_EQ(join_path(QString::fromUtf8(c.base), QString::fromUtf8(c.name)), QString::fromUtf8(c.expected))
            << c.base << " + " << c.name;
}

TEST(CategoryTable, LabelsForCustomKeysAreTitleCased) {
    // A standard key takes its label from the table, so "audio" gives "Music" and not "Audio".
    // Otherwise underscores become spaces, each letter that follows a non-letter is raised and the
    // rest are lowered. That is why "2nd_place" becomes "2Nd Place", and why the hyphen in
    // "e-books" stays but starts a new capital.
    const struct {
        QString key;
        QString label;
    } cases[] = {
        {QStringLiteral("my_stuff"), QStringLiteral("My Stuff")},
        {QStringLiteral("my stuff"), QStringLiteral("My Stuff")},
        {QStringLiteral("e-books"), QStringLiteral("E-Books")},
        {QStringLiteral("2nd_place"), QStringLiteral("2Nd Place")},
        {QStringLiteral("mIXed CASE"), QStringLiteral("Mixed Case")},
        {QStringLiteral("\u00FCber_\u00E9t\u00E9"), QStringLiteral("\u00DCber \u00C9t\u00E9")},
        {QStringLiteral("audio"), QStringLiteral("Music")},
        {QStringLiteral("all"), QStringLiteral("All Downloads")},
        {QStringLiteral("video"), QStringLiteral("Video")},
        {QString(), QString()},
    };
    for (const auto& c : cases) EXPECT_EQ(category_label(c.key), c.label) << c.key.toStdString();
}

// ---- the save planner ------------------------------------------------------------

class SavePlanner : public ::testing::Test {
  protected:
    // Declared before the store, so it is destroyed after it and the folder still exists while the
    // store is torn down.
    QTemporaryDir tmp;
    QString file() const { return tmp.filePath(QStringLiteral("settings.json")); }
    QString base() const { return tmp.filePath(QStringLiteral("Downloads")); }
    std::unique_ptr<Settings> s;

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // usable folder.
        ASSERT_TRUE(tmp.isValid());
        s = std::make_unique<Settings>(file());
        s->set<Key::download_dir>(base());
    }
    // The file edited by hand, then read again: `members` replace what it held.
    void hand_edit(const char* members) {
        // Starting from the snapshot keeps the members that are not named, such as the download
        // folder. Writing raw JSON bypasses the setters, which lets a test store values of the
        // wrong type.
        ojson edited = s->snapshot();
        edited.update(ojson::parse(members));
        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(edited.dump()));
        // Closed before the reload, or the bytes could still sit in the buffer and the store would
        // read an incomplete file.
        f.close();
        s->reload();
    }
    // The store as the next start of the program would see it.
    Settings reopened() const { return Settings(file(), false); }
    QString under(const QString& sub) const { return QDir::fromNativeSeparators(base() + QLatin1Char('/') + sub); }
    // Gives the planned folder with forward slashes, to be compared with under() and base().
    QString plan(const QString& key) const { return QDir::fromNativeSeparators(default_dir_for(*s, key)); }
};

TEST_F(SavePlanner, DefaultFolderPerCategoryWithSortingOnAndOff) {
    const struct {
        const char* key;
        const char* sub_when_sorting;  // nullptr: the download folder itself
    } cases[] = {
        {"video", "Video"},           {"audio", "Music"},     {"documents", "Documents"}, {"programs", "Programs"},
        {"compressed", "Compressed"}, {"other", nullptr},     {"all", nullptr},           {"", nullptr},
        {"my_stuff", "My Stuff"},     {"e-books", "E-Books"},
    };
    for (bool sorting : {true, false}) {
        s->set<Key::categorize_into_folders>(sorting);
        for (const auto& c : cases) {
            // With sorting on, "audio" gives base/Music and "my_stuff" gives base/My Stuff; with
            // it off, both give the base folder.
            const QString want = (sorting && c.sub_when_sorting) ? under(QLatin1String(c.sub_when_sorting))
                                                                 : QDir::fromNativeSeparators(base());
            EXPECT_EQ(plan(QLatin1String(c.key)), want) << c.key << " sorting=" << sorting;
        }
    }
}

TEST_F(SavePlanner, PlanningAndSortingDifferForCustomCategories) {
    // The same key gives two answers. Sorting finished files knows only the fixed folders and
    // leaves "work" in the base, while planning a new download makes a folder from its label,
    // "Work".
    s->set<Key::categorize_into_folders>(true);
    EXPECT_EQ(QDir::fromNativeSeparators(category_folder(base(), QStringLiteral("work"))),
              QDir::fromNativeSeparators(base()));
    EXPECT_EQ(plan(QStringLiteral("work")), under(QStringLiteral("Work")));
}

TEST_F(SavePlanner, CustomKeysThatAreNotFolderNamesStayInsideTheDownloadFolder) {
    s->set<Key::categorize_into_folders>(true);
    // The slash in "a/b" turns into an underscore after the label is made; done earlier, the
    // underscore would become a space and give "A B". Leading dots are dropped, so "../evil"
    // cannot climb out of the folder. Keys of nothing but dots and blanks leave no name, and the
    // download folder itself is used.
    const struct {
        const char* key;
        QString expected;
    } cases[] = {
        {"../evil", under(QStringLiteral("_Evil"))}, {"a/b", under(QStringLiteral("A_B"))},
        {"what?", under(QStringLiteral("What_"))},   {"..", QDir::fromNativeSeparators(base())},
        {" . ", QDir::fromNativeSeparators(base())},
    };
    for (const auto& c : cases) EXPECT_EQ(plan(QLatin1String(c.key)), c.expected) << c.key;
}

TEST_F(SavePlanner, RememberedFolderWinsWhetherSortingIsOnOrOff) {
    const QString mine = tmp.filePath(QStringLiteral("Films"));
    // Nothing remembered reads as empty text, which is how the planner can tell that the default
    // applies.
    EXPECT_EQ(remembered_dir(*s, QStringLiteral("video")), QString());
    remember_dir(*s, QStringLiteral("video"), mine);
    for (bool sorting : {true, false}) {
        s->set<Key::categorize_into_folders>(sorting);
        EXPECT_EQ(default_dir_for(*s, QStringLiteral("video")), mine) << sorting;
        // A folder remembered for one category must not affect another, so documents still follow
        // the sorting switch.
        EXPECT_EQ(plan(QStringLiteral("documents")),
                  sorting ? under(QStringLiteral("Documents")) : QDir::fromNativeSeparators(base()));
    }
    // replaced, not added; saved at once
    const QString other = tmp.filePath(QStringLiteral("Cinema"));
    remember_dir(*s, QStringLiteral("video"), other);
    remember_dir(*s, QStringLiteral("work"), mine);
    const Settings again = reopened();
    EXPECT_EQ(remembered_dir(again, QStringLiteral("video")), other);
    EXPECT_EQ(remembered_dir(again, QStringLiteral("work")), mine);
    // Three calls leave two entries, because the second one for "video" replaced the first.
    EXPECT_EQ(again.stored_value(Key::category_paths).size(), 2u);
    // The loop left sorting off, so this also shows that a custom category keeps its remembered
    // folder without it.
    EXPECT_EQ(default_dir_for(again, QStringLiteral("work")), mine);
}

TEST_F(SavePlanner, RecentFoldersMostRecentFirstWithoutDuplicates) {
    EXPECT_TRUE(recent_dirs(*s).isEmpty());
    for (int i = 1; i <= 3; ++i) add_recent_dir(*s, QStringLiteral("/d%1").arg(i));
    EXPECT_EQ(recent_dirs(*s), (QStringList{"/d3", "/d2", "/d1"}));

    add_recent_dir(*s, QStringLiteral("/d1"));  // moves to the front
    EXPECT_EQ(recent_dirs(*s), (QStringList{"/d1", "/d3", "/d2"}));
    add_recent_dir(*s, QStringLiteral("/D1"));  // exact comparison: a different text is a different entry
    EXPECT_EQ(recent_dirs(*s), (QStringList{"/D1", "/d1", "/d3", "/d2"}));
    // An empty path is ignored and does not take up a place.
    add_recent_dir(*s, QString());
    EXPECT_EQ(recent_dirs(*s).size(), 4);

    // Six new folders on top of four make ten, and the default limit of eight drops the last two.
    for (int i = 4; i <= 9; ++i) add_recent_dir(*s, QStringLiteral("/d%1").arg(i));
    const QStringList expected{"/d9", "/d8", "/d7", "/d6", "/d5", "/d4", "/D1", "/d1"};
    EXPECT_EQ(recent_dirs(*s), expected);  // the ninth pushed the oldest (/d3, /d2) out
    EXPECT_EQ(recent_dirs(reopened()), expected);

    // The last argument limits the length for this call, and the stored list is cut to it: nine
    // entries become three.
    add_recent_dir(*s, QStringLiteral("/x"), 3);
    EXPECT_EQ(recent_dirs(*s), (QStringList{"/x", "/d9", "/d8"}));
}

TEST_F(SavePlanner, CustomCategoriesAreAddedOnceAndOffered) {
    // "all" is missing on purpose: it is a sidebar view, not something a download can be filed
    // under.
    const QStringList standard{"video", "audio", "documents", "programs", "compressed", "other"};
    EXPECT_EQ(selectable_categories(*s), standard);

    // The name is trimmed and lowered to form the key, which is returned even when nothing is
    // added, as for a repeat or a standard category. Blank input gives empty text.
    EXPECT_EQ(add_custom_category(*s, QStringLiteral("  Work  ")), QStringLiteral("work"));
    EXPECT_EQ(add_custom_category(*s, QStringLiteral("WORK")), QStringLiteral("work"));
    EXPECT_EQ(add_custom_category(*s, QStringLiteral("Video")), QStringLiteral("video"));
    EXPECT_EQ(add_custom_category(*s, QStringLiteral("ALL")), QStringLiteral("all"));
    EXPECT_EQ(add_custom_category(*s, QStringLiteral("   ")), QString());
    EXPECT_EQ(add_custom_category(*s, QStringLiteral("e-Books")), QStringLiteral("e-books"));

    const Settings again = reopened();
    // Six calls leave two stored keys, in the order they were added.
    EXPECT_EQ(again.stored_value(Key::custom_categories), ojson::parse(R"(["work", "e-books"])"));
    EXPECT_EQ(selectable_categories(again), (standard + QStringList{"work", "e-books"}));
}

TEST_F(SavePlanner, OfferedListSkipsStoredKeysThatAreStandard) {
    // add_custom_category would not store "video" or "all", so the file is edited by hand. The
    // remaining keys keep their stored order, with "zeta" ahead of "alpha".
    hand_edit(R"({"custom_categories": ["zeta", "video", "all", "alpha"]})");
    EXPECT_EQ(selectable_categories(*s),
              (QStringList{"video", "audio", "documents", "programs", "compressed", "other", "zeta", "alpha"}));
}

TEST_F(SavePlanner, DamagedStoredValuesReadAsEmptyAndAreReplacedOnWrite) {
    // Text stands where an object belongs, a number where a list belongs, and a number sits inside
    // a list of names. The last case must lose only the bad element, so "ok" is still offered.
    hand_edit(R"({"category_paths": "oops", "recent_save_dirs": 5, "custom_categories": ["ok", 3]})");
    EXPECT_EQ(remembered_dir(*s, QStringLiteral("video")), QString());
    EXPECT_TRUE(recent_dirs(*s).isEmpty());
    EXPECT_EQ(selectable_categories(*s).last(), QStringLiteral("ok"));

    // Writing over a value of the wrong type must start a new object or list instead of failing on
    // the old one.
    remember_dir(*s, QStringLiteral("video"), QStringLiteral("/v"));
    add_recent_dir(*s, QStringLiteral("/r"));
    EXPECT_EQ(remembered_dir(*s, QStringLiteral("video")), QStringLiteral("/v"));
    EXPECT_EQ(recent_dirs(*s), QStringList{QStringLiteral("/r")});
}

TEST_F(SavePlanner, WritesFromSeveralThreadsLoseNothing) {
    std::vector<std::thread> threads;
    // Every call reads a whole collection, changes it and writes it back. If two calls could
    // interleave, one would overwrite the other's entry and the totals below would fall short.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 5; ++i) {
                add_custom_category(*s, QStringLiteral("c%1_%2").arg(t).arg(i));
                // The folders repeat between threads but the keys do not, so 6 threads with 5
                // rounds each leave 30 entries.
                remember_dir(*s, QStringLiteral("k%1_%2").arg(t).arg(i), QStringLiteral("/f%1").arg(i));
            }
        });
    }
    for (auto& th : threads) th.join();
    const Settings again = reopened();
    // The six standard categories plus the 30 added ones, read from the file after all threads
    // have been joined.
    EXPECT_EQ(selectable_categories(again).size(), 6 + 30);
    EXPECT_EQ(again.stored_value(Key::category_paths).size(), 30u);
}
