// Files written by an earlier version of the program (tests/engines/fixtures, made by that
// version's own code) load into the same jobs, settings and resume journals.
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/database.h"
#include "core/job.h"
#include "engines/segment_journal.h"

using namespace tolv;

namespace {

// TOLV_FIXTURES_DIR has to be defined by the build as a string literal, since QStringLiteral
// accepts nothing else. The tests read the files there directly or through copy_fixture.
const QString FIXTURES = QStringLiteral(TOLV_FIXTURES_DIR);

// A file that cannot be opened fails the test but does not end it. The ASSERT_ macros return void
// and so cannot be used in a function with a result. The caller then gets an empty array, and its
// comparison fails as well.
QByteArray read_all(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

// A private copy: opening a store may write to its file.
QString copy_fixture(const QTemporaryDir& dir, const QString& name) {
    const QString to = dir.filePath(name);
    // QFile::copy does not overwrite, so a name can be copied once into a given folder. Each test
    // therefore brings its own QTemporaryDir.
    EXPECT_TRUE(QFile::copy(FIXTURES + QLatin1Char('/') + name, to));
    // The copy takes over the permissions of the fixture. Where the fixtures are read-only, the
    // store could not write to it without this.
    QFile(to).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return to;
}

// Each stored job as the JSON object a download child receives (objects compared without
// regard to member order).
const std::
    vector<std::pair<qint64, const char*>>
        EXPECTED_JOBS =
            {
                {9,
                 R"({"id":9,"url":"https://files.example/old.dat","jtype":"http","status":"paused","filename":null,"output_path":"","category":"other","total_bytes":0,"downloaded_bytes":0,"progress":0.0,"speed_bps":0,"eta_seconds":0,"connections":8,"segments":[],"options":{},"error_message":null,"scheduled_at":null,"created_at":"2026-11-02T08:08:00Z","updated_at":"2026-12-21T11:08:45Z"})"},
                {8,
                 R"({"id":8,"url":"https://files.example/nightly.tar.gz","jtype":"http","status":"scheduled","filename":"nightly.tar.gz","output_path":"/srv/nightly","category":"builds","total_bytes":0,"downloaded_bytes":0,"progress":0.0,"speed_bps":0,"eta_seconds":0,"connections":16,"segments":[],"options":{},"error_message":null,"scheduled_at":"2026-11-03T02:30:00Z","created_at":"2026-11-02T08:07:00Z","updated_at":"2026-11-02T08:07:00Z"})"},
                {7,
                 R"({"id":7,"url":"https://video.example/watch?v=2","jtype":"youtube","status":"stopped","filename":null,"output_path":"/home/u/Videos","category":"video","total_bytes":0,"downloaded_bytes":0,"progress":0.0,"speed_bps":0,"eta_seconds":0,"connections":8,"segments":[],"options":{"_needs_refresh":true,"_ytdlp_fallback":false,"quality":"audio"},"error_message":"Link expired","scheduled_at":null,"created_at":"2026-11-02T08:06:00Z","updated_at":"2026-11-02T08:06:00Z"})"},
                {6,
                 R"({"id":6,"url":"https://page.example/video","jtype":"http","status":"failed","filename":null,"output_path":"/home/u/Downloads","category":"other","total_bytes":0,"downloaded_bytes":0,"progress":0.0,"speed_bps":0,"eta_seconds":0,"connections":8,"segments":[],"options":{"_ytdlp_fallback":true,"insecure":false,"speed_limit_bps":0},"error_message":"HTTP 403: Forbidden","scheduled_at":null,"created_at":"2026-11-02T08:05:00Z","updated_at":"2026-11-02T08:05:00Z"})"},
                {5,
                 R"({"id":5,"url":"https://files.example/song.mp3","jtype":"http","status":"completed","filename":"song.mp3","output_path":"/home/u/Downloads/Music","category":"music","total_bytes":4096,"downloaded_bytes":4096,"progress":100.0,"speed_bps":0,"eta_seconds":0,"connections":1,"segments":[{"done":4096,"end":4095,"start":0}],"options":{},"error_message":null,"scheduled_at":null,"created_at":"2026-11-02T08:04:00Z","updated_at":"2026-11-02T08:04:00Z"})"},
                {4,
                 R"({"id":4,"url":"https://live.example/master.m3u8","jtype":"hls","status":"merging","filename":"stream.mp4","output_path":"/home/u/Videos","category":"video","total_bytes":0,"downloaded_bytes":0,"progress":99.5,"speed_bps":0,"eta_seconds":0,"connections":8,"segments":[],"options":{"quality":"best"},"error_message":null,"scheduled_at":null,"created_at":"2026-11-02T08:03:00Z","updated_at":"2026-11-02T08:03:00Z"})"},
                {3,
                 R"({"id":3,"url":"https://video.example/watch?v=1","jtype":"youtube","status":"paused","filename":"Café talk ✓.mp4","output_path":"/home/u/Videos","category":"video","total_bytes":3000000,"downloaded_bytes":1000000,"progress":33.3,"speed_bps":0,"eta_seconds":0,"connections":8,"segments":[],"options":{"cookies":[{"domain":".video.example","expirationDate":1798761600.5,"httpOnly":true,"name":"sid","path":"/","secure":true,"value":"a=b;c"},{"domain":"video.example","httpOnly":false,"name":"lang","path":"/","secure":false,"value":"fr"}],"description":"Notes — part 1","headers":{"Referer":"https://video.example/watch?v=1","User-Agent":"Mozilla/5.0 (X11) Firefox/128.0"},"quality":"720p"},"error_message":null,"scheduled_at":null,"created_at":"2026-11-02T08:02:00Z","updated_at":"2026-11-02T08:02:00Z"})"},
                {2,
                 R"({"id":2,"url":"https://files.example/big.iso?token=x%20y","jtype":"http","status":"downloading","filename":"big.iso","output_path":"/home/u/Downloads/Compressed","category":"compressed","total_bytes":12582912,"downloaded_bytes":5242880,"progress":41.666666666666664,"speed_bps":1048576,"eta_seconds":7,"connections":4,"segments":[{"done":4194304,"end":4194303,"start":0},{"done":1048576,"end":8388607,"start":4194304},{"done":0,"end":12582911,"start":8388608}],"options":{"cookies":[{"domain":".video.example","expirationDate":1798761600.5,"httpOnly":true,"name":"sid","path":"/","secure":true,"value":"a=b;c"},{"domain":"video.example","httpOnly":false,"name":"lang","path":"/","secure":false,"value":"fr"}],"headers":{"Referer":"https://video.example/watch?v=1","User-Agent":"Mozilla/5.0 (X11) Firefox/128.0"},"insecure":true,"speed_limit_bps":262144},"error_message":null,"scheduled_at":null,"created_at":"2026-11-02T08:01:00Z","updated_at":"2026-11-02T08:01:00Z"})"},
                {1,
                 R"({"id":1,"url":"https://files.example/queued.bin","jtype":"http","status":"queued","filename":null,"output_path":"/home/u/Downloads","category":"other","total_bytes":0,"downloaded_bytes":0,"progress":0.0,"speed_bps":0,"eta_seconds":0,"connections":8,"segments":[],"options":{},"error_message":null,"scheduled_at":null,"created_at":"2026-11-02T08:00:00Z","updated_at":"2026-11-02T08:00:00Z"})"},
};

// Going through text gives both sides of a comparison the same type, nlohmann::json, whatever type
// to_json returns. Mixed numbers compare by value there, so 0 and 0.0 count as equal.
nlohmann::json as_plain(const Job& job) {
    return nlohmann::json::parse(job.to_json().dump());
}

// The order of get_all is kept, because the tests compare by position. EXPECTED_JOBS runs from id
// 9 down to id 1, so the order of the rows is checked along with their contents.
std::vector<Job> load_jobs(Database& db) {
    std::vector<Job> jobs;
    for (const auto& row : db.get_all()) jobs.push_back(Job::from_row(row));
    return jobs;
}

}  // namespace

// The stored jobs are checked twice: first as read from the old file against EXPECTED_JOBS, then
// after being inserted into an empty database and read again. The second half compares with the
// jobs of the first, so a member lost on writing shows up there.
TEST(StoredFiles, DatabaseGivesTheSameJobsAndKeepsThemThroughAWrite) {
    QTemporaryDir dir;
    const QString path = copy_fixture(dir, QStringLiteral("downloads.db"));
    std::vector<Job> jobs;
    {
        // The inner block closes the old file's database before the second one is opened. Only the
        // vector of jobs is carried over.
        Database db(path);
        jobs = load_jobs(db);
        // The loop below indexes both lists with the same i, so a difference in size has to end
        // the test here.
        ASSERT_EQ(jobs.size(), EXPECTED_JOBS.size());
        for (size_t i = 0; i < jobs.size(); ++i) {
            SCOPED_TRACE(EXPECTED_JOBS[i].first);
            EXPECT_EQ(jobs[i].id, EXPECTED_JOBS[i].first);
            EXPECT_EQ(as_plain(jobs[i]), nlohmann::json::parse(EXPECTED_JOBS[i].second));
        }
        // The removed job's id (10) is not handed out again.
        Job fresh;
        fresh.url = QStringLiteral("https://files.example/new.bin");
        // The highest id left in the file is 9. A store that took the highest id plus one would
        // answer 10, so 11 shows that the file's own record of used ids is respected.
        EXPECT_EQ(db.insert(fresh), 11);
        // This takes the extra row out again. The vector was filled before the insert, so the new
        // job does not reach the second half in any case.
        db.delete_job(11);
    }
    // Written back through today's store and read again: the same jobs.
    QTemporaryDir other;
    Database copy(other.filePath(QStringLiteral("downloads.db")));
    // The list starts with job 9, so it is inserted from its end: job 1 goes in first and job 9
    // last. Reading the copy then gives the same order as before, which the comparison by index
    // below needs.
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) copy.insert(*it);
    const std::vector<Job> again = load_jobs(copy);
    ASSERT_EQ(again.size(), jobs.size());
    for (size_t i = 0; i < again.size(); ++i) {
        nlohmann::json want = as_plain(jobs[i]);
        nlohmann::json got = as_plain(again[i]);
        // The ids belong to the store a job lives in, so they are left out. All other members have
        // to match.
        want.erase("id");
        got.erase("id");
        EXPECT_EQ(got, want) << "job " << jobs[i].id;
    }
}

// Reading is checked in two ways: the values in memory, and the bytes on disk after loading.
TEST(StoredFiles, SettingsFileGivesTheSameValuesAndIsNotRewritten) {
    QTemporaryDir dir;
    const QString path = copy_fixture(dir, QStringLiteral("settings.json"));
    // The bytes are taken before Settings opens the file, since they serve both as the source of
    // the expected values and as proof that nothing was written.
    const QByteArray before = read_all(path);
    Settings s(path);
    // A key the file's version did not have reads as its default.
    nlohmann::json want = nlohmann::json::parse(before.toStdString());
    want["connections_per_server"] = 8;
    EXPECT_EQ(nlohmann::json::parse(s.snapshot().dump()), want);
    // Filling in the missing key happens in memory. Writing the default back at once would change
    // these bytes.
    EXPECT_EQ(read_all(path), before);
}

// Each setting is read as its C++ type and written back as that type, so a conversion that loses
// something changes the saved file. The comparison is by bytes, which also fixes the key order and
// the indentation.
TEST(StoredFiles, SettingsWrittenBackThroughTheirTypesGiveTheSameFile) {
    QTemporaryDir dir;
    const QString path = copy_fixture(dir, QStringLiteral("settings.json"));
    const QByteArray before = read_all(path);
    Settings s(path);
    SettingsChanges every;
// TOLV_SETTINGS calls this macro once per setting. Name picks the key for both get and set, while
// type and fallback are not used. A setting added to that list is thus covered here without
// further work.
#define TOLV_WRITE_BACK(name, type, fallback) every.set<Key::name>(s.get<Key::name>());
    TOLV_SETTINGS(TOLV_WRITE_BACK)
#undef TOLV_WRITE_BACK
    ASSERT_TRUE(QFile::remove(path));  // the save below writes the whole file anew
    // All the changes go in as one update, so the file is compared after a single save that holds
    // the complete set.
    s.update(every);
    // The same file, with the key its version did not have in its place.
    QByteArray want = before;
    // The new key is expected right after "connections", with two spaces of indent. The search
    // text includes the value 16 and the line ending, so it has to match the fixture exactly.
    want.replace("  \"connections\": 16,\n", "  \"connections\": 16,\n  \"connections_per_server\": 8,\n");
    // QByteArray::replace does nothing when the text is not found. This check separates a fixture
    // that no longer has that line from a fault in saving.
    ASSERT_NE(want, before);
    EXPECT_EQ(read_all(path), want);
}

// The fixtures are read in place, without a private copy, because Journal::parse works on bytes in
// memory and not on a file.
TEST(StoredFiles, ResumeJournalsGiveTheSameSegmentsAndValidators) {
    struct Case {
        const char* file;
        const char* url;
        qint64 total;
        std::vector<Segment> segments;
        const char* etag;
        const char* last_modified;
    };
    // A segment is written as start, end and done, with the end included. {4194304, 6291455,
    // 1048576} covers 2097152 bytes, half of them done, and {0, 4194303, 4194304} is complete. The
    // segments follow each other without gaps, and the last end plus one is the total: 12582911 +
    // 1 = 12582912.
    const std::vector<Case> cases = {
        {"big.iso.part.meta",
         "https://files.example/big.iso?token=x%20y",
         12582912,
         {{0, 4194303, 4194304}, {4194304, 6291455, 1048576}, {6291456, 8388607, 2097152}, {8388608, 12582911, 0}},
         "\"5f3a-c00000\"",
         ""},
        {"a.bin.part.meta",
         "https://files.example/a.bin",
         3145728,
         {{0, 1048575, 1048576}, {1048576, 3145727, 5}},
         "",
         "Wed, 21 Oct 2026 07:28:00 GMT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const QByteArray text = read_all(FIXTURES + QLatin1Char('/') + QLatin1String(c.file));
        const auto journal = Journal::parse(text);
        // The journal is an optional that the lines below dereference, so a text that does not
        // parse has to end the test here.
        ASSERT_TRUE(journal.has_value());
        EXPECT_EQ(journal->url, QLatin1String(c.url));
        EXPECT_EQ(journal->total, c.total);
        EXPECT_EQ(journal->segments, c.segments);
        EXPECT_EQ(journal->etag, QLatin1String(c.etag));
        EXPECT_EQ(journal->last_modified, QLatin1String(c.last_modified));
        // A journal saved again reads the same in an older version: the same bytes.
        EXPECT_EQ(journal->to_json(), text);
    }
}
