#pragma once

#include <nlohmann/json.hpp>

#include <QString>

#include "media/cookies.h"

// The format probe: reads a media page's metadata through yt-dlp without downloading and
// boils its formats down to a short quality menu.
namespace tolv {

// yt-dlp options for a probe, and the temporary cookie file they name (deleted with this).
// Its members' moves and destructors do not throw; clang-tidy 14 flags the implicit ones of this
// aggregate without naming a throw site.
struct ProbeOpts {  // NOLINT(bugprone-exception-escape)
    nlohmann::ordered_json opts;
    TempCookieFile cookiefile;
};

// Options for probing `url` the way the later download presents itself. Writes at most the
// cookie file; no network. `impersonation_supported` says whether the yt-dlp in use accepts it.
ProbeOpts build_probe_opts(const QString& url, const QString& cookie, const QString& ua, const QString& referer,
                           bool impersonation_supported);
ProbeOpts build_probe_opts(const QString& url, const QString& cookie = {}, const QString& ua = {},
                           const QString& referer = {});

// yt-dlp's info map for `url`. Failures are thrown (TolvError, the message being yt-dlp's).
nlohmann::json extract_info(const QString& url, const QString& cookie = {}, const QString& ua = {},
                            const QString& referer = {});

// The success result {ok, title, page_url, formats} for an info map. Pure.
nlohmann::ordered_json _shape(const nlohmann::json& info, const QString& url);

// The whole probe in this process: {ok true, ...} or {ok false, error[, page_url]}.
nlohmann::ordered_json probe_formats_local(const QString& url, const QString& cookie = {}, const QString& ua = {},
                                           const QString& referer = {});

}  // namespace tolv
