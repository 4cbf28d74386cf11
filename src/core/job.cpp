/*
 * Converts a download job between its in-memory record, a database row of QVariants, a JSON
 * object, and a one-line form that also carries the settings of a single run. A central column
 * table pairs each field's name and SQL type with converters in both directions; the schema text,
 * the column-name lists and the row and JSON functions walk that table, so they agree on names and
 * order. Run settings travel inside the job's options object on a line, and parsing takes them out
 * again so they do not become part of the job. Reading is lenient: a value of the wrong kind is
 * skipped, replaced by a default or, among the options, kept unread. The tables are constant, and
 * the one changing piece of state, the cached time text, is separate for each thread.
 */
#include "core/job.h"

#include <algorithm>
#include <limits>
#include <string>

#include <QDateTime>

#include "core/config.h"
#include "core/json_input.h"

namespace tolv {

using ojson = nlohmann::ordered_json;

// ---- types and statuses -----------------------------------------------------------------------

namespace {

// One status with its stored text, which is written to rows and JSON and so must stay stable, and
// its label for display.
struct StatusRow {
    Status status;
    const char* text;
    const char* label;
};

// row_of indexes this table by the enumerator's value, so the rows must stand in the order of the
// Status enumeration; a row out of place would give a status the text of another one.
constexpr std::array<StatusRow, 8> STATUSES{{
    {Status::QUEUED, "queued", "Queued"},
    {Status::SCHEDULED, "scheduled", "Scheduled"},
    {Status::DOWNLOADING, "downloading", "Downloading"},
    {Status::MERGING, "merging", "Merging\u2026"},
    {Status::PAUSED, "paused", "Paused"},
    {Status::COMPLETED, "completed", "Complete"},
    {Status::FAILED, "failed", "Failed"},
    {Status::STOPPED, "stopped", "Stopped"},
}};

// Ordered like the JobType enumeration, because to_text uses the enumerator as an index; the
// search in job_type_from_text would work in any order.
constexpr std::array<std::pair<JobType, const char*>, 3> TYPES{{
    {JobType::HTTP, "http"},
    {JobType::YOUTUBE, "youtube"},
    {JobType::HLS, "hls"},
}};

// There is no range check: the value must be one of the enumerators listed in STATUSES.
const StatusRow& row_of(Status s) {
    return STATUSES[static_cast<size_t>(s)];
}

}  // namespace

QString to_text(JobType type) {
    return QString::fromLatin1(TYPES[static_cast<size_t>(type)].second);
}

QString to_text(Status status) {
    return QString::fromLatin1(row_of(status).text);
}

// The match is exact and case-sensitive, so "HTTP" gives nothing while "http" gives JobType::HTTP.
// Callers choose their own fallback, as type_from does.
std::optional<JobType> job_type_from_text(QStringView text) {
    for (const auto& [type, name] : TYPES)
        if (text == QLatin1String(name)) return type;
    return std::nullopt;
}

std::optional<Status> status_from_text(QStringView text) {
    for (const StatusRow& r : STATUSES)
        if (text == QLatin1String(r.text)) return r.status;
    return std::nullopt;
}

// Built on the first call and shared afterwards. The labels are read as UTF-8 because the one for
// MERGING ends in a character outside Latin-1; the stored texts are plain ASCII and can go through
// fromLatin1.
const QMap<Status, QString>& STATUS_LABEL() {
    static const QMap<Status, QString> labels = [] {
        QMap<Status, QString> m;
        for (const StatusRow& r : STATUSES) m.insert(r.status, QString::fromUtf8(r.label));
        return m;
    }();
    return labels;
}

QString status_label(Status status) {
    return STATUS_LABEL().value(status);
}

const QSet<Status>& ACTIVE() {
    static const QSet<Status> s{Status::DOWNLOADING, Status::MERGING};
    return s;
}

// Shares no status with ACTIVE, and COMPLETED is in neither set, so a finished job is neither
// active nor resumable.
const QSet<Status>& RESUMABLE() {
    static const QSet<Status> s{Status::PAUSED, Status::FAILED, Status::STOPPED, Status::QUEUED, Status::SCHEDULED};
    return s;
}

bool is_active(Status status) {
    return ACTIVE().contains(status);
}

bool is_resumable(Status status) {
    return RESUMABLE().contains(status);
}

QString now_iso() {
    // Every job record made starts with it (a loaded one too, before its stored times replace
    // it), so the text is formatted once per second and shared.
    thread_local qint64 second = -1;
    thread_local QString text;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The starting value -1 differs from any present-day clock reading, so the first call on a
    // thread formats the text. The comparison is for inequality, so a clock set backwards
    // refreshes it too.
    if (now != second) {
        second = now;
        text = QDateTime::fromSecsSinceEpoch(now, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
    }
    return text;
}

// ---- QVariant <-> JSON ---------------------------------------------------------------------------

ojson variant_to_json(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return nullptr;
    switch (v.typeId()) {
        case QMetaType::Bool:
            return v.toBool();
        case QMetaType::Int:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::Char:
        case QMetaType::SChar:
            // The signed kinds are widened to 64 bits here and the unsigned kinds below, so a
            // large unsigned value is not forced through a signed type.
            return v.toLongLong();
        case QMetaType::UInt:
        case QMetaType::ULong:
        case QMetaType::ULongLong:
        case QMetaType::UShort:
        case QMetaType::UChar:
            return v.toULongLong();
        case QMetaType::Double:
        case QMetaType::Float:
            return v.toDouble();
        case QMetaType::QString:
            return v.toString().toStdString();
        case QMetaType::QByteArray:
            // The bytes are copied unchanged and need not be valid UTF-8; json_text and
            // job_line_text write with the replacing error handler, which keeps such bytes from
            // throwing there.
            return v.toByteArray().toStdString();
        case QMetaType::QVariantList:
        case QMetaType::QStringList: {
            ojson arr = ojson::array();
            for (const auto& e : v.toList()) arr.push_back(variant_to_json(e));
            return arr;
        }
        case QMetaType::QVariantMap:
        case QMetaType::QVariantHash: {
            ojson obj = ojson::object();
            // A hash is turned into a map first, so the members come out sorted by key and equal
            // contents give equal text.
            const QVariantMap m = v.toMap();
            for (auto it = m.cbegin(); it != m.cend(); ++it) obj[it.key().toStdString()] = variant_to_json(it.value());
            return obj;
        }
        default:
            // Types without a case of their own are stored as their text when Qt can convert them,
            // and as null when it cannot.
            if (v.canConvert<QString>()) return v.toString().toStdString();
            return nullptr;
    }
}

// The counterpart of variant_to_json, though not an exact inverse: byte arrays come back as
// strings, and the narrower integer kinds come back as 64-bit ones.
QVariant json_to_variant(const ojson& j) {
    switch (j.type()) {
        case ojson::value_t::null:
            return QVariant();
        case ojson::value_t::boolean:
            return j.get<bool>();
        case ojson::value_t::number_integer:
            return static_cast<qlonglong>(j.get<long long>());
        // Parsers mark non-negative integers as unsigned; both integer kinds are returned as
        // qlonglong so that callers meet a single integer type.
        case ojson::value_t::number_unsigned:
            return static_cast<qlonglong>(j.get<unsigned long long>());
        case ojson::value_t::number_float:
            return j.get<double>();
        case ojson::value_t::string:
            return QString::fromStdString(j.get<std::string>());
        case ojson::value_t::array: {
            QVariantList l;
            l.reserve(static_cast<qsizetype>(j.size()));
            for (const auto& e : j) l.push_back(json_to_variant(e));
            return l;
        }
        case ojson::value_t::object: {
            QVariantMap m;
            for (auto it = j.begin(); it != j.end(); ++it)
                m.insert(QString::fromStdString(it.key()), json_to_variant(it.value()));
            return m;
        }
        // Binary and discarded values have no QVariant counterpart here and become an invalid
        // variant.
        default:
            return QVariant();
    }
}

// ---- segments ----------------------------------------------------------------------------------

namespace {

// Reads a member as a whole number: 12.9 is cut to 12, while a missing member, a string or a
// boolean gives nothing, which lets the caller tell "absent" from 0.
std::optional<qint64> integral(const ojson& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    if (it->is_number_float()) return static_cast<qint64>(it->get<double>());
    return it->get<qint64>();
}

}  // namespace

// A segment with start 0, end 499 and done 120 becomes {"done":120,"end":499,"start":0}; no
// segments give an empty array rather than null.
ojson segments_to_json(const std::vector<Segment>& segments) {
    ojson arr = ojson::array();
    // Members in name order, as every earlier version wrote them (stored rows, job lines, events).
    for (const Segment& s : segments) arr.push_back(ojson{{"done", s.done}, {"end", s.end}, {"start", s.start}});
    return arr;
}

// A segment table in the form this program stores it (an array of objects whose members are
// some of "start", "end" and "done", each an integer), read without building a JSON tree: a
// long history holds hundreds of thousands of these, and the general parser spends most of the
// start-up on them. Anything else (another member, a fraction, a repeated member, text that is
// not JSON) gives nothing, and the caller takes the general path, so both agree on every input.
std::optional<std::vector<Segment>> segments_from_stored_text(QStringView text) {
    const qsizetype n = text.size();
    qsizetype i = 0;
    auto skip_space = [&] {
        while (i < n && (text[i] == u' ' || text[i] == u'\n' || text[i] == u'\t' || text[i] == u'\r')) ++i;
    };
    // Skips blanks and then consumes one character only if it is the wanted one. A failed attempt
    // leaves that character in place, so the caller can try another, as the code does with "}" and
    // then ",".
    auto take = [&](char16_t c) {
        skip_space();
        if (i < n && text[i] == c) {
            ++i;
            return true;
        }
        return false;
    };
    auto integer = [&]() -> std::optional<qint64> {
        skip_space();
        const bool negative = i < n && text[i] == u'-';
        if (negative) ++i;
        const qsizetype first = i;
        quint64 v = 0;
        while (i < n && text[i] >= u'0' && text[i] <= u'9') {
            // The limit works out at 922337203685477579, so the largest result of the next step is
            // 9223372036854775799, which still fits qint64. The few values between that and the
            // real maximum are refused here and read by the general parser instead.
            if (v > (quint64(std::numeric_limits<qint64>::max()) - 9) / 10) return std::nullopt;  // leave it to the parser
            v = v * 10 + quint64(text[i].unicode() - u'0');
            ++i;
        }
        const qsizetype digits = i - first;
        // A lone "-" has no digits and "007" has leading zeros; neither is valid JSON, so the
        // general parser decides. A single "0" passes.
        if (digits == 0 || (digits > 1 && text[first] == u'0')) return std::nullopt;
        // Stopping at "1" in "1.5" would misread the number; the general path reads the fraction
        // and integral cuts it.
        if (i < n && (text[i] == u'.' || text[i] == u'e' || text[i] == u'E')) return std::nullopt;
        return negative ? -qint64(v) : qint64(v);
    };

    std::vector<Segment> out;
    if (!take(u'[')) return std::nullopt;
    // The empty array is handled apart because the loop below demands an object after "[" and
    // after each comma, which is also how a trailing comma such as "[{},]" gets refused.
    if (take(u']')) {
        skip_space();
        return i == n ? std::optional(std::move(out)) : std::nullopt;
    }
    for (;;) {
        if (!take(u'{')) return std::nullopt;
        // Members that do not appear keep the initial values of Segment, while segments_from_json
        // sets them to 0; the two readers agree only as long as those initial values are 0.
        Segment s;
        unsigned seen = 0;
        if (!take(u'}')) {
            for (;;) {
                if (!take(u'"')) return std::nullopt;
                const qsizetype key = i;
                while (i < n && text[i] != u'"' && text[i] != u'\\') ++i;
                // A backslash ends the scan as well, so a name written with escapes is left to the
                // general parser instead of being compared undecoded.
                if (i >= n || text[i] != u'"') return std::nullopt;
                const QStringView name = text.sliced(key, i - key);
                ++i;
                if (!take(u':')) return std::nullopt;
                const std::optional<qint64> v = integer();
                if (!v) return std::nullopt;
                // Each known member has its own bit: 1 for start, 2 for end, 4 for done. After
                // "start" and "done" the mask is 5, and a second "start" finds bit 1 already set
                // and gives up.
                unsigned bit = 0;
                if (name == u"start") {
                    bit = 1;
                    s.start = *v;
                } else if (name == u"end") {
                    bit = 2;
                    s.end = *v;
                } else if (name == u"done") {
                    bit = 4;
                    s.done = *v;
                } else {
                    return std::nullopt;
                }
                if (seen & bit) return std::nullopt;
                seen |= bit;
                if (take(u'}')) break;
                if (!take(u',')) return std::nullopt;
            }
        }
        out.push_back(s);
        if (take(u']')) break;
        if (!take(u',')) return std::nullopt;
    }
    skip_space();
    // Anything but blanks after the closing bracket means the text is not one JSON document, so
    // the segments collected so far are dropped.
    if (i != n) return std::nullopt;
    return out;
}

// The general path. Elements that are not objects are skipped, so the result can be shorter than
// the array; missing or non-numeric members count as 0, and a value that is no array gives an
// empty list.
std::vector<Segment> segments_from_json(const ojson& arr) {
    std::vector<Segment> out;
    if (!arr.is_array()) return out;
    out.reserve(arr.size());
    for (const ojson& e : arr) {
        if (!e.is_object()) continue;
        Segment s;
        s.start = integral(e, "start").value_or(0);
        s.end = integral(e, "end").value_or(0);
        s.done = integral(e, "done").value_or(0);
        out.push_back(s);
    }
    return out;
}

// ---- options -----------------------------------------------------------------------------------

QString JobOptions::quality_or_best() const {
    const QString q = quality.value_or(QString());
    return q.trimmed().isEmpty() ? QStringLiteral("best") : q;
}

ojson JobOptions::to_json() const {
    // Earlier versions wrote the members in name order; a plain json object keeps its members
    // (and theirs, all the way down) so, and they keep that order into the ordered form.
    nlohmann::json sorted = nlohmann::json::object();
    // The unknown members go in first, so a typed member written below wins when both hold the
    // same key. Absent optionals are not written at all, which keeps "not set" distinct from "set
    // to empty".
    for (auto it = extra.begin(); it != extra.end(); ++it) sorted[it.key()] = it.value();
    if (quality) sorted["quality"] = quality->toStdString();
    if (headers) {
        nlohmann::json h = nlohmann::json::object();
        for (auto it = headers->cbegin(); it != headers->cend(); ++it) h[it.key().toStdString()] = it.value().toStdString();
        sorted["headers"] = std::move(h);
    }
    if (cookies) sorted["cookies"] = *cookies;
    if (description) sorted["description"] = description->toStdString();
    if (checksum) sorted["checksum"] = checksum->toStdString();
    if (ytdlp_fallback) sorted["_ytdlp_fallback"] = *ytdlp_fallback;
    if (needs_refresh) sorted["_needs_refresh"] = *needs_refresh;
    if (category_chosen) sorted["_category_chosen"] = *category_chosen;
    if (shown_name) sorted["_shown_name"] = shown_name->toStdString();
    return ojson(sorted);
}

// A known key whose value has an unexpected type falls through to `extra` like an unknown key. For
// example "quality": 5 leaves quality absent and is written back as 5 by to_json, so nothing is
// lost on a round trip.
JobOptions JobOptions::from_json(const ojson& obj) {
    JobOptions o;
    if (!obj.is_object()) return o;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const std::string& k = it.key();
        const ojson& v = it.value();
        if (k == "quality" && v.is_string()) {
            o.quality = QString::fromStdString(v.get<std::string>());
        } else if (k == "description" && v.is_string()) {
            o.description = QString::fromStdString(v.get<std::string>());
        } else if (k == "checksum" && v.is_string()) {
            o.checksum = QString::fromStdString(v.get<std::string>());
        } else if (k == "headers" && v.is_object()) {
            QMap<QString, QString> h;
            for (auto e = v.begin(); e != v.end(); ++e) {
                // Header values are kept as text: null becomes an empty value, and other kinds
                // become their JSON text, so the number 5 is stored as "5".
                const QString value = e->is_string() ? QString::fromStdString(e->get<std::string>())
                                      : e->is_null() ? QString()
                                                     : QString::fromStdString(e->dump());
                h.insert(QString::fromStdString(e.key()), value);
            }
            o.headers = std::move(h);
        } else if (k == "cookies" && v.is_array()) {
            o.cookies = v;
        } else if (k == "_ytdlp_fallback" && v.is_boolean()) {
            o.ytdlp_fallback = v.get<bool>();
        } else if (k == "_needs_refresh" && v.is_boolean()) {
            o.needs_refresh = v.get<bool>();
        } else if (k == "_category_chosen" && v.is_boolean()) {
            o.category_chosen = v.get<bool>();
        } else if (k == "_shown_name" && v.is_string()) {
            o.shown_name = QString::fromStdString(v.get<std::string>());
        } else {
            o.extra[k] = v;
        }
    }
    // Kept in name order, the order they are written back in, so a read of what was written
    // compares equal to what was read.
    if (o.extra.size() > 1) {
        // ordered_json keeps insertion order, so the members are moved one by one into a new
        // object by sorted key. Only this top level is reordered; nested objects stay as they were
        // read.
        std::vector<std::string> keys;
        for (auto it = o.extra.begin(); it != o.extra.end(); ++it) keys.push_back(it.key());
        std::sort(keys.begin(), keys.end());
        ojson sorted = ojson::object();
        for (const std::string& k : keys) sorted[k] = std::move(o.extra[k]);
        o.extra = std::move(sorted);
    }
    return o;
}

// ---- launch parameters ---------------------------------------------------------------------------

bool LaunchParams::is_key(std::string_view key) {
    return key == "insecure" || key == "speed_limit_bps" || key == "_taken_names" || key == "cookies_file" ||
           key == "use_aria2" || key == "cookies_from_browser";
}

// Adds the run's settings to an existing options object, replacing members of the same name.
// Anything that is not an object is first replaced by an empty one, because indexing by key needs
// an object or null.
void LaunchParams::write_into(ojson& options) const {
    if (!options.is_object()) options = ojson::object();
    options["insecure"] = insecure;
    options["speed_limit_bps"] = speed_limit_bps;
    ojson names = ojson::array();
    // The reserve goes through the underlying array type, since the JSON value itself offers none;
    // it avoids repeated regrowth when a folder holds many names.
    names.get_ref<ojson::array_t&>().reserve(static_cast<size_t>(taken_names.size()));
    for (const QString& n : taken_names) names.push_back(n.toStdString());
    options["_taken_names"] = std::move(names);
    options["cookies_file"] = cookies_file.toStdString();
    options["use_aria2"] = use_aria2;
    options["cookies_from_browser"] = cookies_from_browser.toStdString();
}

// Each setting is read on its own: one that is missing or of the wrong type keeps its default
// without affecting the others.
LaunchParams LaunchParams::from_json(const ojson& options) {
    LaunchParams p;
    if (!options.is_object()) return p;
    if (auto it = options.find("insecure"); it != options.end() && it->is_boolean()) p.insecure = it->get<bool>();
    // A negative limit is raised to 0, and a fractional one is cut to a whole number by integral.
    if (auto v = integral(options, "speed_limit_bps")) p.speed_limit_bps = std::max<qint64>(*v, 0);
    if (auto it = options.find("_taken_names"); it != options.end() && it->is_array()) {
        // Entries that are not strings are passed over, so one bad entry does not cost the rest of
        // the list.
        for (const ojson& n : *it)
            if (n.is_string()) p.taken_names << QString::fromStdString(n.get<std::string>());
    }
    if (auto it = options.find("cookies_file"); it != options.end() && it->is_string())
        p.cookies_file = QString::fromStdString(it->get<std::string>());
    if (auto it = options.find("use_aria2"); it != options.end() && it->is_boolean()) p.use_aria2 = it->get<bool>();
    if (auto it = options.find("cookies_from_browser"); it != options.end() && it->is_string())
        p.cookies_from_browser = QString::fromStdString(it->get<std::string>());
    return p;
}

// ---- the column table ----------------------------------------------------------------------------

namespace {

bool is_null(const QVariant& v) {
    return !v.isValid() || v.isNull();
}

QString text_or_empty(const QVariant& v) {
    return is_null(v) ? QString() : v.toString();
}

std::optional<QString> opt_text(const QVariant& v) {
    if (is_null(v)) return std::nullopt;
    return v.toString();
}

QVariant opt(const std::optional<QString>& v) {
    return v ? QVariant(*v) : QVariant();
}

ojson opt_json(const std::optional<QString>& s) {
    return s ? ojson(s->toStdString()) : ojson(nullptr);
}

// Compact text without line breaks. Invalid UTF-8 is replaced instead of making dump throw, so a
// job with a damaged string can still be stored.
QString json_text(const ojson& j) {
    return QString::fromStdString(j.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

// Stored JSON text of the wanted kind; text that is not JSON of that kind gives a discarded
// value. The empty forms the store writes for most rows are recognised without a parser.
ojson parse_stored(const QVariant& v, bool want_array) {
    const QString text = text_or_empty(v);
    if (text.isEmpty() || text == (want_array ? QLatin1String("[]") : QLatin1String("{}")))
        return want_array ? ojson::array() : ojson::object();
    const ojson doc = parse_json_input(text.toUtf8());
    if (want_array ? doc.is_array() : doc.is_object()) return doc;
    // Stored text holding the other kind of JSON ends as the empty container, so callers get an
    // array or object of the kind they asked for and need no check of their own.
    return want_array ? ojson::array() : ojson::object();
}

// A value that is not a string leaves `out` as it was; for Job::from_json that means the field's
// default stays.
void json_string(const ojson& j, QString& out) {
    if (j.is_string()) out = QString::fromStdString(j.get<std::string>());
}

// Three outcomes: a string sets the value, an explicit null clears it, and any other kind leaves
// it alone.
void json_opt_string(const ojson& j, std::optional<QString>& out) {
    if (j.is_string())
        out = QString::fromStdString(j.get<std::string>());
    else if (j.is_null())
        out.reset();
}

template <class T>
void json_number(const ojson& j, T& out) {
    // Non-numbers leave `out` unchanged. The source kind decides how the number is read: 50
    // reaches a double field as 50.0, and 99.9 reaches an integer field as 99.
    if (!j.is_number()) return;
    if (j.is_number_float())
        out = static_cast<T>(j.get<double>());
    else
        out = static_cast<T>(j.get<long long>());
}

JobType type_from(const QString& text) {
    return job_type_from_text(text).value_or(JobType::HTTP);
}

// An unknown status is read as FAILED, which is in RESUMABLE, so such a job is not taken for a
// running or finished one and can still be resumed.
Status status_from(const QString& text) {
    return status_from_text(text).value_or(Status::FAILED);
}

// One entry per plain member: the same code reads and writes the row and the object.
#define TOLV_TEXT(F, SQL, DEFAULT_EMPTY)                                                                    \
    JobColumn {                                                                                             \
        JobField::F, #F, SQL, [](const Job& j) -> QVariant { return j.F; },                                 \
            [](Job& j, const QVariant& v) {                                                                 \
                const QString t = text_or_empty(v);                                                         \
                j.F = t.isEmpty() ? QStringLiteral(DEFAULT_EMPTY) : t;                                      \
            },                                                                                              \
            [](const Job& j) -> ojson { return j.F.toStdString(); },                                        \
            [](Job& j, const ojson& v) { json_string(v, j.F); }                                             \
    }
// A field that can be absent: SQL NULL and JSON null both stand for "no value", while an empty
// text stays a present, empty value.
#define TOLV_OPT_TEXT(F, SQL)                                                                               \
    JobColumn {                                                                                             \
        JobField::F, #F, SQL, [](const Job& j) { return opt(j.F); },                                        \
            [](Job& j, const QVariant& v) { j.F = opt_text(v); }, [](const Job& j) { return opt_json(j.F); }, \
            [](Job& j, const ojson& v) { json_opt_string(v, j.F); }                                         \
    }
// Integer fields cross the row boundary as 64-bit values. A NULL or non-numeric column reads as 0,
// whereas a JSON value that is not a number leaves the field unchanged.
#define TOLV_INT(F, SQL)                                                                                    \
    JobColumn {                                                                                             \
        JobField::F, #F, SQL, [](const Job& j) -> QVariant { return static_cast<qlonglong>(j.F); },         \
            [](Job& j, const QVariant& v) { j.F = v.toLongLong(); },                                        \
            [](const Job& j) -> ojson { return static_cast<long long>(j.F); },                              \
            [](Job& j, const ojson& v) { json_number(v, j.F); }                                             \
    }

// The order must match the JobField enumeration, because job_column(JobField) uses the enumerator
// as an index, and `id` must stay first, because WRITABLE_COLUMNS drops the first name. The
// converters take no captures; each works only on the Job handed to it.
const std::array<JobColumn, JOB_FIELD_COUNT> COLUMNS{{
    TOLV_INT(id, "INTEGER PRIMARY KEY AUTOINCREMENT"),
    JobColumn{JobField::url, "url", "TEXT NOT NULL", [](const Job& j) -> QVariant { return j.url; },
              [](Job& j, const QVariant& v) { j.url = text_or_empty(v); },
              [](const Job& j) -> ojson { return j.url.toStdString(); },
              [](Job& j, const ojson& v) { json_string(v, j.url); }},
    JobColumn{JobField::jtype, "jtype", "TEXT NOT NULL", [](const Job& j) -> QVariant { return to_text(j.jtype); },
              [](Job& j, const QVariant& v) { j.jtype = type_from(text_or_empty(v)); },
              [](const Job& j) -> ojson { return to_text(j.jtype).toStdString(); },
              [](Job& j, const ojson& v) {
                  // Only a string is considered: an unknown type name becomes HTTP, but a number
                  // or null leaves the type as it was.
                  if (v.is_string()) j.jtype = type_from(QString::fromStdString(v.get<std::string>()));
              }},
    JobColumn{JobField::status, "status", "TEXT NOT NULL", [](const Job& j) -> QVariant { return to_text(j.status); },
              [](Job& j, const QVariant& v) { j.status = status_from(text_or_empty(v)); },
              [](const Job& j) -> ojson { return to_text(j.status).toStdString(); },
              [](Job& j, const ojson& v) {
                  if (v.is_string()) j.status = status_from(QString::fromStdString(v.get<std::string>()));
              }},
    TOLV_OPT_TEXT(filename, "TEXT"),
    TOLV_TEXT(output_path, "TEXT", ""),
    TOLV_TEXT(category, "TEXT DEFAULT 'other'", "other"),
    TOLV_INT(total_bytes, "INTEGER DEFAULT 0"),
    TOLV_INT(downloaded_bytes, "INTEGER DEFAULT 0"),
    JobColumn{JobField::progress, "progress", "REAL DEFAULT 0.0", [](const Job& j) -> QVariant { return j.progress; },
              [](Job& j, const QVariant& v) { j.progress = v.toDouble(); },
              [](const Job& j) -> ojson { return j.progress; },
              [](Job& j, const ojson& v) { json_number(v, j.progress); }},
    TOLV_INT(speed_bps, "INTEGER DEFAULT 0"),
    TOLV_INT(eta_seconds, "INTEGER DEFAULT 0"),
    JobColumn{JobField::connections, "connections", "INTEGER DEFAULT 8",
              [](const Job& j) -> QVariant { return j.connections; },
              [](Job& j, const QVariant& v) {
                  const int n = v.toInt();
                  // Zero also stands for NULL and for text that is no number, so all of these end
                  // as 8, the same default as in the SQL type. The JSON reader below has no such
                  // rule and takes 0 as given.
                  j.connections = n == 0 ? 8 : n;
              },
              [](const Job& j) -> ojson { return j.connections; },
              [](Job& j, const ojson& v) { json_number(v, j.connections); }},
    JobColumn{JobField::segments, "segments", "TEXT DEFAULT '[]'",
              [](const Job& j) -> QVariant {
                  // The common empty case is written directly, without building and dumping a JSON
                  // array.
                  return j.segments.empty() ? QStringLiteral("[]") : json_text(segments_to_json(j.segments));
              },
              [](Job& j, const QVariant& v) {
                  if (!is_null(v)) {
                      const QString text = v.toString();
                      // Tries the cheap reader first; an empty result means "not in the stored
                      // form", not "no segments", and only then is the text parsed in full.
                      if (auto fast = segments_from_stored_text(text)) {
                          j.segments = std::move(*fast);
                          return;
                      }
                  }
                  j.segments = segments_from_json(parse_stored(v, true));
              },
              [](const Job& j) { return segments_to_json(j.segments); },
              [](Job& j, const ojson& v) {
                  if (v.is_array()) j.segments = segments_from_json(v);
              }},
    JobColumn{JobField::options, "options", "TEXT DEFAULT '{}'",
              [](const Job& j) -> QVariant { return json_text(j.options.to_json()); },
              [](Job& j, const QVariant& v) { j.options = JobOptions::from_json(parse_stored(v, false)); },
              [](const Job& j) { return j.options.to_json(); },
              [](Job& j, const ojson& v) {
                  // An options object replaces the previous options as a whole; members are not
                  // merged.
                  if (v.is_object()) j.options = JobOptions::from_json(v);
              }},
    TOLV_OPT_TEXT(error_message, "TEXT"),
    TOLV_OPT_TEXT(scheduled_at, "TEXT"),
    JobColumn{JobField::created_at, "created_at", "TEXT", [](const Job& j) -> QVariant { return j.created_at; },
              [](Job& j, const QVariant& v) {
                  const QString t = text_or_empty(v);
                  // A row without a time gets the moment of loading, so the field is not left
                  // empty after from_row.
                  j.created_at = t.isEmpty() ? now_iso() : t;
              },
              [](const Job& j) -> ojson { return j.created_at.toStdString(); },
              [](Job& j, const ojson& v) { json_string(v, j.created_at); }},
    JobColumn{JobField::updated_at, "updated_at", "TEXT", [](const Job& j) -> QVariant { return j.updated_at; },
              [](Job& j, const QVariant& v) {
                  const QString t = text_or_empty(v);
                  j.updated_at = t.isEmpty() ? now_iso() : t;
              },
              [](const Job& j) -> ojson { return j.updated_at.toStdString(); },
              [](Job& j, const ojson& v) { json_string(v, j.updated_at); }},
}};

#undef TOLV_TEXT
#undef TOLV_OPT_TEXT
#undef TOLV_INT

}  // namespace

const std::array<JobColumn, JOB_FIELD_COUNT>& JOB_COLUMNS() {
    return COLUMNS;
}

const JobColumn& job_column(JobField field) {
    return COLUMNS[static_cast<size_t>(field)];
}

// Looks a column up by its exact name. The result is null for an unknown name and otherwise points
// into the constant table, so it stays valid and is not owned by the caller.
const JobColumn* job_column(QStringView name) {
    for (const JobColumn& c : COLUMNS)
        if (name == QLatin1String(c.name)) return &c;
    return nullptr;
}

// Builds one line per column, such as "    url TEXT NOT NULL", joined by commas. With IF NOT
// EXISTS the statement leaves an existing table untouched, so a column added to COLUMNS does not
// reach an older database through this text alone.
const QString& JOB_SCHEMA() {
    static const QString sql = [] {
        QStringList cols;
        for (const JobColumn& c : COLUMNS)
            cols << QStringLiteral("    %1 %2").arg(QLatin1String(c.name), QLatin1String(c.sql));
        return QStringLiteral("\nCREATE TABLE IF NOT EXISTS jobs (\n%1\n)").arg(cols.join(QStringLiteral(",\n")));
    }();
    return sql;
}

const QStringList& JOB_FIELDS() {
    static const QStringList f = [] {
        QStringList names;
        for (const JobColumn& c : COLUMNS) names << QLatin1String(c.name);
        return names;
    }();
    return f;
}

// Everything but the first column, `id`, which the database assigns itself.
const QStringList& WRITABLE_COLUMNS() {
    static const QStringList w = JOB_FIELDS().mid(1);
    return w;
}

// Converts only the requested fields, keyed by column name, for updates that touch part of a row.
// A field listed twice appears once.
QVariantMap job_values(const Job& job, std::initializer_list<JobField> fields) {
    QVariantMap m;
    for (JobField f : fields) {
        const JobColumn& c = job_column(f);
        m.insert(QLatin1String(c.name), c.to_value(job));
    }
    return m;
}

// Takes the first non-empty of the file name, the name kept in the options and the link, so a job
// has something to show before its file name is known.
QString Job::display_name() const {
    if (filename && !filename->isEmpty()) return *filename;
    if (options.shown_name && !options.shown_name->isEmpty()) return *options.shown_name;
    return url;
}

QString Job::save_folder() const {
    return output_path.isEmpty() ? default_download_dir() : output_path;
}

QVariantMap Job::to_row() const {
    QVariantMap r;
    for (const JobColumn& c : COLUMNS) r.insert(QLatin1String(c.name), c.to_value(*this));
    return r;
}

// Every setter runs, even for a column the row lacks: it then receives an invalid variant and
// applies its rule for null, so a row without a status gives FAILED and one without a category
// gives "other". A partial row therefore does not keep the defaults of Job.
Job Job::from_row(const QVariantMap& row) {
    Job j;
    for (const JobColumn& c : COLUMNS) c.from_value(j, row.value(QLatin1String(c.name)));
    return j;
}

ojson Job::to_json() const {
    ojson o = ojson::object();
    for (const JobColumn& c : COLUMNS) o[c.name] = c.to_json(*this);
    return o;
}

// Unlike from_row, keys that are absent are skipped, so those fields keep the defaults of a new
// Job.
Job Job::from_json(const ojson& obj) {
    Job j;
    if (!obj.is_object()) return j;
    for (const JobColumn& c : COLUMNS)
        if (auto it = obj.find(c.name); it != obj.end()) c.from_json(j, *it);
    return j;
}

// The settings are merged into the options member only in this JSON copy; the job itself is not
// changed.
ojson job_line(const Job& job, const LaunchParams& launch) {
    ojson o = job.to_json();
    launch.write_into(o["options"]);
    return o;
}

namespace {

// A name as a JSON string, written as the JSON writer writes it: quote, backslash and control
// characters escaped, everything else as it is. A name with other than ASCII goes through the
// writer itself.
void append_json_string(std::string& out, const QString& s) {
    const QByteArray bytes = s.toUtf8();
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and the
    // test would miss them.
    if (std::any_of(bytes.cbegin(), bytes.cend(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        out += ojson(bytes.toStdString()).dump(-1, ' ', false, ojson::error_handler_t::replace);
        return;
    }
    out += '"';
    for (const char ch : bytes) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(ch) < 0x20) {
                    static constexpr char HEX[] = "0123456789abcdef";
                    out += "\\u00";
                    // The high digit comes first: byte 0x1f gives "1" and then "f", completing a
                    // four-digit escape.
                    out += HEX[(ch >> 4) & 0xf];
                    out += HEX[ch & 0xf];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

}  // namespace

std::string job_line_text(const Job& job, const LaunchParams& launch) {
    // Every launch sends the names every other job of its folder holds: written here as text,
    // they cost far less than a JSON string node each and the writer's pass over them.
    LaunchParams rest = launch;
    // The names are left out of the JSON tree and appended as text from `launch` further down;
    // `rest` supplies the remaining settings.
    rest.taken_names.clear();
    ojson line = job_line(job, rest);
    // Removing and adding again moves a member to the end, since ordered_json appends new keys.
    // Done for the name list inside the options and for the options inside the line, this makes
    // the text end in "[]}}". Member order thus differs from job_line, while the contents are the
    // same.
    ojson options = std::move(line["options"]);
    line.erase("options");
    options.erase("_taken_names");
    options["_taken_names"] = ojson::array();
    line["options"] = std::move(options);
    std::string text = line.dump(-1, ' ', false, ojson::error_handler_t::replace);
    // The line ends with the empty list and the two objects' ends: the names go inside the list.
    static constexpr std::string_view END = "[]}}";
    // If the ending is not the expected one, the names cannot be spliced in, and the whole line
    // goes through the JSON writer instead.
    if (text.size() < END.size() || text.compare(text.size() - END.size(), END.size(), END) != 0)
        return job_line(job, launch).dump(-1, ' ', false, ojson::error_handler_t::replace);
    text.resize(text.size() - END.size());
    // The 24 bytes per name are only an estimate to limit reallocation; longer names still fit
    // because the string grows as needed.
    text.reserve(text.size() + static_cast<size_t>(launch.taken_names.size()) * 24 + END.size());
    // Puts back the list and the two closing braces just cut off: the names a.bin and b.bin give
    // ["a.bin","b.bin"]}} at the end, and no names give the original "[]}}" again.
    text += '[';
    for (qsizetype i = 0; i < launch.taken_names.size(); ++i) {
        if (i > 0) text += ',';
        append_json_string(text, launch.taken_names[i]);
    }
    text += "]}}";
    return text;
}

// Splits a line back into the two parts job_line joined. Input that is not an object, or whose
// options are not one, gives default launch settings.
std::pair<Job, LaunchParams> parse_job_line(const ojson& obj) {
    Job job = Job::from_json(obj);
    LaunchParams launch;
    if (obj.is_object()) {
        if (auto it = obj.find("options"); it != obj.end() && it->is_object()) {
            launch = LaunchParams::from_json(*it);
            // The run's parameters are no options of the job.
            for (auto it2 = job.options.extra.begin(); it2 != job.options.extra.end();) {
                if (LaunchParams::is_key(it2.key()))
                    it2 = job.options.extra.erase(it2);
                else
                    ++it2;
            }
        }
    }
    return {std::move(job), launch};
}

}  // namespace tolv
