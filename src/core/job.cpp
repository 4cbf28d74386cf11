#include "core/job.h"

#include <QDateTime>
#include <QJsonDocument>

#include "core/json_input.h"

namespace tolv {

using ojson = nlohmann::ordered_json;

const QVariantMap& STATUS_LABEL() {
    static const QVariantMap labels{
        {Status::QUEUED, QStringLiteral("Queued")},           {Status::SCHEDULED, QStringLiteral("Scheduled")},
        {Status::DOWNLOADING, QStringLiteral("Downloading")}, {Status::MERGING, QStringLiteral("Merging\u2026")},
        {Status::PAUSED, QStringLiteral("Paused")},           {Status::COMPLETED, QStringLiteral("Complete")},
        {Status::FAILED, QStringLiteral("Failed")},           {Status::STOPPED, QStringLiteral("Stopped")},
    };
    return labels;
}

QString status_label(const QString& status) {
    const auto& labels = STATUS_LABEL();
    auto it = labels.constFind(status);
    return it == labels.constEnd() ? status : it->toString();
}

const QSet<QString>& ACTIVE() {
    static const QSet<QString> s{Status::DOWNLOADING, Status::MERGING};
    return s;
}

const QSet<QString>& RESUMABLE() {
    static const QSet<QString> s{Status::PAUSED, Status::FAILED, Status::STOPPED, Status::QUEUED, Status::SCHEDULED};
    return s;
}

bool is_active(const QString& status) {
    return ACTIVE().contains(status);
}
bool is_resumable(const QString& status) {
    return RESUMABLE().contains(status);
}

QString now_iso() {
    // Every job record made starts with it (a loaded one too, before its stored times replace
    // it), so the text is formatted once per second and shared.
    thread_local qint64 second = -1;
    thread_local QString text;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (now != second) {
        second = now;
        text = QDateTime::fromSecsSinceEpoch(now, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
    }
    return text;
}

const QStringList& JOB_FIELDS() {
    static const QStringList f{
        QStringLiteral("id"),
        QStringLiteral("url"),
        QStringLiteral("jtype"),
        QStringLiteral("status"),
        QStringLiteral("filename"),
        QStringLiteral("output_path"),
        QStringLiteral("category"),
        QStringLiteral("total_bytes"),
        QStringLiteral("downloaded_bytes"),
        QStringLiteral("progress"),
        QStringLiteral("speed_bps"),
        QStringLiteral("eta_seconds"),
        QStringLiteral("connections"),
        QStringLiteral("segments"),
        QStringLiteral("options"),
        QStringLiteral("error_message"),
        QStringLiteral("scheduled_at"),
        QStringLiteral("created_at"),
        QStringLiteral("updated_at"),
    };
    return f;
}

const QStringList& WRITABLE_COLUMNS() {
    static const QStringList w = JOB_FIELDS().mid(1);
    return w;
}

QString Job::display_name() const {
    return filename && !filename->isEmpty() ? *filename : url;
}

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
            const QVariantMap m = v.toMap();
            for (auto it = m.cbegin(); it != m.cend(); ++it) obj[it.key().toStdString()] = variant_to_json(it.value());
            return obj;
        }
        default:
            if (v.canConvert<QString>()) return v.toString().toStdString();
            return nullptr;
    }
}

QVariant json_to_variant(const ojson& j) {
    switch (j.type()) {
        case ojson::value_t::null:
            return QVariant();
        case ojson::value_t::boolean:
            return j.get<bool>();
        case ojson::value_t::number_integer:
            return static_cast<qlonglong>(j.get<long long>());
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
        default:
            return QVariant();
    }
}

namespace {

QVariant opt(const std::optional<QString>& v) {
    return v ? QVariant(*v) : QVariant();
}

std::string json_text(const QVariant& v) {
    return variant_to_json(v).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

bool is_null(const QVariant& v) {
    return !v.isValid() || v.isNull();
}

std::optional<QString> opt_text(const QVariant& v) {
    if (is_null(v)) return std::nullopt;
    return v.toString();
}

// Parses stored JSON text; text that is not JSON of the wanted shape gives an empty list or map.
// The empty forms the store writes for most rows are recognised without a parser.
QVariant parse_json_text(const QVariant& v, bool want_list) {
    const QString text = is_null(v) ? QString() : v.toString();
    if (text.isEmpty() || text == (want_list ? QLatin1String("[]") : QLatin1String("{}")))
        return want_list ? QVariant(QVariantList()) : QVariant(QVariantMap());
    const QByteArray utf8 = text.toUtf8();
    QJsonParseError err{};
    const QJsonDocument doc = json_depth_within(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())))
                                  ? QJsonDocument::fromJson(utf8, &err)
                                  : QJsonDocument();
    if (!doc.isNull() && err.error == QJsonParseError::NoError) {
        if (want_list && doc.isArray()) return doc.toVariant();
        if (!want_list && doc.isObject()) return doc.toVariant();
    }
    return want_list ? QVariant(QVariantList()) : QVariant(QVariantMap());
}

}  // namespace

QVariantMap Job::to_row() const {
    QVariantMap r;
    r.insert(QStringLiteral("id"), id);
    r.insert(QStringLiteral("url"), url);
    r.insert(QStringLiteral("jtype"), jtype);
    r.insert(QStringLiteral("status"), status);
    r.insert(QStringLiteral("filename"), opt(filename));
    r.insert(QStringLiteral("output_path"), output_path);
    r.insert(QStringLiteral("category"), category);
    r.insert(QStringLiteral("total_bytes"), total_bytes);
    r.insert(QStringLiteral("downloaded_bytes"), downloaded_bytes);
    r.insert(QStringLiteral("progress"), progress);
    r.insert(QStringLiteral("speed_bps"), speed_bps);
    r.insert(QStringLiteral("eta_seconds"), eta_seconds);
    r.insert(QStringLiteral("connections"), connections);
    r.insert(QStringLiteral("segments"), QString::fromStdString(json_text(segments)));
    r.insert(QStringLiteral("options"), QString::fromStdString(json_text(options)));
    r.insert(QStringLiteral("error_message"), opt(error_message));
    r.insert(QStringLiteral("scheduled_at"), opt(scheduled_at));
    r.insert(QStringLiteral("created_at"), created_at);
    r.insert(QStringLiteral("updated_at"), updated_at);
    return r;
}

Job Job::from_row(const QVariantMap& row) {
    Job j;
    static const QStringList& keys = JOB_FIELDS();
    const auto get = [&row](const char* k) {
        for (const QString& key : keys)
            if (key == QLatin1String(k)) return row.value(key);
        return QVariant();
    };
    j.id = get("id").toLongLong();
    j.url = get("url").toString();
    j.jtype = get("jtype").toString();
    j.status = get("status").toString();
    j.filename = opt_text(get("filename"));
    j.output_path = is_null(get("output_path")) ? QString() : get("output_path").toString();
    const QString cat = is_null(get("category")) ? QString() : get("category").toString();
    j.category = cat.isEmpty() ? QStringLiteral("other") : cat;
    j.total_bytes = get("total_bytes").toLongLong();
    j.downloaded_bytes = get("downloaded_bytes").toLongLong();
    j.progress = get("progress").toDouble();
    j.speed_bps = get("speed_bps").toLongLong();
    j.eta_seconds = get("eta_seconds").toLongLong();
    const int conns = get("connections").toInt();
    j.connections = conns == 0 ? 8 : conns;
    j.segments = parse_json_text(get("segments"), true).toList();
    j.options = parse_json_text(get("options"), false).toMap();
    j.error_message = opt_text(get("error_message"));
    j.scheduled_at = opt_text(get("scheduled_at"));
    const QString now = now_iso();
    const QString created = is_null(get("created_at")) ? QString() : get("created_at").toString();
    const QString updated = is_null(get("updated_at")) ? QString() : get("updated_at").toString();
    j.created_at = created.isEmpty() ? now : created;
    j.updated_at = updated.isEmpty() ? now : updated;
    return j;
}

ojson Job::to_json() const {
    const auto text = [](const QString& s) { return s.toStdString(); };
    const auto optj = [](const std::optional<QString>& s) -> ojson {
        return s ? ojson(s->toStdString()) : ojson(nullptr);
    };
    ojson o = ojson::object();
    o["id"] = id;
    o["url"] = text(url);
    o["jtype"] = text(jtype);
    o["status"] = text(status);
    o["filename"] = optj(filename);
    o["output_path"] = text(output_path);
    o["category"] = text(category);
    o["total_bytes"] = total_bytes;
    o["downloaded_bytes"] = downloaded_bytes;
    o["progress"] = progress;
    o["speed_bps"] = speed_bps;
    o["eta_seconds"] = eta_seconds;
    o["connections"] = connections;
    o["segments"] = variant_to_json(segments);
    o["options"] = variant_to_json(options);
    o["error_message"] = optj(error_message);
    o["scheduled_at"] = optj(scheduled_at);
    o["created_at"] = text(created_at);
    o["updated_at"] = text(updated_at);
    return o;
}

Job Job::from_json(const ojson& obj) {
    Job j;
    if (!obj.is_object()) return j;
    const auto str = [&obj](const char* k, QString& out) {
        if (auto it = obj.find(k); it != obj.end() && it->is_string())
            out = QString::fromStdString(it->get<std::string>());
    };
    const auto optstr = [&obj](const char* k, std::optional<QString>& out) {
        if (auto it = obj.find(k); it != obj.end()) {
            if (it->is_string())
                out = QString::fromStdString(it->get<std::string>());
            else if (it->is_null())
                out.reset();
        }
    };
    const auto num = [&obj](const char* k, auto& out) {
        if (auto it = obj.find(k); it != obj.end() && it->is_number())
            out = static_cast<std::remove_reference_t<decltype(out)>>(it->template get<double>());
        if (auto it = obj.find(k); it != obj.end() && (it->is_number_integer() || it->is_number_unsigned()))
            out = static_cast<std::remove_reference_t<decltype(out)>>(it->template get<long long>());
    };
    num("id", j.id);
    str("url", j.url);
    str("jtype", j.jtype);
    str("status", j.status);
    optstr("filename", j.filename);
    str("output_path", j.output_path);
    str("category", j.category);
    num("total_bytes", j.total_bytes);
    num("downloaded_bytes", j.downloaded_bytes);
    num("progress", j.progress);
    num("speed_bps", j.speed_bps);
    num("eta_seconds", j.eta_seconds);
    num("connections", j.connections);
    if (auto it = obj.find("segments"); it != obj.end() && it->is_array()) j.segments = json_to_variant(*it).toList();
    if (auto it = obj.find("options"); it != obj.end() && it->is_object()) j.options = json_to_variant(*it).toMap();
    optstr("error_message", j.error_message);
    optstr("scheduled_at", j.scheduled_at);
    str("created_at", j.created_at);
    str("updated_at", j.updated_at);
    return j;
}

}  // namespace tolv
