/*
 * Checks the helpers that turn numbers into display text, parse speed limits, clean file names,
 * classify links, pick free paths and open files on the desktop. Most tests run a table of inputs
 * and expected results through one helper, so a new rule usually means a new row. The small
 * functions at the top build long names, measure them in the platform's units and try them on the
 * real file system. The file tests share a fixture with a temporary folder, and the desktop tests
 * extend it with a launcher that records requests instead of starting programs. That launcher must
 * go in before a test asks for anything and be taken out again afterwards, because it is set for
 * the whole program.
 */
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include "core/errors.h"
#include "core/helpers.h"
#include "platform/desktop.h"

using namespace tolv;

namespace {

// Shape of the name made up when nothing usable is left. The eight hex digits differ from call to
// call, so tests can match the pattern but not an exact text.
const QRegularExpression RANDOM_NAME(QStringLiteral("^file-[0-9a-f]{8}$"));

// `n` counts copies, not UTF-16 units: 120 copies of an emoji give a string of size 240. Zero or a
// negative `n` gives an empty string.
QString repeat(const QString& s, int n) {
    QString out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Finds half of a UTF-16 pair standing alone, which is what a cut through the middle of an emoji
// leaves behind.
bool has_lone_surrogate(const QString& s) {
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s.at(i).isHighSurrogate()) {
            // The end of the string is tested first, so a high half in last place counts as lone
            // and `at(i + 1)` is not read past the end.
            if (i + 1 >= s.size() || !s.at(i + 1).isLowSurrogate()) return true;
            // Steps over the low half just matched; otherwise the next round would report it as
            // lone.
            ++i;
        } else if (s.at(i).isLowSurrogate()) {
            return true;
        }
    }
    return false;
}

// Creates an empty file, or empties one that exists. The result is false when the file cannot be
// opened, for example because its folder is missing or its name is too long. The file is closed
// when `f` goes out of scope.
bool touch(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly);
}

// A name's length as the platform's name limit counts it: UTF-8 bytes, on Windows UTF-16 units.
qsizetype name_length(const QString& name) {
#ifdef _WIN32
    // Windows counts an emoji as 2 here, where the UTF-8 count is 4.
    return name.size();
#else
    return name.toUtf8().size();
#endif
}

// Whether the file system beneath `dir` takes a name of non-ASCII text as long as the platform's
// limit allows. Not so under wine: it keeps Windows names on the Linux file system beneath it,
// which counts UTF-8 bytes, so a name within the Windows limit can still be too long there.
bool takes_names_up_to_the_limit(const QString& dir) {
    // Fills the name with a letter that takes two bytes in UTF-8 but one UTF-16 unit, then pads
    // with "a" to hit the limit exactly. With a limit of 255 that is 127 such letters and one "a"
    // when bytes are counted, or 255 of them when units are.
    QString name;
    while (name_length(name + QChar(0xE9)) <= NAME_MAX_UNITS) name += QChar(0xE9);
    while (name_length(name) < NAME_MAX_UNITS) name += QLatin1Char('a');
    const QString p = QDir(dir).filePath(name);
    // Opening the file is not proof enough: the folder must also list the name unchanged, which
    // catches a file system that stores it shortened or altered.
    const bool ok = touch(p) && QDir(dir).entryList(QDir::Files).contains(name);
    // Runs whether or not the probe worked; removing a file that was not created merely returns
    // false.
    QFile::remove(p);
    return ok;
}

// Creates the partial file, its journal and the journal's temporary sibling for `name` in `dir`
// (where the file system there takes names up to the platform's limit at all).
void expect_work_files_creatable(const QString& dir, const QString& name) {
    // Prints a note and returns rather than failing, because a refusal here would tell about the
    // file system and not about the name under test.
    if (!takes_names_up_to_the_limit(dir)) {
        std::printf(
            "note: the file system beneath %s takes shorter names than the platform allows; "
            "not creating %s\n",
            qUtf8Printable(dir), qUtf8Printable(name));
        return;
    }
    // The last suffix is the longest at 14 characters, so it decides whether a name that is near
    // the limit still fits. Each file is removed at once, leaving the folder as it was.
    for (const char* suffix : {".part", ".part.meta", ".part.meta.tmp"}) {
        const QString p = QDir(dir).filePath(name + QLatin1String(suffix));
        EXPECT_TRUE(touch(p)) << "cannot create " << p.toStdString();
        QFile::remove(p);
    }
}

// The first `n` characters (not UTF-16 units) of `s`.
QString first_chars(const QString& s, int n) {
    // One UCS-4 element is one character, so cutting the list cannot split a surrogate pair.
    // `std::min` lets `n` be larger than the text, which then comes back whole.
    const QList<uint> ucs4 = s.toUcs4();
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(ucs4.constData()), std::min<qsizetype>(n, ucs4.size()));
}

}  // namespace

// ---- display texts -------------------------------------------------------

TEST(DisplayText, SizesAndSpeedsScaleByPowersOf1024WithOneDecimal) {
    // The factors are 64-bit because 5 GB and more would overflow a 32-bit int. In the table, 1126
    // / 1024 is 1.0996 and shows as 1.1. The unit is chosen before rounding, which is why a value
    // just under 1 MB reads "1024.0 KB" and not "1.0 MB". Zero and negative counts show the dash.
    const qint64 KB = 1024, MB = KB * KB, GB = MB * KB, TB = GB * KB;
    const struct {
        qint64 n;
        const char* size;
        const char* speed;
    } cases[] = {
        {512, "512.0 B", "512.0 B/s"},
        {1023, "1023.0 B", "1023.0 B/s"},
        {1024, "1.0 KB", "1.0 KB/s"},
        {1536, "1.5 KB", "1.5 KB/s"},
        {1126, "1.1 KB", "1.1 KB/s"},
        {1280, "1.2 KB", "1.2 KB/s"},           // 1.25 exactly: the tie goes to the even digit
        {1792, "1.8 KB", "1.8 KB/s"},           // 1.75 exactly
        {MB - 51, "1024.0 KB", "1024.0 KB/s"},  // 1023.9502 rounds up within its unit
        {2 * MB, "2.0 MB", "2.0 MB/s"},
        {5 * GB, "5.0 GB", "5.0 GB/s"},
        {3 * TB + TB / 2, "3.5 TB", "3.5 TB/s"},
        {1024 * TB, "1024.0 TB", "1024.0 TB/s"},  // nothing past TB
        {0, "\u2014", "\u2014"},
        {-5, "\u2014", "\u2014"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(human_size(c.n), QString::fromUtf8(c.size)) << c.n;
        EXPECT_EQ(human_speed(c.n), QString::fromUtf8(c.speed)) << c.n;
    }
}

// Numbers and text are treated differently: the double 1536.9 loses its fraction and becomes 1536,
// while the text "12.5" is refused because it is not a whole number. 0.9 is cut to 0 and so shows
// the dash like any other zero.
TEST(DisplayText, LooseValuesAreTakenAsWholeNumbersOrShowTheDash) {
    const struct {
        QVariant v;
        const char* size;
    } cases[] = {
        {QVariant(1536.9), "1.5 KB"},  // cut toward zero, not rounded
        {QVariant(QStringLiteral(" 2048 ")), "2.0 KB"},
        {QVariant(QStringLiteral("12.5")), "\u2014"},
        {QVariant(QStringLiteral("lots")), "\u2014"},
        {QVariant(), "\u2014"},
        {QVariant(std::nan("")), "\u2014"},
        {QVariant(0.9), "\u2014"},
        {QVariant(qint64(-1)), "\u2014"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(human_size(c.v), QString::fromUtf8(c.size)) << c.v.toString().toStdString();
        // The table has no speed texts, so this only checks that size and speed agree on when to
        // show the dash.
        EXPECT_EQ(human_speed(c.v) == DASH, QString::fromUtf8(c.size) == DASH);
    }
    EXPECT_EQ(human_speed(QVariant(2097152)), QStringLiteral("2.0 MB/s"));
}

// While incomplete, the rounded value is held between 0 and 99: 99.6 would round to 100 but shows
// 99%, and -3 shows 0%. Ties go to the even number, so 42.5 gives 42 and 43.5 gives 44, while
// 98.51 is past the tie and gives 99. The complete flag overrides the value, even a missing one or
// 0.
TEST(DisplayText, ProgressNeverShowsHundredUntilCompleteAndRoundsHalfToEven) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        std::optional<double> p;
        bool complete;
        const char* text;
    } cases[] = {
        {99.6, false, "99%"}, {42.4, false, "42%"},  {100.0, false, "99%"}, {0.5, false, "0%"},
        {1.5, false, "2%"},   {2.5, false, "2%"},    {42.5, false, "42%"},  {43.5, false, "44%"},
        {98.5, false, "98%"}, {98.51, false, "99%"}, {-3.0, false, "0%"},   {std::nullopt, false, "0%"},
        {nan, false, "0%"},   {250.0, true, "100%"}, {0.0, true, "100%"},   {std::nullopt, true, "100%"},
    };
    // A missing percentage is printed as -1 in a failure message, since an empty optional must not
    // be dereferenced.
    for (const auto& c : cases)
        EXPECT_EQ(progress_label(c.p, c.complete), QString::fromUtf8(c.text))
            << (c.p ? *c.p : -1.0) << " complete=" << c.complete;
}

// Leading units that are zero are left out, but those after the first shown unit stay: 60 gives
// "1m 0s". Hours are the largest unit, so 2 * 86400 + 5 seconds gives 48h 0m 5s. Fractions are cut
// before the test for zero, which makes 0.7 a dash.
TEST(DisplayText, TimeLeftInHoursMinutesSeconds) {
    const struct {
        QVariant s;
        const char* text;
    } cases[] = {
        {3600, "1h 0m 0s"},
        {3661, "1h 1m 1s"},
        {61, "1m 1s"},
        {60, "1m 0s"},
        {59, "59s"},
        {QVariant(59.9), "59s"},
        {1, "1s"},
        {2 * 86400 + 5, "48h 0m 5s"},
        {0, "\u2014"},
        {-1, "\u2014"},
        {QVariant(0.7), "\u2014"},
        {QVariant(), "\u2014"},
        {QVariant(QStringLiteral("soon")), "\u2014"},
    };
    for (const auto& c : cases) EXPECT_EQ(human_eta(c.s), QString::fromUtf8(c.text)) << c.s.toString().toStdString();
    EXPECT_EQ(human_eta(qint64(3661)), QStringLiteral("1h 1m 1s"));
}

TEST(DisplayText, NowIsUtcSecondsWithZ) {
    const QString t = now_iso();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$")).match(t).hasMatch())
        << t.toStdString();
    // The trailing Z makes Qt read the text as UTC, so the comparison with the current UTC time
    // does not depend on the machine's time zone.
    const QDateTime parsed = QDateTime::fromString(t, Qt::ISODate);
    ASSERT_TRUE(parsed.isValid());
    // The text has no fraction of a second and the machine may be slow, so a few seconds of
    // difference are allowed either way.
    EXPECT_LE(std::llabs(parsed.secsTo(QDateTime::currentDateTimeUtc())), 5);
    // Made once per second and shared, the text still follows the clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Comparing as text works because the fields have fixed width and run from year down to
    // second. The wait is longer than one second, so the seconds must have moved on even if the
    // first call fell at the start of one.
    EXPECT_GT(now_iso(), t);
}

// ---- speed limits ----------------------------------------------------------

TEST(ParseSpeed, WholeGrammarIgnoringCase) {
    // The accepted form is a number, then optionally a scale letter, a "b", and "/s" or "ps". A
    // bare number means bytes per second, and scales are powers of 1024: "1.5g" is 1.5 *
    // 1073741824 = 1610612736. A fraction needs digits on both sides of the point. Blanks may
    // stand around the number and before the "b", but not between "kb" and "/s" or inside "/s".
    const struct {
        QString text;
        std::optional<qint64> bps;
    } cases[] = {
        {QStringLiteral("2 MB/s"), 2097152},
        {QStringLiteral("500kb"), 512000},
        {QStringLiteral("1.5g"), 1610612736},
        {QStringLiteral("300"), 300},
        {QStringLiteral("1 Mbps"), 1048576},
        {QStringLiteral("0"), 0},
        {QStringLiteral("  2 m  "), 2097152},
        {QStringLiteral("\t2\tm\t"), 2097152},
        {QStringLiteral("2KBPS"), 2048},
        {QStringLiteral("2 k b/S"), 2048},
        {QStringLiteral("1t"), 1099511627776LL},
        {QStringLiteral("3b"), 3},
        {QStringLiteral("5/s"), 5},
        {QStringLiteral("5 /s"), 5},
        {QStringLiteral("5ps"), 5},
        {QStringLiteral("0.3k"), 307},  // 307.2 cut to an integer
        {QStringLiteral("007k"), 7168},
        {QStringLiteral("\uFF12k"), 2048},  // a full-width digit is a digit
        {QStringLiteral(".5m"), std::nullopt},
        {QStringLiteral("1,5 MB"), std::nullopt},
        {QStringLiteral("-1"), std::nullopt},
        {QStringLiteral("fast"), std::nullopt},
        {QStringLiteral(""), std::nullopt},
        {QStringLiteral("   "), std::nullopt},
        {QString(), std::nullopt},
        {QStringLiteral("1."), std::nullopt},
        {QStringLiteral("1.2.3"), std::nullopt},
        {QStringLiteral("1e3"), std::nullopt},
        {QStringLiteral("2 kk"), std::nullopt},
        {QStringLiteral("2 kbb"), std::nullopt},
        {QStringLiteral("2 k/s b"), std::nullopt},
        {QStringLiteral("2 kb /s"), std::nullopt},
        {QStringLiteral("2 mb/ s"), std::nullopt},
        {QStringLiteral("2 mbit"), std::nullopt},
        {QStringLiteral("kb"), std::nullopt},
        {QStringLiteral("99999999999999t"), std::nullopt},  // past what a 64-bit count holds
    };
    // The whole optional is compared, so "0" must give a value of 0, which is different from the
    // empty result for refused text.
    for (const auto& c : cases) EXPECT_EQ(parse_speed(c.text), c.bps) << '"' << c.text.toStdString() << '"';
}

// ---- file names --------------------------------------------------------------

TEST(SanitizeFilename, MakesOneSafeName) {
    // Both slash kinds separate folders, and only the last part is kept. Each forbidden or control
    // character becomes its own underscore, so `*"` turns into two. Blanks and dots at the end go.
    // Dots at the very start of the text go too, yet ".name" after a folder keeps its dot. When
    // nothing is left, the fallback is used.
    const struct {
        QString name;
        QString fallback;
        QString expected;
    } cases[] = {
        {QStringLiteral("  C:\\Users\\me\\Report: Q1?.pdf  "), {}, QStringLiteral("Report_ Q1_.pdf")},
        {QStringLiteral("folder\\Report: Q1?.pdf"), {}, QStringLiteral("Report_ Q1_.pdf")},
        {QStringLiteral("a/b/c.txt"), {}, QStringLiteral("c.txt")},
        {QStringLiteral("../../etc/passwd"), {}, QStringLiteral("passwd")},
        {QStringLiteral("x<y>z|w*\"q\".txt"), {}, QStringLiteral("x_y_z_w__q_.txt")},
        {QStringLiteral("tab\there\x01.bin"), {}, QStringLiteral("tab_here_.bin")},
        {QStringLiteral(" ..hidden.. "), {}, QStringLiteral("hidden")},
        {QStringLiteral("dir/ .name "), {}, QStringLiteral(".name")},
        {QStringLiteral("\u00DCber Stra\u00DFe \u4F60\u597D.pdf"),
         {},
         QStringLiteral("\u00DCber Stra\u00DFe \u4F60\u597D.pdf")},
        {QStringLiteral(""), QStringLiteral("fallback.bin"), QStringLiteral("fallback.bin")},
        {QString(), QStringLiteral("fallback.bin"), QStringLiteral("fallback.bin")},
        {QStringLiteral("a/"), QStringLiteral("fallback.bin"), QStringLiteral("fallback.bin")},
        {QStringLiteral("x/..  ."), QStringLiteral("fallback.bin"), QStringLiteral("fallback.bin")},  // never ".."
        {QStringLiteral("C:name.txt"), {}, QStringLiteral("C_name.txt")},  // drive prefixes only on Windows
    };
    // The last argument picks the non-Windows rules explicitly, so these rows give the same result
    // on whatever platform runs them.
    for (const auto& c : cases)
        EXPECT_EQ(detail::sanitize_filename(c.name, c.fallback, false), c.expected) << c.name.toStdString();
}

TEST(SanitizeFilename, WindowsDropsTheDrivePrefix) {
    // A drive prefix is a single letter and a colon, in either case. "ab:" is not one, so there
    // the colon is merely replaced like any other forbidden character.
    EXPECT_EQ(detail::sanitize_filename(QStringLiteral("C:name.txt"), {}, true), QStringLiteral("name.txt"));
    EXPECT_EQ(detail::sanitize_filename(QStringLiteral("d:\\x\\y.txt"), {}, true), QStringLiteral("y.txt"));
    EXPECT_EQ(detail::sanitize_filename(QStringLiteral("ab:c.txt"), {}, true), QStringLiteral("ab_c.txt"));
}

// Files move between systems: names that Windows misreads, and names that display as another
// name, are cleaned on every platform.
TEST(SanitizeFilename, NamesWindowsMisreadsOrThatDisplayAsAnotherAreCleanedEverywhere) {
    // The part before the first dot decides, ignoring case and blanks before that dot:
    // "Lpt9.tar.gz" and "aux .log" both count as devices and get an underscore in front. The order
    // of steps matters. Trailing dots go first, so "nul." becomes "_nul", and direction controls
    // are removed before the device check, so a wrapped "CON" is still recognised.
    const struct {
        QString name;
        QString expected;
    } cases[] = {
        {QStringLiteral("CON"), QStringLiteral("_CON")},
        {QStringLiteral("NUL.txt"), QStringLiteral("_NUL.txt")},
        {QStringLiteral("com1.txt"), QStringLiteral("_com1.txt")},
        {QStringLiteral("Lpt9.tar.gz"), QStringLiteral("_Lpt9.tar.gz")},
        {QStringLiteral("aux .log"), QStringLiteral("_aux .log")},
        {QStringLiteral("dir/prn"), QStringLiteral("_prn")},
        {QStringLiteral("COM¹.txt"), QStringLiteral("_COM¹.txt")},
        {QStringLiteral("conout$"), QStringLiteral("_conout$")},
        {QStringLiteral("CONSOLE.txt"), QStringLiteral("CONSOLE.txt")},  // only the exact device names
        {QStringLiteral("com10.txt"), QStringLiteral("com10.txt")},
        {QStringLiteral("com0"), QStringLiteral("com0")},
        {QStringLiteral("my nul.txt"), QStringLiteral("my nul.txt")},
        {QStringLiteral("report.pdf. . ."), QStringLiteral("report.pdf")},
        {QStringLiteral("dir/ name.txt.  "), QStringLiteral("name.txt")},
        {QStringLiteral("ab:."), QStringLiteral("ab_")},
        {QStringLiteral("nul."), QStringLiteral("_nul")},
        {QStringLiteral("a\u202Etxt.exe"), QStringLiteral("atxt.exe")},
        {QStringLiteral("\u202Aa\u202Bb\u202Cc\u202Dd\u2066e\u2067f\u2068g\u2069.bin"), QStringLiteral("abcdefg.bin")},
        {QStringLiteral("x.exe\u202E"), QStringLiteral("x.exe")},
        {QStringLiteral("\u2067CON\u2069.txt"), QStringLiteral("_CON.txt")},  // no hiding a device behind controls
        {QStringLiteral("\u05E9\u05DC\u05D5\u05DD.pdf"),
         QStringLiteral("\u05E9\u05DC\u05D5\u05DD.pdf")},  // plain RTL text stays
    };
    // Each row has one expected name for both rule sets, so a cleaning step that depended on the
    // platform would fail in one of the two rounds.
    for (const bool windows : {false, true}) {
        for (const auto& c : cases)
            EXPECT_EQ(detail::sanitize_filename(c.name, {}, windows), c.expected)
                << c.name.toStdString() << (windows ? " (Windows rules)" : "");
    }
    // A fallback is held to the same rules, and so is a long name cut to length.
    EXPECT_EQ(sanitize_filename(QStringLiteral("..."), QStringLiteral("aux.bin")), QStringLiteral("_aux.bin"));
    // The first 200 characters end in the dot, so trailing dots have to be stripped after the cut
    // as well as before it. That leaves the 199 letters.
    const QString cut = sanitize_filename(repeat(QStringLiteral("a"), 199) + QStringLiteral(". tail"));
    EXPECT_EQ(cut, repeat(QStringLiteral("a"), 199));
}

TEST(SanitizeFilename, NothingLeftGivesAFreshRandomName) {
    // A set holds equal names once, so a size of 5 for five inputs shows that no two calls gave
    // the same name.
    QSet<QString> seen;
    for (const QString& name :
         {QStringLiteral("..."), QStringLiteral(""), QString(), QStringLiteral(" / "), QStringLiteral("dir/")}) {
        const QString out = sanitize_filename(name);
        EXPECT_TRUE(RANDOM_NAME.match(out).hasMatch()) << name.toStdString() << " -> " << out.toStdString();
        seen.insert(out);
    }
    EXPECT_EQ(seen.size(), 5);
    // an empty fallback is no fallback
    EXPECT_TRUE(RANDOM_NAME.match(sanitize_filename(QStringLiteral("..."), QStringLiteral(""))).hasMatch());
}

TEST(SanitizeFilename, KeepsAtMost200CharactersWithoutSplittingOne) {
    // 200 ASCII letters are well within the file system budget, so here it is the character cap
    // that cuts and not the name limit.
    EXPECT_EQ(sanitize_filename(repeat(QStringLiteral("a"), 300)), repeat(QStringLiteral("a"), 200));
    EXPECT_EQ(sanitize_filename(repeat(QStringLiteral("a"), 200)), repeat(QStringLiteral("a"), 200));
    // 199 letters, a character outside the basic plane (two UTF-16 units), then more
    const QString emoji = QStringLiteral("\U0001F600");
    // The emoji is character 200 but occupies UTF-16 units 200 and 201. A cut at 200 units would
    // keep only its first half; a cut by characters keeps it whole and drops "bcd".
    const QString out = sanitize_filename(repeat(QStringLiteral("a"), 199) + emoji + QStringLiteral("bcd"));
    EXPECT_EQ(out, repeat(QStringLiteral("a"), 199) + emoji);
    EXPECT_EQ(out.toUcs4().size(), 200);
}

TEST(SanitizeFilename, LongNonAsciiNamesFitTheFileSystemWithWorkSuffixes) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString cjk = QStringLiteral("\u4E2D");        // 3 bytes in UTF-8
    const QString emoji = QStringLiteral("\U0001F600");  // 4 bytes, two UTF-16 units
    // The extension column holds only the last suffix: for ".tar.gz" that is ".gz", and the ".tar"
    // before it may be lost with the rest of the stem.
    const struct {
        QString name;
        QString ext;
    } cases[] = {
        {repeat(cjk, 100) + QStringLiteral(".pdf"), QStringLiteral(".pdf")},
        {repeat(cjk, 300), QString()},
        {repeat(emoji, 250), QString()},
        {repeat(emoji, 70) + QStringLiteral(".tar.gz"), QStringLiteral(".gz")},
        {repeat(QStringLiteral("\u00E9"), 150) + QStringLiteral(".mp4"), QStringLiteral(".mp4")},
    };
    for (const auto& c : cases) {
        const QString out = sanitize_filename(c.name);
        SCOPED_TRACE(out.toStdString());
        // Work files append their suffix to the finished name, so its length is set aside
        // beforehand: 255 - 14 leaves 241. For 100 CJK characters plus ".pdf" counted in bytes,
        // 237 remain for the stem, which is 79 characters of 3 bytes.
        const qsizetype budget = NAME_MAX_UNITS - LONGEST_WORK_SUFFIX.size();
        EXPECT_LE(name_length(out), budget);
        // cut no more than needed: to the budget, or to 200 characters when those fit it already
        const qsizetype capped = name_length(first_chars(c.name, 200));
        // Tells whether the name limit or only the 200 character cap applies. The same row can
        // take different branches: 100 CJK characters plus ".pdf" are 304 bytes but only 104
        // UTF-16 units.
        if (capped > budget) {
            // An exact length cannot be demanded, since a character that does not fit is dropped
            // whole. One takes at most 4 units, so no more than 3 should stay unused. 200 emoji in
            // bytes are cut to 60, which is 240 of 241.
            EXPECT_GT(name_length(out), budget - 5);
        } else {
            EXPECT_EQ(name_length(out), capped);
        }
        EXPECT_FALSE(has_lone_surrogate(out));
        // With the extension taken off, the rest must be an unchanged beginning of the original
        // name: characters are dropped from the end of the stem and none is replaced.
        EXPECT_TRUE(c.name.startsWith(out.chopped(c.ext.size())));
        if (!c.ext.isEmpty()) {
            EXPECT_TRUE(out.endsWith(c.ext));
        }
        // The arithmetic above is only as good as the limit it assumes, so the names are also
        // tried on the real file system.
        expect_work_files_creatable(dir.path(), out);
    }
}

TEST(SanitizeFilename, NameLimitIsCountedInUtf16UnitsOnWindows) {
    const QString emoji = QStringLiteral("\U0001F600");
    // 200 emoji are 400 units against a budget of 241. 120 pairs take 240, and one more would need
    // 242, so the odd unit stays unused.
    const QString out = detail::sanitize_filename(repeat(emoji, 200), {}, true);
    EXPECT_EQ(out, repeat(emoji, 120));  // 240 units + 14 <= 255
    const QString cjk = QStringLiteral("\u4E2D");
    // In UTF-8 these would be 600 bytes and would be cut, so the row shows that the flag changes
    // the unit of counting.
    EXPECT_EQ(detail::sanitize_filename(repeat(cjk, 200), {}, true), repeat(cjk, 200));  // 200 units fit
}

TEST(FitFileName, KeepsTheExtensionUnlessItIsMostOfTheName) {
    // `max_units` is the full name limit, from which the 14 units of the longest work suffix are
    // taken: 24 leaves 10, which is six letters plus ".txt". The accented row has 6 bytes for its
    // stem and keeps three letters, while in UTF-16 the whole name is 8 units and just fits 22 -
    // 14. An extension that is too long is cut like ordinary text, and a leading dot does not
    // start one.
    const struct {
        QString name;
        int max_units;
        bool utf16;
        QString expected;
    } cases[] = {
        {QStringLiteral("short.txt"), 255, false, QStringLiteral("short.txt")},
        {QStringLiteral("abcdefghij.txt"), 24, false, QStringLiteral("abcdef.txt")},  // budget 10
        {QStringLiteral("\u00E9\u00E9\u00E9\u00E9.txt"), 24, false,
         QStringLiteral("\u00E9\u00E9\u00E9.txt")},  // 2 bytes each
        {QStringLiteral("\u00E9\u00E9\u00E9\u00E9.txt"), 22, true, QStringLiteral("\u00E9\u00E9\u00E9\u00E9.txt")},
        {QStringLiteral("abc.verylongextension"), 24, false,
         QStringLiteral("abc.verylo")},  // extension too long to keep
        {QStringLiteral(".bashrc-with-a-long-name"), 24, false, QStringLiteral(".bashrc-wi")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::fit_file_name(c.name, c.max_units, c.utf16), c.expected) << c.name.toStdString();
}

// ---- links ------------------------------------------------------------------

TEST(Links, LooksLikeUrl) {
    // Outer blanks and letter case are ignored, but a blank, tab or line break inside refuses the
    // text, so two links on separate lines do not pass as one. A magnet link needs the "?"
    // directly after the colon.
    const struct {
        QString text;
        bool expected;
    } cases[] = {
        {QStringLiteral("https://example.com/a.zip"), true},
        {QStringLiteral("  HTTP://EXAMPLE.COM  "), true},
        {QStringLiteral("magnet:?xt=urn:btih:abc"), true},
        {QStringLiteral("Magnet:?xt=1"), true},
        {QStringLiteral("ftp://example.com/a"), false},
        {QStringLiteral("https://a.com/x y"), false},
        {QStringLiteral("https://a.com/x\nhttps://b.com"), false},
        {QStringLiteral("https://a.com/\tb"), false},
        {QStringLiteral("example.com"), false},
        {QStringLiteral(""), false},
        {QStringLiteral("magnet:xt"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_url(c.text), c.expected) << c.text.toStdString();
}

TEST(Links, DownloadableNeedsHttpAndAHostWithADot) {
    // Stricter than `looks_like_url`: magnet links are refused, and so is a host without a dot.
    // The dot must be in the host itself; the one in "/a.b" does not help localhost.
    const struct {
        QString text;
        bool expected;
    } cases[] = {
        {QStringLiteral("https://example.com/a.zip"), true},
        {QStringLiteral(" http://127.0.0.1:8080/file "), true},
        {QStringLiteral("HTTPS://Example.COM"), true},
        {QStringLiteral("http://localhost/file.zip"), false},
        {QStringLiteral("http://localhost:8080/a.b"), false},  // the host ends at ":"
        {QStringLiteral("http:///a.b"), false},
        {QStringLiteral("magnet:?xt=urn:btih:abc"), false},
        {QStringLiteral("ftp://example.com/a"), false},
        {QStringLiteral("example.com/a.zip"), false},
        {QStringLiteral(""), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_downloadable_url(c.text), c.expected) << c.text.toStdString();
}

TEST(Links, DirectFileLinks) {
    // The extension is taken from the last part of the path, after the query and fragment are cut
    // off, so "?token=abc.html" does not turn a video into a page. The dot in a bare host does not
    // count, nor does a name inside a query. Page types such as php and html are refused, as are
    // extensions that are empty, contain a dash or run as long as "backup1".
    const struct {
        QString text;
        bool expected;
    } cases[] = {
        {QStringLiteral("https://cdn.example.com/media/movie.mp4"), true},
        {QStringLiteral("https://cdn.example.com/media/movie.mp4?token=abc.html"), true},
        {QStringLiteral("https://cdn.example.com/archive.tar.gz"), true},
        {QStringLiteral("https://cdn.example.com/A.ZIP#part"), true},
        {QStringLiteral("https://cdn.example.com/a.7z"), true},
        {QStringLiteral("https://cdn.example.com/a.x"), true},
        {QStringLiteral("https://www.example.com/watch?v=1"), false},
        {QStringLiteral("https://www.example.com/index.php"), false},
        {QStringLiteral("https://www.example.com/page.HTML"), false},
        {QStringLiteral("https://www.example.com/file.backup1"), false},
        {QStringLiteral("https://www.example.com/file."), false},
        {QStringLiteral("https://www.example.com/.hidden"), false},
        {QStringLiteral("https://www.example.com/a.b-c"), false},
        {QStringLiteral("https://www.example.com/dir.zip/"), false},
        {QStringLiteral("https://www.example.com"), false},
        {QStringLiteral("https://files.example.com?name=a.zip"), false},
        {QStringLiteral("http://localhost/movie.mp4"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_direct_file_url(c.text), c.expected) << c.text.toStdString();
}

TEST(Links, DetectTypeAndYoutube) {
    // `JobType::YOUTUBE` also covers Vimeo, Dailymotion and Google Drive links to a single file,
    // so the type alone does not say that a link is YouTube's; `is_youtube` does. A Drive folder
    // stays HTTP. The last row contains the text "vimeo.com" within a longer host name, so a plain
    // substring search would get it wrong.
    const struct {
        QString url;
        JobType type;
        bool youtube;
    } cases[] = {
        {QStringLiteral("https://www.youtube.com/watch?v=abc"), JobType::YOUTUBE, true},
        {QStringLiteral("https://YOUTU.BE/abc"), JobType::YOUTUBE, true},
        {QStringLiteral("https://music.youtube.com/watch?v=1"), JobType::YOUTUBE, true},
        {QStringLiteral("https://vimeo.com/12345"), JobType::YOUTUBE, false},
        {QStringLiteral("https://www.dailymotion.com/video/x1"), JobType::YOUTUBE, false},
        {QStringLiteral("https://drive.google.com/file/d/abc/view"), JobType::YOUTUBE, false},
        {QStringLiteral("https://drive.google.com/uc?id=abc"), JobType::YOUTUBE, false},
        {QStringLiteral("https://drive.google.com/open?id=abc"), JobType::YOUTUBE, false},
        {QStringLiteral("https://drive.google.com/drive/folders/abc"), JobType::HTTP, false},
        {QStringLiteral("https://cdn.example.com/live/index.M3U8?x=1"), JobType::HLS, false},
        {QStringLiteral("https://example.com/file.zip"), JobType::HTTP, false},
        {QStringLiteral("https://vimeo.community.example.com/a"), JobType::HTTP, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detect_type(c.url), c.type) << c.url.toStdString();
        EXPECT_EQ(is_youtube(c.url), c.youtube) << c.url.toStdString();
    }
}

TEST(Links, GuessFilenameFromUrl) {
    // The query and fragment are cut first, then escapes are decoded once, then the result is
    // cleaned as a file name. Decoding before cleaning is what lets "..%2F..%2Fetc%2Fpasswd" be
    // split at its slashes and end as "passwd". Bytes that are not valid UTF-8 become U+FFFD, and
    // a percent sign without two hex digits after it stays as written. A link without a path gives
    // its host.
    const struct {
        QString url;
        QString expected;  // empty: a fresh "file-" name
    } cases[] = {
        {QStringLiteral("https://example.com/docs/My%20Report.pdf?x=1&y=2"), QStringLiteral("My Report.pdf")},
        {QStringLiteral("https://example.com/a.zip#top"), QStringLiteral("a.zip")},
        {QStringLiteral("https://example.com/a.zip#x?y"), QStringLiteral("a.zip")},
        {QStringLiteral("https://example.com"), QStringLiteral("example.com")},
        {QStringLiteral("https://example.com/%E4%BD%A0%E5%A5%BD.txt"), QStringLiteral("\u4F60\u597D.txt")},
        {QStringLiteral("https://example.com/bad%FF.bin"), QStringLiteral("bad\uFFFD.bin")},
        {QStringLiteral("https://example.com/x/..%2F..%2Fetc%2Fpasswd"), QStringLiteral("passwd")},
#ifdef _WIN32
        {QStringLiteral("https://example.com/a%5Cb%3A.txt"), QStringLiteral(".txt")},  // "b:" reads as a drive
#else
        {QStringLiteral("https://example.com/a%5Cb%3A.txt"), QStringLiteral("b_.txt")},
#endif
        {QStringLiteral("https://example.com/nul%00.txt"), QStringLiteral("nul_.txt")},
        {QStringLiteral("https://example.com/50%off.pdf"), QStringLiteral("50%off.pdf")},  // no escape: kept
        {QStringLiteral("https://example.com/a%2g%4"), QStringLiteral("a%2g%4")},
        {QStringLiteral("https://example.com/100%25%20sure.txt"), QStringLiteral("100% sure.txt")},
        {QStringLiteral("https://example.com/dir/"), QString()},
        {QStringLiteral("https://example.com/..."), QString()},
    };
    for (const auto& c : cases) {
        const QString out = guess_filename_from_url(c.url);
        if (c.expected.isEmpty())
            EXPECT_TRUE(RANDOM_NAME.match(out).hasMatch()) << c.url.toStdString() << " -> " << out.toStdString();
        else
            EXPECT_EQ(out, c.expected) << c.url.toStdString();
    }
}

TEST(Links, DefaultHeadersAreAFreshMapEachTime) {
    QVariantMap h = default_headers();
    ASSERT_EQ(h.size(), 1);
    EXPECT_EQ(h.value(QStringLiteral("User-Agent")).toString(),
              QStringLiteral("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                             "Chrome/124.0 Safari/537.36"));
    // Both an added key and a changed value are tried, because callers may edit the map they
    // receive and later calls must not see either.
    h.insert(QStringLiteral("Referer"), QStringLiteral("https://example.com/"));
    h[QStringLiteral("User-Agent")] = QStringLiteral("changed");
    EXPECT_EQ(default_headers().size(), 1);
    EXPECT_NE(default_headers().value(QStringLiteral("User-Agent")).toString(), QStringLiteral("changed"));
}

// ---- the file system ------------------------------------------------------------

class FileSystemHelpers : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test, so each starts with its own empty
    // folder, which is deleted with its contents when the object goes. Creating it can fail, hence
    // the `isValid` check before use.
    QTemporaryDir tmp;
    // Only joins the path below the temporary folder; nothing is created by it.
    QString at(const QString& rel) const { return tmp.filePath(rel); }
};

TEST_F(FileSystemHelpers, UniquePathNumbersTakenNames) {
    ASSERT_TRUE(tmp.isValid());
    EXPECT_EQ(unique_path(at(QStringLiteral("a.zip"))), at(QStringLiteral("a.zip")));
    // The number goes before the last dot of the file name. A leading dot does not count as the
    // start of an extension, and neither does a dot in a folder's name, so "dir.d/name" gets its
    // number at the end.
    const struct {
        const char* taken;
        const char* expected;
    } cases[] = {
        {"a.zip", "a (1).zip"},     {"a.tar.gz", "a.tar (1).gz"},     {"README", "README (1)"},
        {".bashrc", ".bashrc (1)"}, {"dir.d/name", "dir.d/name (1)"},
    };
    // `touch` does not create folders, so the one used by the last row has to exist first.
    ASSERT_TRUE(QDir(tmp.path()).mkpath(QStringLiteral("dir.d")));
    for (const auto& c : cases) {
        ASSERT_TRUE(touch(at(QLatin1String(c.taken))));
        EXPECT_EQ(unique_path(at(QLatin1String(c.taken))), at(QLatin1String(c.expected))) << c.taken;
    }
    // a folder takes a name as well as a file does; the count goes on past taken numbers
    ASSERT_TRUE(QDir(tmp.path()).mkdir(QStringLiteral("a (1).zip")));
    // "a.zip" is still there from the loop above. With (1) taken by a folder and (2) by this file,
    // the first free number is 3.
    ASSERT_TRUE(touch(at(QStringLiteral("a (2).zip"))));
    EXPECT_EQ(unique_path(at(QStringLiteral("a.zip"))), at(QStringLiteral("a (3).zip")));
}

TEST_F(FileSystemHelpers, UniquePathNeverReturnsATakenPath) {
    ASSERT_TRUE(tmp.isValid());
    const QString target = at(QStringLiteral("clip.mp4"));
    // The first round gets the plain name and the other eleven get (1) to (11), which is why "clip
    // (11).mp4" must exist at the end.
    for (int i = 0; i < 12; ++i) {
        const QString p = unique_path(target);
        EXPECT_FALSE(QFileInfo::exists(p)) << p.toStdString();
        // `unique_path` only chooses a name and does not create it. Without this line each round
        // would get the same answer again.
        ASSERT_TRUE(touch(p));
    }
    EXPECT_TRUE(QFileInfo::exists(at(QStringLiteral("clip (11).mp4"))));
}

TEST_F(FileSystemHelpers, UniquePathGivesUpWhenEveryNumberedNameIsTaken) {
    ASSERT_TRUE(tmp.isValid());
    // What a file system that shortens long names shows: every numbered name is "there".
    QStringList asked;
    // Replaces the look at the disk with one that reports each name as taken and notes what was
    // asked, so the number and order of the tries can be checked.
    const auto all_taken = [&](const QString& candidate) {
        asked << QFileInfo(candidate).fileName();
        return true;
    };
    try {
        unique_path(at(QStringLiteral("movie.mkv")), all_taken);
        // Reached only when nothing was thrown. Without it, a call that returned normally would
        // skip the checks in the handler and pass.
        ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
        EXPECT_EQ(failure_kind(e), "RuntimeError");
        // The message must name the last candidate tried, so that a reader of the error can tell
        // which file it is about.
        EXPECT_NE(QString::fromUtf8(e.what()).indexOf(QStringLiteral("movie (%1).mkv").arg(UNIQUE_PATH_TRIES)), -1)
            << e.what();
    }
    // The plain name is tried first, then the numbers from 1 up to and including the limit, hence
    // the one extra. The assertion also stops the test before `front` and `back` could be used on
    // an empty list.
    ASSERT_EQ(asked.size(), UNIQUE_PATH_TRIES + 1);
    EXPECT_EQ(asked.front(), QStringLiteral("movie.mkv"));
    EXPECT_EQ(asked.back(), QStringLiteral("movie (%1).mkv").arg(UNIQUE_PATH_TRIES));
    // the last number tried is still found
    EXPECT_EQ(
        unique_path(at(QStringLiteral("movie.mkv")),
                    [](const QString& c) { return !c.endsWith(QStringLiteral("(%1).mkv").arg(UNIQUE_PATH_TRIES)); }),
        at(QStringLiteral("movie (%1).mkv").arg(UNIQUE_PATH_TRIES)));
}

#ifndef _WIN32
TEST_F(FileSystemHelpers, UniquePathTreatsADanglingLinkAsTaken) {
    ASSERT_TRUE(tmp.isValid());
    // The link's target is not created. `QFileInfo::exists` follows links and reports false for
    // such a path, so `unique_path` must notice the link itself to avoid handing out its name.
    ASSERT_TRUE(QFile::link(at(QStringLiteral("nowhere/target")), at(QStringLiteral("file.bin"))));
    EXPECT_EQ(unique_path(at(QStringLiteral("file.bin"))), at(QStringLiteral("file (1).bin")));
}
#endif

TEST_F(FileSystemHelpers, UniquePathKeepsNumberedLongNamesWithinTheLimit) {
    ASSERT_TRUE(tmp.isValid());
    // Counted in bytes, this is cut to 79 characters plus ".mkv", which is 241 and uses the whole
    // budget. Adding " (1)" would make 245, and 259 with the longest work suffix, so numbering has
    // to shorten the stem again.
    const QString name = sanitize_filename(repeat(QStringLiteral("\u4E2D"), 150) + QStringLiteral(".mkv"));
    // the name counts as taken without being created: not every file system beneath takes it
    const QString p = unique_path(at(name), [&](const QString& candidate) { return candidate == at(name); });
    const QString out = QFileInfo(p).fileName();
    EXPECT_NE(out, name);
    EXPECT_TRUE(out.endsWith(QStringLiteral(" (1).mkv"))) << out.toStdString();
    // The numbered name gets work files too, so the suffix must still fit behind it.
    EXPECT_LE(name_length(out) + LONGEST_WORK_SUFFIX.size(), NAME_MAX_UNITS);
    EXPECT_FALSE(has_lone_surrogate(out));
    expect_work_files_creatable(tmp.path(), out);
}

TEST_F(FileSystemHelpers, EnsureDirSafe) {
    ASSERT_TRUE(tmp.isValid());
    // Several levels are missing at once, one with a non-ASCII name, so the call must create
    // parents as well as the last folder.
    const QString nested = at(QStringLiteral("x/\u4F60/z"));
    ensure_dir_safe(nested);
    EXPECT_TRUE(QFileInfo(nested).isDir());
    EXPECT_NO_THROW(ensure_dir_safe(nested));  // existing is fine
    // An empty path is accepted without an exception.
    EXPECT_NO_THROW(ensure_dir_safe(QString()));

    ASSERT_TRUE(touch(at(QStringLiteral("plain"))));
    // A folder cannot be made where a file stands, nor beneath a file. Both must be reported as
    // "OSError" with the path in the message; "plain" occurs in both paths, so one search serves
    // them.
    for (const QString& bad : {at(QStringLiteral("plain")), at(QStringLiteral("plain/sub"))}) {
        try {
            ensure_dir_safe(bad);
            ADD_FAILURE() << "no failure for " << bad.toStdString();
        } catch (const std::exception& e) {
            EXPECT_EQ(failure_kind(e), "OSError");
            EXPECT_NE(QString::fromUtf8(e.what()).indexOf(QStringLiteral("plain")), -1) << e.what();
        }
    }
}

// ---- the desktop ------------------------------------------------------------------

class DesktopRequests : public FileSystemHelpers {
  protected:
    struct Call {
        QString program;
        QStringList args;
    };
    // Requests to start a program, in the order they were made. Tests clear the list between steps
    // so that each count covers one step only.
    std::vector<Call> calls;
    // Paths handed to the launcher's second callback, kept apart so that a test can tell which way
    // a request went.
    std::vector<QString> shell_opens;
    platform::DesktopLauncher previous;

    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        // `set_desktop_launcher` returns the launcher it replaces, which is kept for `TearDown`.
        // The recording callbacks only note the request, so no program is started by a test.
        previous = platform::set_desktop_launcher({[this](const QString& p, const QStringList& a) {
                                                       calls.push_back({p, a});
                                                   },
                                                   [this](const QString& p) { shell_opens.push_back(p); }});
    }
    // The callbacks hold `this`, so they must be replaced before the fixture object is destroyed,
    // or a later request would write into a dead object.
    void TearDown() override { platform::set_desktop_launcher(previous); }
};

#if !defined(_WIN32) && !defined(__APPLE__)
TEST_F(DesktopRequests, OpenFileRunsXdgOpenOnExistingFilesOnly) {
    // The name holds a blank, a semicolon and a command substitution. It must arrive as one
    // unchanged argument, which would not happen if a shell read the command line.
    const QString file = at(QStringLiteral("a b; $(rm -rf x).txt"));
    ASSERT_TRUE(touch(file));
    open_file(file);
    // An ASSERT rather than an EXPECT, because `calls[0]` below would be out of range if nothing
    // had been recorded.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, QStringLiteral("xdg-open"));
    EXPECT_EQ(calls[0].args, QStringList{file});

    calls.clear();
    open_file(QString());
    open_file(at(QStringLiteral("missing.txt")));
    open_file(tmp.path());  // a folder is not a file
    EXPECT_TRUE(calls.empty());
}

TEST_F(DesktopRequests, RelativePathsGoOutAbsoluteSoTheyCannotReadAsOptions) {
    // The current folder belongs to the whole process, so it is remembered here and put back
    // before the results are checked.
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(tmp.path()));
    ASSERT_TRUE(touch(QStringLiteral("--help")));
    open_file(QStringLiteral("--help"));
    QDir::setCurrent(before);
    ASSERT_EQ(calls.size(), 1u);
    // The bare name would look like an option to the program started. As a full path it begins
    // with the temporary folder, so it can only be read as a file.
    EXPECT_EQ(calls[0].args, QStringList{at(QStringLiteral("--help"))});
}

TEST_F(DesktopRequests, RevealOpensTheContainingFolder) {
    ASSERT_TRUE(QDir(tmp.path()).mkpath(QStringLiteral("sub")));
    ASSERT_TRUE(touch(at(QStringLiteral("sub/file.txt"))));
    // A file leads to its folder, and a folder to itself. A file that is gone still opens its
    // folder if that exists, as when a download was moved away. With the folder gone too, or with
    // a bare name that does not exist, nothing is started.
    const struct {
        QString path;
        QString folder;  // empty: nothing happens
    } cases[] = {
        {at(QStringLiteral("sub/file.txt")), at(QStringLiteral("sub"))},
        {at(QStringLiteral("sub")), at(QStringLiteral("sub"))},
        {at(QStringLiteral("sub/gone.txt")), at(QStringLiteral("sub"))},
        {at(QStringLiteral("nope/gone.txt")), QString()},
        {QStringLiteral("gone.txt"), QString()},
        {QString(), QString()},
    };
    for (const auto& c : cases) {
        // Drops the request of the row before; otherwise the count of one would fail from the
        // second row on.
        calls.clear();
        open_in_explorer(c.path);
        if (c.folder.isEmpty()) {
            EXPECT_TRUE(calls.empty()) << c.path.toStdString();
        } else {
            ASSERT_EQ(calls.size(), 1u) << c.path.toStdString();
            EXPECT_EQ(calls[0].program, QStringLiteral("xdg-open"));
            EXPECT_EQ(calls[0].args, QStringList{c.folder}) << c.path.toStdString();
        }
    }
    // Checked once after all rows: on these platforms requests go through the program callback,
    // and the other one must stay unused.
    EXPECT_TRUE(shell_opens.empty());
}
#endif
