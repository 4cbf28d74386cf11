/*
 * Checks two text protocols in both directions: events turned into marked JSON lines and back, and
 * control commands turned into short lines and back. Each test walks a table that pairs a literal
 * line with the value it stands for. The writing tests compare exact bytes and then decode the
 * same line, so a changed key order or number format fails even where the value would survive. The
 * reading tests feed noisy or malformed lines, where an empty optional means that the line yields
 * nothing. The tests share no changing state and can run in any order.
 */
#include "engines/isolation/event_codec.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engines/isolation/children.h"
#include "engines/isolation/control_codec.h"
#include "support/qt_printers.h"

using namespace tolv;

namespace {

// Gives failure messages a readable event. The text comes from the encoder under test, so it shows
// only what that writes: a NaN progress, for one, would be missing from it.
std::string describe(const EngineEvent& ev) {
    return encode_event(ev);
}

// Sets three fields and leaves the rest unset, so that no other key is expected in the payload. A
// total of 0 counts as set and is written as "total_bytes":0.
ProgressEvent first_report(const char* name, const char* category, qint64 total) {
    ProgressEvent p;
    p.filename = QString::fromUtf8(name);
    p.category = QString::fromUtf8(category);
    p.total_bytes = total;
    return p;
}

// Sets all five numbers, so zeros appear in the payload as well. Segments have three states to
// keep apart: nullopt leaves the key out, an empty vector writes [], and a filled one writes its
// entries.
ProgressEvent report(qint64 done, qint64 total, double progress, qint64 speed, qint64 eta,
                     std::optional<std::vector<Segment>> segments = std::nullopt) {
    ProgressEvent p;
    p.downloaded_bytes = done;
    p.total_bytes = total;
    p.progress = progress;
    p.speed_bps = speed;
    p.eta_seconds = eta;
    p.segments = std::move(segments);
    return p;
}

// Pairs a line with the one event it must decode to and be encoded from. The text points at a
// string literal, so it stays valid when the vector is returned.
struct Line {
    const char* text;  // after the marker, without the line end
    EngineEvent event;
};

// Event lines as download children wrote them before the codec existed: most from real runs
// (an HTTP job against nginx with pause, resume and stop; a failing link; yt-dlp jobs that
// finished and paused), the rest from the former writer fed payloads that real runs seldom show.
std::vector<Line> written_lines() {
    // The flag has no key of its own: it is expected as "status":"merging", between "speed_bps"
    // and "total_bytes".
    ProgressEvent merging = report(5, 5, 100.0, 0, 0);
    merging.merging = true;
    ProgressEvent named;
    named.filename = QStringLiteral("g.bin");
    // Unlike a first report with total 0, this one has no total at all, and the key must be
    // absent.
    ProgressEvent settled;
    settled.filename = QStringLiteral("small.txt");
    settled.category = QStringLiteral("documents");
    // Covers two formats at once: a small double, written with a two-digit exponent as 1e-07, and
    // a segment list that is present but empty.
    ProgressEvent tiny;
    tiny.progress = 1e-7;
    tiny.segments = std::vector<Segment>{};
    // Payload and segment keys are expected in alphabetical order, while the outer object starts
    // with "t". Segment initialisers run start, end, done, unlike the JSON. The end is inclusive:
    // 3000000 bytes finish at 2999999, and the three done counts of 442368 add up to the 1327104
    // downloaded. Doubles keep enough digits to compare equal after reading, and a whole one keeps
    // its ".0".
    return {
        {R"j({"t":"log","level":"INFO","logger":"tolv.http","msg":"http start job 5 -> f.bin (3000000, ranges=true)"})j",
         LogEvent{"INFO", "tolv.http", "http start job 5 -> f.bin (3000000, ranges=true)"}},
        {R"({"t":"progress","payload":{"category":"other","filename":"f.bin","total_bytes":3000000}})",
         first_report("f.bin", "other", 3000000)},
        {R"({"t":"progress","payload":{"downloaded_bytes":1327104,"eta_seconds":1,"progress":44.236799999999995,)"
         R"("segments":[{"done":442368,"end":1048575,"start":0},{"done":442368,"end":2097151,"start":1048576},)"
         R"({"done":442368,"end":2999999,"start":2097152}],"speed_bps":1408517,"total_bytes":3000000}})",
         report(1327104, 3000000, 44.236799999999995, 1408517, 1,
                std::vector<Segment>{{0, 1048575, 442368}, {1048576, 2097151, 442368}, {2097152, 2999999, 442368}})},
        {R"({"t":"progress","payload":{"category":"documents","filename":"naïve _x_.txt","total_bytes":5}})",
         first_report("naïve _x_.txt", "documents", 5)},
        {R"({"t":"progress","payload":{"downloaded_bytes":5,"eta_seconds":0,"progress":100.0,)"
         R"("segments":[{"done":5,"end":4,"start":0}],"speed_bps":5000,"total_bytes":5}})",
         report(5, 5, 100.0, 5000, 0, std::vector<Segment>{{0, 4, 5}})},
        {R"({"t":"done","path":"/tmp/ev-cap/out é/naïve _x_.txt"})",
         DoneEvent{QStringLiteral("/tmp/ev-cap/out é/naïve _x_.txt")}},
        {R"({"t":"stopped"})", StoppedEvent{}},
        {R"({"t":"error","msg":"RuntimeError: The server refused this download (HTTP 404). The link is protected, )"
         R"(expired, or only works inside the browser."})",
         ErrorEvent{QStringLiteral("RuntimeError: The server refused this download (HTTP 404). The link is "
                                   "protected, expired, or only works inside the browser.")}},
        {R"({"t":"progress","payload":{"filename":"g.bin"}})", named},
        {R"({"t":"progress","payload":{"downloaded_bytes":130048,"eta_seconds":14,"progress":4.334933333333333,)"
         R"("speed_bps":199608,"total_bytes":3000000}})",
         report(130048, 3000000, 4.334933333333333, 199608, 14)},
        {R"({"t":"progress","payload":{"downloaded_bytes":5,"eta_seconds":0,"progress":100.0,"speed_bps":0,)"
         R"("status":"merging","total_bytes":5}})",
         merging},
        {R"({"t":"progress","payload":{"category":"documents","filename":"small.txt"}})", settled},
        {R"({"t":"paused"})", PausedEvent{}},
        // From the former writer directly.
        {R"({"t":"progress","payload":{"category":"other","filename":"a \"q\" \\ bé中.bin","total_bytes":0}})",
         first_report("a \"q\" \\ bé中.bin", "other", 0)},
        {R"({"t":"progress","payload":{"downloaded_bytes":1099511627776,"eta_seconds":0,"progress":33.33333333333333,)"
         R"("segments":[{"done":10,"end":9,"start":0},{"done":0,"end":19,"start":10}],"speed_bps":0,)"
         R"("total_bytes":2199023255553}})",
         report(qint64(1) << 40, (qint64(1) << 41) + 1, 1.0 / 3.0 * 100.0, 0, 0,
                std::vector<Segment>{{0, 9, 10}, {10, 19, 0}})},
        {R"({"t":"progress","payload":{"progress":1e-07,"segments":[]}})", tiny},
        {R"({"t":"progress","payload":{}})", ProgressEvent{}},
        {R"({"t":"done","path":"C:\\Users\\x\\Downloads\\clip \"1\".mp4"})",
         DoneEvent{QStringLiteral("C:\\Users\\x\\Downloads\\clip \"1\".mp4")}},
        {R"({"t":"error","msg":"line1\nline2\ttab \u0001 ctl — dash"})",
         ErrorEvent{QStringLiteral("line1\nline2\ttab \x01 ctl — dash")}},
        {R"({"t":"error","msg":""})", ErrorEvent{}},
        {"{\"t\":\"log\",\"level\":\"WARNING\",\"logger\":\"tolv.http\",\"msg\":\"bad \xef\xbf\xbd\xef\xbf\xbd utf8 "
         "é\"}",
         LogEvent{"WARNING", "tolv.http", "bad \xef\xbf\xbd\xef\xbf\xbd utf8 é"}},
    };
}

}  // namespace

TEST(EventCodec, LinesWrittenBeforeReadBackAndAreWrittenByteForByte) {
    for (const Line& l : written_lines()) {
        SCOPED_TRACE(l.text);
        // The table leaves out the marker and the line end, which are both part of what the writer
        // must produce and the reader must accept.
        const std::string line = std::string(MARKER) + l.text + "\n";
        EXPECT_EQ(event_line(l.event), line);
        const auto back = decode_event_line(QByteArray::fromStdString(line));
        // Must stop the test here, since the next check dereferences the result.
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, l.event) << describe(*back);
    }
}

TEST(EventCodec, WhatJsonCannotHoldIsWrittenAsBefore) {
    // A progress that is not a number is left out, as the former writer dropped it; a log
    // record's invalid UTF-8 becomes U+FFFD per byte.
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        ProgressEvent p;
        p.progress = bad;
        // A valid field beside the bad one shows that only the progress is dropped and the event
        // is still written.
        p.downloaded_bytes = 7;
        EXPECT_EQ(encode_event(p), R"({"t":"progress","payload":{"downloaded_bytes":7}})");
    }
    // Two stray bytes give two replacement characters, while the valid pair \xc3\xa9 after them
    // stays é.
    EXPECT_EQ(encode_event(LogEvent{"WARNING", "tolv.http", "bad \xff\xfe utf8 \xc3\xa9"}),
              "{\"t\":\"log\",\"level\":\"WARNING\",\"logger\":\"tolv.http\",\"msg\":\"bad \xef\xbf\xbd\xef\xbf\xbd "
              "utf8 é\"}");
}

// Damage counts at two levels. Without a marker, a parsable object or a known "t", the line yields
// no event; a field of the wrong type is merely left at its default, and the event survives. A
// final event must therefore still arrive when its path or message is unusable.
TEST(EventCodec, ReadingToleratesNoiseAndIgnoresWhatItDoesNotKnow) {
    // Whole-number fields accept reals and round them: 12.6 becomes 13, where truncation would
    // give 12. The integer 7 is equally good as a progress.
    ProgressEvent reals;
    reals.downloaded_bytes = 13;
    reals.eta_seconds = 3;
    reals.progress = 7.0;
    // The list in the matching case has three entries: the first lacks "done" and gets 0, the bare
    // 3 is skipped, and 2.0 is read as 2.
    ProgressEvent odd_segments;
    odd_segments.segments = std::vector<Segment>{{1, 5, 0}, {6, 9, 2}};
    const std::string m = MARKER;
    const struct {
        std::string line;
        // Empty means no event, which differs from a default event: a progress line without a
        // payload still expects ProgressEvent{}. The last case expects empty although its brackets
        // balance, because 100000 levels are too deep to accept.
        std::optional<EngineEvent> expected;
    } cases[] = {
        {"starting up", std::nullopt},
        {"log: " + m + R"({"t":"paused"})", PausedEvent{}},  // text before the marker
        {"   " + m + R"({"t":"stopped"})" + "   \r", StoppedEvent{}},
        {"\t\v" + m + R"({"t":"stopped"})" + "\f\n", StoppedEvent{}},
        {"\xc2\xa0" + m + R"({"t":"paused"})" + "\xc2\xa0", PausedEvent{}},  // no-break spaces trimmed too
        {m + "{not json", std::nullopt},
        {m + "[1,2]", std::nullopt},
        {m + R"({"t":"bogus"})", std::nullopt},
        {m + R"({"t":5})", std::nullopt},
        {m + R"({"payload":{}})", std::nullopt},
        {m + R"({"t":"progress"})", ProgressEvent{}},
        {m + R"({"t":"progress","payload":5})", ProgressEvent{}},
        {m + R"({"t":"progress","payload":{"filename":7,"category":null,"total_bytes":"12","progress":"x",)"
             R"("segments":{},"status":"downloading","speed_bps":true,"cmd":"pause"}})",
         ProgressEvent{}},
        {m + R"({"t":"progress","payload":{"downloaded_bytes":12.6,"eta_seconds":3.0,"progress":7}})", reals},
        {m + R"({"t":"progress","payload":{"segments":[{"start":1,"end":5},3,{"done":2.0,"end":9,"start":6}]}})",
         odd_segments},
        {m + R"({"t":"done"})", DoneEvent{}},
        {m + R"({"t":"done","path":5})", DoneEvent{}},
        {m + R"({"t":"error","msg":["x"]})", ErrorEvent{}},
        {m + R"({"t":"log","level":"INFO","logger":"tolv.http","msg":5})", LogEvent{"INFO", "tolv.http", ""}},
        {m + "{\"t\":\"done\",\"path\":\"a\xff"
             "b\"}",
         DoneEvent{QStringLiteral("a\uFFFDb")}},
        {m + R"({"t":"progress","payload":{"segments":)" + std::string(100000, '[') + std::string(100000, ']') + "}}",
         std::nullopt},
    };
    for (const auto& c : cases) {
        // Cut short because the deeply nested case is over 200000 characters long.
        SCOPED_TRACE(c.line.substr(0, 200));
        const auto got = decode_event_line(QByteArray::fromStdString(c.line));
        // Presence is compared first, and a mismatch ends the test, so the dereferences below are
        // reached only when both sides hold an event.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? describe(*got) : std::string("none"));
        if (got) {
            EXPECT_EQ(*got, *c.expected) << describe(*got);
        }
    }
}

// The largest limit, 9223372036854775807, has to come back exactly, which a detour through a
// double would not allow. A limit of 0 is a valid command too.
TEST(ControlCodec, CommandsAreWrittenAndReadBack) {
    // The three words are what children have always read; later commands are typed objects.
    const std::pair<ControlCommand, const char*> written[] = {
        {PauseCommand{}, "pause\n"},
        {ResumeCommand{}, "resume\n"},
        {StopCommand{}, "stop\n"},
        {SpeedLimitCommand{204800}, "{\"t\":\"speed_limit\",\"bps\":204800}\n"},
        {SpeedLimitCommand{0}, "{\"t\":\"speed_limit\",\"bps\":0}\n"},
        {SpeedLimitCommand{std::numeric_limits<qint64>::max()},
         "{\"t\":\"speed_limit\",\"bps\":9223372036854775807}\n"},
        {ConnectionsCommand{2}, "{\"t\":\"connections\",\"max\":2}\n"},
    };
    for (const auto& [cmd, line] : written) {
        SCOPED_TRACE(line);
        EXPECT_EQ(control_line(cmd), line);
        // Comparing whole optionals makes a refused line an ordinary mismatch, with no empty value
        // to dereference.
        EXPECT_EQ(decode_control_line(line), std::optional<ControlCommand>(cmd));
    }
}

// Bare words must match exactly apart from surrounding blanks, and the object form {"t":"pause"}
// is no substitute for them. In objects, key order is free and an unknown key is ignored, yet
// nesting 1000 deep under such a key still rejects the line. Numbers must be JSON integers in
// range: 9223372036854775808 is one too many for a limit, and 0 and 33 fall just outside the
// connection range.
TEST(ControlCodec, ReadingSkipsWhatItDoesNotKnow) {
    const std::pair<std::string, std::optional<ControlCommand>> cases[] = {
        {"  stop \r", StopCommand{}},
        {"Stop", std::nullopt},
        {"pause now", std::nullopt},
        {"", std::nullopt},
        {R"( {"bps":100,"t":"speed_limit","later":true} )", SpeedLimitCommand{100}},
        {R"({"t":"speed_limit","bps":1.5e6})", std::nullopt},  // a whole number of bytes only
        {R"({"t":"speed_limit","bps":-1})", std::nullopt},
        {R"({"t":"speed_limit","bps":9223372036854775808})", std::nullopt},
        {R"({"t":"speed_limit","bps":"100"})", std::nullopt},
        {R"({"t":"speed_limit"})", std::nullopt},
        {R"({"max":32,"t":"connections"})", ConnectionsCommand{32}},
        {R"({"t":"connections","max":0})", std::nullopt},  // 1 to 32 only
        {R"({"t":"connections","max":33})", std::nullopt},
        {R"({"t":"connections","max":2.5})", std::nullopt},
        {R"({"t":"host_backoff","host":"a.example"})", std::nullopt},  // a command of a later version
        {R"({"t":5})", std::nullopt},
        {R"({"t":"pause"})", std::nullopt},
        {"{not json", std::nullopt},
        {"[\"pause\"]", std::nullopt},
        {"{\"t\":\"speed_limit\",\"bps\":1,\"x\":" + std::string(1000, '[') + std::string(1000, ']') + "}",
         std::nullopt},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line.substr(0, 80));
        // Covers accepted and refused lines alike, since two empty optionals compare equal.
        EXPECT_EQ(decode_control_line(line), expected);
    }
}
