/*
 * Runs yt-dlp on a media page and turns the JSON it prints into a small result object for a
 * quality menu. probe_formats_local drives the work: extract_info builds the options, runs the
 * command and parses its output, then _shape reduces the formats to one entry per height. Errors
 * travel out of extract_info as exceptions and become an {ok false} object in probe_formats_local.
 * The options and the cookie file they name stay together in ProbeOpts, which has to live until
 * yt-dlp has ended.
 */
#include "probes/video_probe.h"

#include <algorithm>
#include <map>

#include "core/config.h"
#include "core/errors.h"
#include "core/helpers.h"
#include "engines/ytdlp_engine.h"
#include "media/ytdlp_locate.h"
#include "media/ytdlp_run.h"

namespace tolv {

namespace {

// A codec field that names a stream ("none" and absent mean no such stream).
bool has_codec(const nlohmann::json& f, const char* key) {
    auto it = f.find(key);
    if (it == f.end() || !it->is_string()) return false;
    return it->get<std::string>() != "none";
}

// Not the exact opposite of has_codec: a number or an object in the field makes both false, and
// _shape then passes the format over when that field is "vcodec".
bool codec_is_none_or_absent(const nlohmann::json& f, const char* key) {
    auto it = f.find(key);
    if (it == f.end() || it->is_null()) return true;
    return it->is_string() && it->get<std::string>() == "none";
}

// Reads through double, so a fraction is cut off: 1234.7 gives 1234. Missing, non-numeric, zero
// and negative values all give 0, meaning unknown.
long long number_of(const nlohmann::json& f, const char* key) {
    auto it = f.find(key);
    if (it == f.end() || !it->is_number()) return 0;
    const double d = it->get<double>();
    return d > 0 ? static_cast<long long>(d) : 0;
}

// The estimate counts only when the exact size is missing or not positive.
long long size_of(const nlohmann::json& f) {
    const long long s = number_of(f, "filesize");
    return s > 0 ? s : number_of(f, "filesize_approx");
}

nlohmann::ordered_json entry(const QString& id, const QString& label, long long height, const char* ext, long long size,
                             const char* kind) {
    nlohmann::ordered_json e;
    e["id"] = id.toStdString();
    e["label"] = label.toStdString();
    e["height"] = height;
    e["ext"] = ext;
    e["filesize"] = size;
    e["kind"] = kind;
    return e;
}

nlohmann::ordered_json failure(const QString& error, const QString& url) {
    nlohmann::ordered_json r;
    r["ok"] = false;
    r["error"] = error.toStdString();
    r["page_url"] = url.toStdString();
    return r;
}

}  // namespace

ProbeOpts build_probe_opts(const QString& url, const QString& cookie, const QString& ua, const QString& referer,
                           bool impersonation_supported) {
    ProbeOpts p;
    auto& o = p.opts;
    o["quiet"] = true;
    o["no_warnings"] = true;
    o["noplaylist"] = true;
    o["skip_download"] = true;
    QString agent = ua;
    if (agent.isEmpty()) agent = default_headers().value(QStringLiteral("User-Agent")).toString();
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    if (!agent.isEmpty()) headers["User-Agent"] = agent.toStdString();
    if (!referer.isEmpty()) headers["Referer"] = referer.toStdString();
    if (!headers.empty()) o["http_headers"] = headers;
    // YouTube gets neither the cookie text nor the browser's store, only a list of player clients.
    // Elsewhere the cookie text wins, and the browser's store is tried only when no text was
    // given.
    if (!is_youtube(url)) {
        if (!cookie.isEmpty()) {
            p.cookiefile = TempCookieFile(write_cookiefile(std::nullopt, cookie, url, cookies_dir()));
            if (p.cookiefile.path()) o["cookiefile"] = p.cookiefile.path()->toStdString();
        } else if (auto store = cookies_from_browser_spec()) {
            // yt-dlp expects four places here: browser, profile, keyring and container. Only the
            // browser is set.
            o["cookiesfrombrowser"] =
                nlohmann::ordered_json::array({store->browser.toStdString(), nullptr, nullptr, nullptr});
        }
    } else {
        nlohmann::ordered_json clients = nlohmann::ordered_json::array();
        for (const QString& c : YtDlpEngine::YOUTUBE_CLIENTS()) clients.push_back(c.toStdString());
        o["extractor_args"] = {{"youtube", {{"player_client", clients}}}};
    }
    // Judged by the agent settled above, default included, not by the raw `ua`.
    if (auto target = YtDlpEngine::_impersonate_for(url, agent); target && impersonation_supported) {
        o["impersonate"] = target->toStdString();
    }
    return p;
}

ProbeOpts build_probe_opts(const QString& url, const QString& cookie, const QString& ua, const QString& referer) {
    // Fills in the default agent just as the longer overload does, so both ask about the same
    // target. yt-dlp's support is looked up only when there is a target to impersonate.
    const bool supported =
        YtDlpEngine::_impersonate_for(
            url, ua.isEmpty() ? default_headers().value(QStringLiteral("User-Agent")).toString() : ua)
            ? ytdlp_supports_impersonation()
            : false;
    return build_probe_opts(url, cookie, ua, referer, supported);
}

nlohmann::json extract_info(const QString& url, const QString& cookie, const QString& ua, const QString& referer) {
    const YtDlpCommand cmd = ytdlp_command();
    // Checked before the options are built, so no cookie file is written when there is nothing to
    // run.
    if (!cmd.valid()) throw RuntimeError(ytdlp_missing_message());
    ProbeOpts p = build_probe_opts(url, cookie, ua, referer);
    p.opts["dump_single_json"] = true;
    QStringList args = ytdlp_args(p.opts);
    // "--" ends the options: a `url` that begins with a dash is still taken as an address.
    args << QStringLiteral("--") << url;
    QByteArray out;
    const YtDlpExit r = run_ytdlp(
        cmd, args, [&](const QByteArray& line) { out += line + '\n'; }, nullptr);
    // The run is over, so the cookie file goes now, ahead of every throw below.
    p.cookiefile.remove();
    if (!r.started) throw RuntimeError(r.start_error);
    if (r.crashed) throw RuntimeError(QStringLiteral("yt-dlp crashed while reading the page"));
    // A recognized failure keeps its own kind, with the kind doubling as the message when that is
    // empty. Anything else becomes a DownloadError with yt-dlp's message, or the bare exit code
    // when it gave none.
    if (r.exit_code != 0) {
        if (const auto escaped = ytdlp_escaped_failure(r.stderr_text)) {
            throw TolvError(escaped->kind.toStdString(), escaped->message.isEmpty() ? escaped->kind : escaped->message);
        }
        QString msg = ytdlp_error_message(r.stderr_text);
        if (msg.isEmpty()) msg = QStringLiteral("yt-dlp failed (exit %1)").arg(r.exit_code);
        throw TolvError("DownloadError", msg);
    }
    const QByteArray body = out.trimmed();
    // No output or a bare null is not an error: the empty object makes _shape fall back to the
    // address as title and a single "Best available" entry.
    if (body.isEmpty() || body == "null") return nlohmann::json::object();
    // The last argument turns parse exceptions off; bad JSON comes back as a discarded value,
    // tested next.
    auto info = nlohmann::json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
    if (info.is_discarded()) throw RuntimeError(QStringLiteral("yt-dlp gave an unreadable answer"));
    return info.is_object() ? info : nlohmann::json::object();
}

nlohmann::ordered_json _shape(const nlohmann::json& info, const QString& url) {
    QString title;
    if (auto it = info.find("title"); it != info.end() && it->is_string())
        title = QString::fromStdString(it->get<std::string>());
    if (title.isEmpty()) title = url;

    struct Pick {
        long long size = 0;
        bool lacks_audio = false;
    };
    // Keyed by height, one pick each. The map sorts upwards, so the menu is built by walking it
    // backwards.
    std::map<long long, Pick> by_height;
    bool audio_only = false;
    long long best_audio = 0;
    if (auto it = info.find("formats"); it != info.end() && it->is_array()) {
        for (const auto& f : *it) {
            if (!f.is_object()) continue;
            const long long height = number_of(f, "height");
            const long long size = size_of(f);
            if (has_codec(f, "vcodec") && height > 0) {
                auto found = by_height.find(height);
                // The larger file wins at equal height, and the first one stays on a tie.
                // lacks_audio is replaced together with the size, since it belongs to that same
                // format.
                if (found == by_height.end() || size > found->second.size) {
                    by_height[height] = Pick{size, codec_is_none_or_absent(f, "acodec")};
                }
            } else if (has_codec(f, "acodec") && codec_is_none_or_absent(f, "vcodec")) {
                audio_only = true;
                best_audio = std::max(best_audio, size);
            }
        }
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::vector<nlohmann::ordered_json> entries;
    for (auto it = by_height.rbegin(); it != by_height.rend(); ++it) {
        long long size = it->second.size;
        // A picture-only stream needs a sound stream beside it, so the largest audio size is
        // added: 100 MB of 1080p video without sound and 5 MB of audio show as 105 MB. A format
        // that has its own sound keeps its size.
        if (best_audio > 0 && it->second.lacks_audio) size += best_audio;
        const QString id = QString::number(it->first) + QLatin1Char('p');
        entries.push_back(entry(id, id, it->first, "mp4", size, "video"));
    }
    if (!entries.empty()) {
        // "best" repeats the tallest entry under another id and stands first: heights 720 and 1080
        // give best, 1080p, 720p, then audio. Keep it first, because probe_video_title takes its
        // size from the first format.
        nlohmann::ordered_json best = entries.front();
        best["id"] = "best";
        best["label"] = "Best (" + entries.front()["label"].get<std::string>() + ")";
        list.push_back(best);
        for (auto& e : entries) list.push_back(e);
    } else {
        list.push_back(entry(QStringLiteral("best"), QStringLiteral("Best available"), 0, "mp4", 0, "video"));
    }
    // Audio is offered for any video with a known height too, not only where a separate sound
    // stream exists.
    if (audio_only || !entries.empty()) {
        list.push_back(entry(QStringLiteral("audio"), QStringLiteral("Audio only (MP3)"), 0, "mp3", 0, "audio"));
    }
    nlohmann::ordered_json r;
    r["ok"] = true;
    r["title"] = title.toStdString();
    r["page_url"] = url.toStdString();
    r["formats"] = list;
    return r;
}

nlohmann::ordered_json probe_formats_local(const QString& url_in, const QString& cookie, const QString& ua,
                                           const QString& referer) {
    const QString url = url_in.trimmed();
    if (url.isEmpty()) return {{"ok", false}, {"error", "missing url"}};
    if (!ytdlp_available()) return {{"ok", false}, {"error", "yt-dlp unavailable"}};
    nlohmann::json info;
    try {
        info = extract_info(url, cookie, ua, referer);
    } catch (const std::exception& e) {
        // The message is cut to 200 characters. _shape runs outside this try, so an exception from
        // it would reach the caller.
        return failure(QString::fromUtf8(e.what()).left(200), url);
    }
    return _shape(info, url);
}

}  // namespace tolv
