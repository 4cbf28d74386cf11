/*
 * Translates engine events to and from the marked JSON lines that a download child prints.
 * Encoding visits the event variant, builds an ordered object whose `t` names the kind, and adds
 * the marker and a newline. Decoding finds the marker, parses what follows and picks the event by
 * `t`. Fields are read leniently and the frame strictly: a missing or mistyped field falls back to
 * an empty or default value, while no marker, no JSON object or an unknown `t` gives no event.
 */
#include "engines/isolation/event_codec.h"

#include <algorithm>
#include <cmath>

#include <QString>

#include "core/json_input.h"
#include "engines/isolation/children.h"

namespace tolv {

namespace {

using ojson = nlohmann::ordered_json;

// A QString as JSON text (UTF-8).
ojson text(const QString& s) {
    return ojson(s.toStdString());
}

std::string dump(const ojson& obj) {
    // Invalid UTF-8 (a log record's raw bytes) is written as U+FFFD rather than failing the line.
    return obj.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// A count read from JSON: an integer as it is, a finite real number rounded; anything else none.
std::optional<qint64> count_of(const ojson& v) {
    if (v.is_number_integer()) return v.get<qint64>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d)) return qRound64(d);
    }
    return std::nullopt;
}

std::optional<qint64> count_at(const ojson& obj, const char* key) {
    const auto it = obj.find(key);
    return it == obj.end() ? std::nullopt : count_of(*it);
}

std::optional<QString> text_at(const ojson& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// Keeps the text as std::string, without a detour through QString. A missing or non-text field
// becomes an empty string, so the log record itself survives.
std::string raw_text_at(const ojson& obj, const char* key) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Encode {
    ojson operator()(const ProgressEvent& p) const {
        ojson ev;
        ev["t"] = "progress";
        ev["payload"] = progress_to_json(p);
        return ev;
    }
    ojson operator()(const DoneEvent& e) const { return {{"t", "done"}, {"path", text(e.path)}}; }
    ojson operator()(const ErrorEvent& e) const { return {{"t", "error"}, {"msg", text(e.msg)}}; }
    ojson operator()(const PausedEvent&) const { return {{"t", "paused"}}; }
    ojson operator()(const StoppedEvent&) const { return {{"t", "stopped"}}; }
    ojson operator()(const LogEvent& e) const {
        return {{"t", "log"}, {"level", e.level}, {"logger", e.logger}, {"msg", e.msg}};
    }
};

}  // namespace

// A field that is not set is left out, not written as null, so progress_from_json gives it back as
// not set. The two flags are likewise written only when true.
ojson progress_to_json(const ProgressEvent& p) {
    // Keys in alphabetical order, as the payload has always been written.
    ojson out = ojson::object();
    if (p.category) out["category"] = text(*p.category);
    if (p.downloaded_bytes) out["downloaded_bytes"] = *p.downloaded_bytes;
    if (p.eta_seconds) out["eta_seconds"] = *p.eta_seconds;
    if (p.filename) out["filename"] = text(*p.filename);
    if (p.progress && std::isfinite(*p.progress)) out["progress"] = *p.progress;  // JSON has no NaN
    // An empty list is still written, as [], and so stays distinct from no list at all.
    if (p.segments) {
        ojson segs = ojson::array();
        for (const Segment& s : *p.segments) segs.push_back({{"done", s.done}, {"end", s.end}, {"start", s.start}});
        out["segments"] = std::move(segs);
    }
    if (p.speed_bps) out["speed_bps"] = *p.speed_bps;
    if (p.merging) out["status"] = "merging";
    if (p.total_bytes) out["total_bytes"] = *p.total_bytes;
    if (p.verifying) out["verifying"] = true;
    return out;
}

// Each field is read on its own: one of the wrong type is passed over and the rest are kept. A
// payload that is no object gives a default event.
ProgressEvent progress_from_json(const ojson& payload) {
    ProgressEvent p;
    if (!payload.is_object()) return p;
    p.category = text_at(payload, "category");
    p.downloaded_bytes = count_at(payload, "downloaded_bytes");
    p.eta_seconds = count_at(payload, "eta_seconds");
    p.filename = text_at(payload, "filename");
    if (const auto it = payload.find("progress"); it != payload.end() && it->is_number())
        p.progress = it->get<double>();
    if (const auto it = payload.find("segments"); it != payload.end() && it->is_array()) {
        std::vector<Segment> segs;
        segs.reserve(it->size());
        for (const ojson& s : *it) {
            if (!s.is_object()) continue;
            // The JSON holds these keys alphabetically but Segment is filled as start, end, done.
            // An entry {"start": 0, "end": 99} becomes {0, 99, 0}.
            segs.push_back(Segment{count_at(s, "start").value_or(0), count_at(s, "end").value_or(0),
                                   count_at(s, "done").value_or(0)});
        }
        p.segments = std::move(segs);
    }
    p.speed_bps = count_at(payload, "speed_bps");
    p.merging = text_at(payload, "status") == QLatin1String("merging");
    p.total_bytes = count_at(payload, "total_bytes");
    if (const auto it = payload.find("verifying"); it != payload.end() && it->is_boolean()) p.verifying = it->get<bool>();
    return p;
}

std::string encode_event(const EngineEvent& ev) {
    return dump(std::visit(Encode{}, ev));
}

// JSON escapes line breaks inside strings, so a message of several lines still takes one output
// line, ended by the newline added here.
std::string event_line(const EngineEvent& ev) {
    return std::string(MARKER) + encode_event(ev) + "\n";
}

std::optional<EngineEvent> decode_event(std::string_view json_text) {
    const ojson obj = parse_json_input(json_text);
    if (obj.is_discarded() || !obj.is_object()) return std::nullopt;
    const auto t = obj.find("t");
    if (t == obj.end() || !t->is_string()) return std::nullopt;
    const std::string& kind = t->get_ref<const std::string&>();
    if (kind == "progress") {
        const auto p = obj.find("payload");
        return p == obj.end() ? ProgressEvent{} : progress_from_json(*p);
    }
    // A final event whose field is missing is still returned, with empty text; dropping it would
    // hide from the caller that the run ended.
    if (kind == "done") return DoneEvent{text_at(obj, "path").value_or(QString())};
    if (kind == "error") return ErrorEvent{text_at(obj, "msg").value_or(QString())};
    if (kind == "paused") return PausedEvent{};
    if (kind == "stopped") return StoppedEvent{};
    if (kind == "log") return LogEvent{raw_text_at(obj, "level"), raw_text_at(obj, "logger"), raw_text_at(obj, "msg")};
    return std::nullopt;
}

// Text before the marker is ignored: x>>>TOLV_JSON>>>{"t":"paused"} still decodes as a paused
// event.
std::optional<EngineEvent> decode_event_line(const QByteArray& raw) {
    // A line of plain ASCII (nearly all of them) is cut as bytes: the same white space is
    // trimmed and the same text follows the marker as through the Unicode path below.
    if (std::all_of(raw.cbegin(), raw.cend(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        const QByteArray line = raw.trimmed();
        const qsizetype at = line.indexOf(MARKER);
        if (at < 0) return std::nullopt;
        const qsizetype from = at + static_cast<qsizetype>(qstrlen(MARKER));
        return decode_event(std::string_view(line.constData() + from, static_cast<size_t>(line.size() - from)));
    }
    const QString line = QString::fromUtf8(raw).trimmed();
    const qsizetype at = line.indexOf(QLatin1String(MARKER));
    if (at < 0) return std::nullopt;
    // The position counts UTF-16 units, so the cut is made in the QString and only the rest goes
    // back to UTF-8. The array is a named local because the view below points into it.
    const QByteArray text = line.mid(at + static_cast<qsizetype>(qstrlen(MARKER))).toUtf8();
    return decode_event(std::string_view(text.constData(), static_cast<size_t>(text.size())));
}

}  // namespace tolv
