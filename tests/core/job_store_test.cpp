#include <gtest/gtest.h>
#include <sqlite3.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "core/database.h"
#include "core/database_repair.h"
#include "core/job.h"

using namespace tolv;

namespace {

Job sample_job() {
    Job j;
    j.url = QStringLiteral("https://example.test/files/a.zip");
    j.filename = QStringLiteral("a.zip");
    j.output_path = QStringLiteral("/tmp/dl");
    j.category = QStringLiteral("compressed");
    j.total_bytes = 1000;
    j.segments = {Segment{0, 499, 10}, Segment{500, 999, 0}};
    j.options.quality = QStringLiteral("best");
    j.options.headers = QMap<QString, QString>{{"Referer", "https://example.test/"}};
    j.options.extra["insecure"] = false;
    return j;
}

// Runs raw SQL against the file, as another program would.
void raw_exec(const QString& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// One column of every row, newest first, read as another program (a later start) would.
QStringList raw_column(const QString& path, const char* column) {
    sqlite3* db = nullptr;
    QStringList out;
    if (sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK) return {QStringLiteral("<cannot open>")};
    sqlite3_stmt* st = nullptr;
    const QByteArray sql = QByteArray("SELECT ") + column + " FROM jobs ORDER BY id DESC";
    if (sqlite3_prepare_v2(db, sql.constData(), -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW)
            out << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

class JobStoreTest : public ::testing::TestWithParam<Database::ConnectionMode> {
  protected:
    QTemporaryDir dir;
    QString file() const { return dir.filePath("downloads.db"); }
};

}  // namespace

TEST(JobModel, StatusLabelsAndSets) {
    EXPECT_EQ(status_label(Status::MERGING), QStringLiteral("Merging\u2026"));
    EXPECT_EQ(status_label(Status::COMPLETED), "Complete");
    EXPECT_TRUE(is_active(Status::DOWNLOADING));
    EXPECT_TRUE(is_active(Status::MERGING));
    EXPECT_FALSE(is_active(Status::QUEUED));
    for (Status s : {Status::PAUSED, Status::FAILED, Status::STOPPED, Status::QUEUED, Status::SCHEDULED})
        EXPECT_TRUE(is_resumable(s)) << to_text(s).toStdString();
    EXPECT_FALSE(is_resumable(Status::COMPLETED));
    EXPECT_FALSE(is_resumable(Status::DOWNLOADING));
}

TEST(JobModel, TypesAndStatusesHaveTheirStoredTexts) {
    for (Status s : {Status::QUEUED, Status::SCHEDULED, Status::DOWNLOADING, Status::MERGING, Status::PAUSED,
                     Status::COMPLETED, Status::FAILED, Status::STOPPED})
        EXPECT_EQ(status_from_text(to_text(s)), s) << to_text(s).toStdString();
    EXPECT_EQ(to_text(Status::COMPLETED), "completed");
    EXPECT_EQ(to_text(JobType::YOUTUBE), "youtube");
    EXPECT_EQ(job_type_from_text(u"hls"), JobType::HLS);
    EXPECT_FALSE(job_type_from_text(u"auto").has_value());
    EXPECT_FALSE(status_from_text(u"Paused").has_value());  // texts compare exactly

    // A row another program wrote with texts outside the tables still loads.
    QVariantMap row = Job{}.to_row();
    row["jtype"] = "torrent";
    row["status"] = "weird";
    const Job j = Job::from_row(row);
    EXPECT_EQ(j.jtype, JobType::HTTP);
    EXPECT_EQ(j.status, Status::FAILED);
}

TEST(JobModel, OptionsKeepEveryMemberAndTheirOrder) {
    // Known members of the wrong type and unknown members come back as they were.
    const auto given = nlohmann::ordered_json::parse(
        R"({"quality":"720p","zeta":[1,2],"_needs_refresh":true,"headers":{"A":"1","N":5},"checksum":"sha256:ab",)"
        R"("description":7,"cookies":[{"name":"a"}]})");
    const JobOptions o = JobOptions::from_json(given);
    EXPECT_EQ(o.quality, QStringLiteral("720p"));
    EXPECT_TRUE(o.refresh());
    EXPECT_FALSE(o.fallback());
    EXPECT_EQ(o.headers->value("N"), "5");
    EXPECT_FALSE(o.description.has_value());
    EXPECT_EQ(o.extra["description"], 7);
    EXPECT_EQ(o.checksum, QStringLiteral("sha256:ab"));
    EXPECT_FALSE(o.extra.contains("checksum"));
    EXPECT_EQ(o.to_json().dump(),
              R"({"_needs_refresh":true,"checksum":"sha256:ab","cookies":[{"name":"a"}],"description":7,)"
              R"("headers":{"A":"1","N":"5"},"quality":"720p","zeta":[1,2]})");
    EXPECT_EQ(JobOptions::from_json(o.to_json()), o);
    // Members of members are in name order too.
    JobOptions nested;
    nested.extra["zeta"] = nlohmann::ordered_json::parse(R"([1,{"y":{"b":2,"a":1},"x":1}])");
    EXPECT_EQ(nested.to_json().dump(), R"({"zeta":[1,{"x":1,"y":{"a":1,"b":2}}]})");
    EXPECT_EQ(JobOptions{}.to_json().dump(), "{}");
    EXPECT_EQ(JobOptions{}.quality_or_best(), "best");
}

TEST(JobModel, TheRunsParametersTravelInTheJobLineOnly) {
    Job j = sample_job();
    j.id = 4;
    j.options.extra = {};                              // without the "insecure" of the run
    j.options.checksum = QStringLiteral("sha256:00");  // an option of the job, unlike the run's "insecure"
    LaunchParams run;
    run.speed_limit_bps = 262144;
    run.insecure = true;
    run.taken_names = QStringList{"a.zip", "b.zip"};
    run.cookies_file = "/home/u/cookies.txt";
    run.use_aria2 = true;
    run.cookies_from_browser = "firefox";
    const auto line = job_line(j, run);
    EXPECT_EQ(line["options"]["_taken_names"], nlohmann::ordered_json::parse(R"(["a.zip","b.zip"])"));
    EXPECT_EQ(line["options"]["speed_limit_bps"], 262144);

    const auto [job, back] = parse_job_line(nlohmann::ordered_json::parse(line.dump()));
    EXPECT_EQ(back, run);
    EXPECT_EQ(job.to_row(), j.to_row()) << "none of the run's parameters becomes an option of the job";
    // A line without them gives the defaults.
    EXPECT_EQ(parse_job_line(j.to_json()).second, LaunchParams{});
}

// The text a child is sent is the job line's JSON whatever the names hold, and reads back as
// the same job and run.
TEST(JobModel, TheJobLineTextIsTheJobLine) {
    Job j = sample_job();
    j.id = 9;
    j.options.extra = {};  // without the run parameters older rows carried
    const QStringList none;
    const QStringList plain{"a.zip", "b c.zip", ""};
    const QStringList escaped{"q\"uote.bin", "back\\slash.bin", "tab\tnl\ncr\rbs\bff\f.bin",
                              QString::fromUtf8("ctl\x01\x1f\x7f.bin"), "</script>.bin"};
    const QStringList unicode{QString::fromUtf8("caf\xc3\xa9.txt"), QString::fromUtf8("\xf0\x9f\x93\xa6.zip"),
                              QStringLiteral("lone") + QChar(0xd800) + QStringLiteral(".bin")};
    QStringList many;
    for (int i = 0; i < 3000; ++i) many << QStringLiteral("file-%1.bin").arg(i);
    for (const QStringList* names : std::initializer_list<const QStringList*>{&none, &plain, &escaped, &unicode, &many}) {
        SCOPED_TRACE(names->join('|').left(80).toStdString());
        LaunchParams run;
        run.speed_limit_bps = 7;
        run.taken_names = *names;
        run.cookies_file = "/home/u/c\"ookies.txt";
        const std::string text = job_line_text(j, run);
        const std::string reference =
            job_line(j, run).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        // The same JSON (members in any order).
        EXPECT_EQ(nlohmann::json::parse(text), nlohmann::json::parse(reference));
        const auto [job, back] = parse_job_line(nlohmann::ordered_json::parse(text));
        EXPECT_EQ(job.to_row(), j.to_row());
        EXPECT_EQ(back.speed_limit_bps, 7);
        EXPECT_EQ(back.cookies_file, run.cookies_file);
        ASSERT_EQ(back.taken_names.size(), names->size());
        for (qsizetype i = 0; i < names->size(); ++i) {
            if (!(*names)[i].contains(QChar(0xd800))) {
                EXPECT_EQ(back.taken_names[i], (*names)[i]);
            }
        }
    }
}

TEST(JobModel, DisplayNameAndDefaults) {
    Job j;
    j.url = "https://x.test/y";
    EXPECT_EQ(j.display_name(), "https://x.test/y");
    j.filename = QString();
    EXPECT_EQ(j.display_name(), "https://x.test/y");
    j.filename = "y.bin";
    EXPECT_EQ(j.display_name(), "y.bin");
    EXPECT_EQ(j.jtype, JobType::HTTP);
    EXPECT_EQ(j.status, Status::QUEUED);
    EXPECT_EQ(j.connections, 8);
    EXPECT_EQ(j.created_at, j.updated_at);
    EXPECT_EQ(j.created_at.size(), 20);
    EXPECT_TRUE(j.created_at.endsWith('Z'));
}

TEST(JobModel, JsonObjectKeepsFieldOrderAndRoundTrips) {
    Job j = sample_job();
    j.id = 7;
    j.error_message = "boom";
    const auto obj = j.to_json();
    std::vector<std::string> keys;
    for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> expected;
    for (const QString& f : JOB_FIELDS()) expected.push_back(f.toStdString());
    EXPECT_EQ(keys, expected);
    EXPECT_TRUE(obj["segments"].is_array());
    EXPECT_TRUE(obj["options"].is_object());
    EXPECT_TRUE(obj["scheduled_at"].is_null());

    const Job back = Job::from_json(nlohmann::ordered_json::parse(obj.dump()));
    EXPECT_EQ(back.to_row(), j.to_row());
    // Unknown members are ignored, missing ones keep their defaults.
    const Job partial = Job::from_json(nlohmann::ordered_json::parse(R"({"url":"u","bogus":1})"));
    EXPECT_EQ(partial.url, "u");
    EXPECT_EQ(partial.connections, 8);
    EXPECT_FALSE(partial.filename.has_value());
}

// Stored segment tables are read by a quick reader when they have the form this program writes;
// for every text it must give what the general JSON reader gives, or leave the text to it.
TEST(JobModel, QuickSegmentReaderAgreesWithTheJsonReader) {
    const std::vector<Segment> written = {Segment{0, 499, 10}, Segment{500, 999, 0}, Segment{1000, 4'000'000'000'000, 7}};
    const QString ours = QString::fromStdString(segments_to_json(written).dump());
    struct Case {
        const char* text;
        bool quick;  // whether the quick reader should answer
    };
    const Case cases[] = {
        {"[]", true},
        {" [ ] ", true},
        {R"([{"done":1,"end":9,"start":0}])", true},
        {R"([ {"start": 5 , "end":9} ,{"done":0} ])", true},  // any order, spacing, missing members
        {R"([{}])", true},
        {R"([{"start":-3,"end":9,"done":0}])", true},
        {R"([{"start":1.5,"end":9,"done":0}])", false},  // a fraction: the general reader truncates
        {R"([{"start":1e3,"end":9,"done":0}])", false},
        {R"([{"start":1,"start":2}])", false},             // a repeated member
        {R"([{"start":1,"part":2}])", false},              // a member it does not know
        {R"([{"st\u0061rt":4}])", false},                  // an escaped name
        {R"([{"start":"4"}])", false},
        {R"([{"start":99999999999999999999}])", false},    // beyond 64 bits
        {R"([{"start":01}])", false},                      // not JSON
        {R"([1,{"start":2}])", false},                     // an entry that is no object is left out there
        {R"([{"start":1})", false},
        {R"([{"start":1}] x)", false},
        {R"({"start":1})", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromUtf8(c.text);
        const auto quick = segments_from_stored_text(text);
        EXPECT_EQ(quick.has_value(), c.quick);
        if (!quick) continue;
        EXPECT_EQ(*quick, segments_from_json(nlohmann::ordered_json::parse(c.text)));
    }
    const auto back = segments_from_stored_text(ours);
    ASSERT_TRUE(back.has_value()) << ours.toStdString();
    EXPECT_EQ(*back, written);
    // A stored row goes through the same reader: the job it gives holds the same table.
    Job j = sample_job();
    j.segments = written;
    EXPECT_EQ(Job::from_row(j.to_row()).segments, written);
}

TEST_P(JobStoreTest, InsertAndReadBackWithNullRules) {
    Database db(file(), GetParam());
    Job j = sample_job();
    const qint64 id = db.insert(j);
    EXPECT_EQ(id, 1);
    const auto rows = db.get_all();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_TRUE(rows[0].value("scheduled_at").isNull());
    EXPECT_TRUE(rows[0].value("error_message").isNull());
    const Job back = Job::from_row(rows[0]);
    EXPECT_EQ(back.id, id);
    EXPECT_EQ(back.segments, j.segments);
    EXPECT_EQ(back.options, j.options);
    EXPECT_EQ(back.filename, j.filename);
    EXPECT_FALSE(back.scheduled_at.has_value());

    Job bare;
    bare.url = "https://x.test/";
    db.insert(bare);
    EXPECT_EQ(db.get_all()[0].value("segments").toString(), "[]");
    EXPECT_EQ(db.get_all()[0].value("options").toString(), "{}");
}

TEST_P(JobStoreTest, RowsWrittenByOthersFollowTheNullRules) {
    { Database db(file(), GetParam()); }
    raw_exec(file(),
             "INSERT INTO jobs (url, jtype, status, category, connections, segments, options, total_bytes, "
             "created_at, updated_at) VALUES ('u', 'http', 'paused', NULL, 0, NULL, '', NULL, NULL, '')");
    raw_exec(file(),
             "INSERT INTO jobs (url, jtype, status, category, segments, options) "
             "VALUES ('v', 'http', 'failed', '', '[{\"start\":0', 'not json')");
    Database db(file(), GetParam());
    const auto rows = db.get_all();
    ASSERT_EQ(rows.size(), 2);
    const Job bad = Job::from_row(rows[0]);
    EXPECT_EQ(bad.url, "v");
    EXPECT_EQ(bad.category, "other");
    EXPECT_TRUE(bad.segments.empty());
    EXPECT_EQ(bad.options, JobOptions{});
    const Job nulls = Job::from_row(rows[1]);
    EXPECT_EQ(nulls.category, "other");
    EXPECT_EQ(nulls.connections, 8);
    EXPECT_EQ(nulls.total_bytes, 0);
    EXPECT_EQ(nulls.output_path, "");
    EXPECT_TRUE(nulls.segments.empty());
    EXPECT_EQ(nulls.created_at.size(), 20);
    EXPECT_EQ(nulls.updated_at.size(), 20);

    // Read straight into jobs (how the manager loads), with a column this version does not know
    // in the table and a job with every field set, the rows give the same jobs.
    raw_exec(file(), "ALTER TABLE jobs ADD COLUMN checksum TEXT DEFAULT 'sha256:00'");
    db.insert(sample_job());
    const auto again = db.get_all();
    std::vector<Job> read;
    db.read_jobs([&read](Job&& j) { read.push_back(std::move(j)); });
    ASSERT_EQ(read.size(), 3u);
    for (size_t i = 0; i < read.size(); ++i) {
        QVariantMap got = read[i].to_row(), want = Job::from_row(again[static_cast<qsizetype>(i)]).to_row();
        for (const char* stamp : {"created_at", "updated_at"}) {
            if (!again[static_cast<qsizetype>(i)].value(stamp).toString().isEmpty()) continue;
            got.remove(stamp);  // stamped when read
            want.remove(stamp);
        }
        EXPECT_EQ(got, want) << i;
    }
}

TEST_P(JobStoreTest, UpdateRules) {
    Database db(file(), GetParam());
    Job j = sample_job();
    j.updated_at = "2000-01-01T00:00:00Z";
    j.error_message = "old failure";
    const qint64 id = db.insert(j);

    db.update(id, {});
    db.update(id, {{"id", 99}, {"nonsense", 1}, {"url; DROP TABLE jobs", "x"}});
    auto row = db.get_all()[0];
    EXPECT_EQ(row.value("updated_at").toString(), "2000-01-01T00:00:00Z");
    EXPECT_EQ(row.value("id").toLongLong(), id);

    const QVariantList segs{QVariantMap{{"start", 0}, {"end", 9}, {"done", 10}}};
    db.update(id, {{"segments", segs},
                   {"options", QVariantMap{{"_needs_refresh", true}}},
                   {"error_message", QVariant()},
                   {"status", "it's \"quoted\""},
                   {"updated_at", "1999-01-01T00:00:00Z"},
                   {"bogus", 5}});
    row = db.get_all()[0];
    EXPECT_EQ(row.value("segments").toString(), R"([{"done":10,"end":9,"start":0}])");
    EXPECT_TRUE(row.value("error_message").isNull());
    EXPECT_EQ(row.value("status").toString(), "it's \"quoted\"");
    EXPECT_NE(row.value("updated_at").toString(), "1999-01-01T00:00:00Z");
    EXPECT_NE(row.value("updated_at").toString(), "2000-01-01T00:00:00Z");
    EXPECT_EQ(Job::from_row(row).segments, (std::vector<Segment>{{0, 9, 10}}));

    db.update(12345, {{"status", "paused"}});  // no such row: no error
    EXPECT_EQ(db.get_all().size(), 1);

    // Updates of different sets of columns in turn, each set more than once (the statements are
    // kept per set): every write reaches its own columns and no others.
    const struct {
        QVariantMap fields;
        const char* status;
        double progress;
        qint64 speed;
    } turns[] = {
        {{{"status", "downloading"}}, "downloading", 0, 0},
        {{{"progress", 12.5}, {"speed_bps", 300}}, "downloading", 12.5, 300},
        {{{"status", "paused"}, {"speed_bps", 0}}, "paused", 12.5, 0},
        {{{"progress", 40.0}, {"speed_bps", 900}}, "paused", 40.0, 900},
        {{{"status", "downloading"}}, "downloading", 40.0, 900},
        {{{"speed_bps", 7}, {"status", "queued"}, {"progress", 41.0}}, "queued", 41.0, 7},
    };
    db.update(id, {{"progress", 0.0}, {"speed_bps", 0}});
    for (const auto& t : turns) {
        SCOPED_TRACE(t.status);
        db.update(id, t.fields);
        row = db.get_all()[0];
        EXPECT_EQ(row.value("status").toString(), t.status);
        EXPECT_DOUBLE_EQ(row.value("progress").toDouble(), t.progress);
        EXPECT_EQ(row.value("speed_bps").toLongLong(), t.speed);
        EXPECT_EQ(row.value("url").toString(), j.url);
    }
}

TEST_P(JobStoreTest, UpdateManyAppliesTheSameRulesInOneTransaction) {
    Database db(file(), GetParam());
    Job j = sample_job();
    j.updated_at = "2000-01-01T00:00:00Z";
    const qint64 a = db.insert(j), b = db.insert(j);
    db.update_many({{a, {{"status", "paused"}, {"speed_bps", 0}}}, {b, {{"bogus", 1}}}, {999, {{"status", "x"}}}});
    const auto rows = db.get_all();  // newest first
    EXPECT_EQ(rows[1].value("status").toString(), "paused");
    EXPECT_NE(rows[1].value("updated_at").toString(), "2000-01-01T00:00:00Z");
    EXPECT_EQ(rows[0].value("status").toString(), "queued");
    EXPECT_EQ(rows[0].value("updated_at").toString(), "2000-01-01T00:00:00Z");

    // A failing statement rolls the whole batch back.
    raw_exec(file(),
             "CREATE TRIGGER refuse BEFORE UPDATE OF status ON jobs WHEN NEW.status = 'boom' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_THROW(db.update_many({{a, {{"status", "failed"}}}, {b, {{"status", "boom"}}}}), DatabaseError);
    EXPECT_EQ(db.get_all()[1].value("status").toString(), "paused");
    db.update(a, {{"status", "failed"}});  // the store is usable afterwards
    EXPECT_EQ(db.get_all()[1].value("status").toString(), "failed");
}

// A batch reaches the file whole when it is committed, and not before: another program (a
// later start after a kill) sees the file as it was. With a connection per operation every
// write is stored at once. A failing update_many inside a batch undoes only itself.
TEST_P(JobStoreTest, ABatchReachesTheFileWholeWhenCommitted) {
    const bool kept = GetParam() == Database::ConnectionMode::Persistent;
    Database db(file(), GetParam());
    const qint64 a = db.insert(sample_job());
    raw_exec(file(),
             "CREATE TRIGGER refuse BEFORE UPDATE OF status ON jobs WHEN NEW.status = 'boom' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    db.begin_batch();
    EXPECT_EQ(db.in_batch(), kept);
    db.insert(sample_job());
    db.update(a, {{"status", "paused"}});
    db.update_many({{a, {{"progress", 50.0}}}});
    if (kept) {
        EXPECT_THROW(db.update_many({{a, {{"progress", 75.0}}}, {a, {{"status", "boom"}}}}), DatabaseError);
        EXPECT_TRUE(db.in_batch());
    }
    EXPECT_EQ(db.get_all().size(), 2);  // the store reads its own writes
    EXPECT_EQ(raw_column(file(), "status"), kept ? QStringList{"queued"} : QStringList({"queued", "paused"}));
    db.commit_batch();
    EXPECT_FALSE(db.in_batch());
    EXPECT_EQ(raw_column(file(), "status"), QStringList({"queued", "paused"}));
    EXPECT_EQ(raw_column(file(), "progress"), QStringList({"0.0", "50.0"}));
    db.commit_batch();  // none open: nothing happens

    // A store that goes with its batch open keeps the batch's writes.
    {
        Database gone(file(), GetParam());
        gone.begin_batch();
        gone.update(a, {{"status", "stopped"}});
    }
    EXPECT_EQ(raw_column(file(), "status").value(1), "stopped");
}

TEST_P(JobStoreTest, IdsGrowAndAreNeverReusedNewestFirst) {
    Database db(file(), GetParam());
    Job j = sample_job();
    const qint64 a = db.insert(j), b = db.insert(j), c = db.insert(j);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    db.delete_job(c);
    const qint64 d = db.insert(j);
    EXPECT_GT(d, c);
    const auto rows = db.get_all();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].value("id").toLongLong(), d);
    EXPECT_EQ(rows[2].value("id").toLongLong(), a);
}

TEST_P(JobStoreTest, UsesWalJournal) {
    Database db(file(), GetParam());
    db.insert(sample_job());
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file().toUtf8().constData(), &raw), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    sqlite3_close(raw);
}

INSTANTIATE_TEST_SUITE_P(Modes, JobStoreTest,
                         ::testing::Values(Database::ConnectionMode::PerOperation,
                                           Database::ConnectionMode::Persistent),
                         [](const auto& p) {
                             return p.param == Database::ConnectionMode::Persistent ? "Persistent" : "PerOperation";
                         });

TEST(JobStoreOpen, AFileThatIsNoDatabaseIsReportedAndLeftUntouched) {
    QTemporaryDir dir;
    const QString path = dir.filePath("downloads.db");
    const QByteArray junk("this is not an SQLite database, it is a text file written by mistake\n");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(junk);
    }
    try {
        Database db(path);
        FAIL() << "opening a non-database succeeded";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.kind(), "sqlite3.DatabaseError");
        EXPECT_NE(std::string(e.what()).find("downloads.db"), std::string::npos) << e.what();
    }
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), junk);
    EXPECT_FALSE(QFile::exists(path + "-wal"));
}

TEST(JobStoreOpen, UnwritableFolderIsReported) {
    EXPECT_THROW(Database("/proc/no-such-folder/downloads.db"), DatabaseError);
}

#ifndef _WIN32
// The jobs hold the browser's cookies: the database and its side files are the owner's alone,
// under a permissive umask too, and files left readable by an older run are narrowed.
TEST(JobStoreOpen, DatabaseAndSideFilesAreOwnerOnly) {
    const QFileDevice::Permissions owner_only = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    auto mode = [](const QString& p) {
        return QFile::permissions(p) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    };
    const mode_t old_mask = ::umask(022);
    QTemporaryDir dir;
    const QString fresh = dir.filePath("fresh.db");
    {
        Database db(fresh, Database::ConnectionMode::Persistent);
        db.insert(sample_job());
        for (const QString& p : {fresh, fresh + "-wal", fresh + "-shm"}) {
            ASSERT_TRUE(QFile::exists(p)) << p.toStdString();
            EXPECT_EQ(mode(p), owner_only) << p.toStdString();
        }
    }
    // An existing readable database with its side files, as a crashed older run left them.
    const QString old = dir.filePath("old.db");
    raw_exec(old, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    for (const QString& p : {old, old + "-wal", old + "-shm"}) {
        QFile f(p);
        if (!f.exists()) {
            ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << p.toStdString();
            f.close();
        }
        QFile::setPermissions(p, owner_only | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    }
    {
        Database db(old);
        for (const QString& p : {old, old + "-wal", old + "-shm"})
            if (QFile::exists(p)) {
                EXPECT_EQ(mode(p), owner_only) << p.toStdString();
            }
    }
    ::umask(old_mask);
}
#endif

namespace {

// A database of `count` jobs, spread over many pages, closed (its log merged into the file).
void fill(const QString& path, int count) {
    Database db(path, Database::ConnectionMode::PerOperation);
    for (int i = 0; i < count; ++i) {
        Job j = sample_job();
        j.url = QStringLiteral("https://example.test/files/%1.zip").arg(i);
        j.options.description = QString(600, QLatin1Char('a' + i % 26));
        db.insert(j);
    }
}

// Overwrites the middle one of the table's leaf pages with noise; returns the ids it held.
QSet<qint64> damage_one_leaf(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadWrite));
    QByteArray bytes = f.readAll();
    const int page = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
    QList<qsizetype> leaves;
    for (qsizetype at = page; at + page <= bytes.size(); at += page)
        if (bytes[at] == 0x0D) leaves << at;
    EXPECT_GE(leaves.size(), 5);
    const qsizetype victim = leaves[leaves.size() / 2];
    // The ids on that page, read before it is lost: every row whose url the page holds.
    QSet<qint64> lost;
    const QByteArray text = bytes.mid(victim, page);
    for (qsizetype at = 0; (at = text.indexOf("/files/", at)) >= 0; at += 7) {
        const qsizetype end = text.indexOf(".zip", at);
        lost.insert(text.mid(at + 7, end - at - 7).toLongLong() + 1);  // ids start at 1, names at 0
    }
    for (qsizetype i = 0; i < page; ++i) bytes[victim + i] = static_cast<char>(0xA5 ^ (i * 7));
    f.seek(0);
    f.write(bytes);
    return lost;
}

}  // namespace

// One damaged page: the file is kept aside as it was found, the jobs that can still be read go
// on under their own ids in a fresh database, and no id is ever given twice.
TEST(JobStoreOpen, ADamagedDatabaseIsKeptAsideAndItsReadableJobsCarriedIntoAFreshOne) {
    QTemporaryDir dir;
    const QString path = dir.filePath("downloads.db");
    constexpr int JOBS = 120;
    fill(path, JOBS);
    const QSet<qint64> lost = damage_one_leaf(path);
    ASSERT_FALSE(lost.isEmpty());
    QFile damaged(path);
    ASSERT_TRUE(damaged.open(QIODevice::ReadOnly));
    const QByteArray damaged_bytes = damaged.readAll();
    damaged.close();

    try {
        Database plain(path);
        FAIL() << "a damaged database opened without complaint";
    } catch (const DatabaseError& e) {
        EXPECT_TRUE(e.damaged()) << e.what();
    }

    OpenedJobDatabase opened = open_job_database(path);
    ASSERT_TRUE(opened.db) << opened.failure.toStdString();
    EXPECT_TRUE(opened.failure.isEmpty());
    // Its side files, if any, go with it under the same name.
    const QStringList asides =
        QDir(dir.path())
            .entryList({QStringLiteral("downloads.db.damaged-*")}, QDir::Files)
            .filter(QRegularExpression(QStringLiteral("^downloads\\.db\\.damaged-\\d{8}-\\d{6}$")));
    ASSERT_EQ(asides.size(), 1) << QDir(dir.path()).entryList().join(' ').toStdString();
    EXPECT_EQ(
        QDir(dir.path()).entryList({QStringLiteral("downloads.db*")}, QDir::Files).filter(QStringLiteral("damaged")),
        QDir(dir.path()).entryList({asides[0] + QStringLiteral("*")}, QDir::Files));
    QFile kept(dir.filePath(asides[0]));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), damaged_bytes);  // kept as found
    EXPECT_TRUE(opened.notice.contains(QStringLiteral("kept as"))) << opened.notice.toStdString();
    EXPECT_TRUE(opened.notice.contains(asides[0])) << opened.notice.toStdString();
    EXPECT_TRUE(
        opened.notice.contains(QStringLiteral("The %1 downloads that could still be read").arg(JOBS - lost.size())))
        << opened.notice.toStdString();

    const QList<QVariantMap> rows = opened.db->get_all();
    EXPECT_EQ(rows.size(), JOBS - lost.size());
    for (const QVariantMap& r : rows) {
        const qint64 id = r.value("id").toLongLong();
        EXPECT_FALSE(lost.contains(id));
        const Job j = Job::from_row(r);
        EXPECT_EQ(j.url, QStringLiteral("https://example.test/files/%1.zip").arg(id - 1));
        EXPECT_EQ(j.options.description.value_or("").size(), 600);
        EXPECT_EQ(j.segments, sample_job().segments);
    }
    // The jobs above and below the damage both came over, and new ids go on past every old one.
    EXPECT_EQ(rows.first().value("id").toLongLong(), JOBS);
    EXPECT_EQ(rows.last().value("id").toLongLong(), 1);
    EXPECT_EQ(opened.db->insert(sample_job()), JOBS + 1);
    opened.db.reset();
    EXPECT_NO_THROW(Database again(path));  // the new file passes the check
}

// A file another program keeps locked is said so within about a second, not after the long
// wait every later write may take.
TEST(JobStoreOpen, ADatabaseLockedByAnotherProgramIsReportedAtOnce) {
    QTemporaryDir dir;
    const QString path = dir.filePath("downloads.db");
    fill(path, 3);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE jobs SET status = status;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(other);
    QElapsedTimer t;
    t.start();
    OpenedJobDatabase opened = open_job_database(path);
    EXPECT_LT(t.elapsed(), 2000);
    EXPECT_FALSE(opened.db);
    EXPECT_TRUE(opened.failure.startsWith(QStringLiteral("Another program is using Tolvane's download list")))
        << opened.failure.toStdString();
    EXPECT_TRUE(QDir(dir.path()).entryList({QStringLiteral("*.damaged-*")}).isEmpty());
    // A program that holds only the write lock would stall every write just the same.
    ASSERT_EQ(
        sqlite3_exec(other, "ROLLBACK; PRAGMA locking_mode=NORMAL; SELECT 1 FROM jobs;", nullptr, nullptr, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    t.restart();
    opened = open_job_database(path);
    EXPECT_LT(t.elapsed(), 2000);
    EXPECT_FALSE(opened.db);
    EXPECT_TRUE(opened.failure.startsWith(QStringLiteral("Another program is using"))) << opened.failure.toStdString();
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    opened = open_job_database(path);
    ASSERT_TRUE(opened.db) << opened.failure.toStdString();
    EXPECT_EQ(opened.db->get_all().size(), 3);
}
