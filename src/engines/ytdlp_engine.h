#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>

#include "engines/base.h"
#include "media/cookies.h"

namespace tolv {

// Videos and audio from media sites and HLS streams, through the yt-dlp program.
//
// yt-dlp runs as a child process driven by an option map translated into flags; its progress
// comes back as one JSON record per line. It cannot idle inside a download, so pause and stop
// interrupt it (it keeps its partial files) and the next launch continues them.
class YtDlpEngine : public BaseEngine {
    Q_OBJECT
  public:
    explicit YtDlpEngine(Job job, LaunchParams launch = {}, QObject* parent = nullptr);

    static const QString _PAUSE;
    static const QString _STOP;
    static const QString _ANTIBOT_HINT;
    static const QString FFMPEG_MESSAGE;
    static const QStringList& YOUTUBE_CLIENTS();

    // yt-dlp's format selection for a quality ("best", "audio", "720p", ...).
    static QString format_selector(const QString& quality, bool has_ffmpeg = true);
    // "chrome", "edge" or "firefox" for a forwarded user agent off YouTube; none otherwise.
    static std::optional<QString> _impersonate_for(const QString& url, const QString& user_agent);
    static bool _is_antibot(const QString& message);
    static QString _clean(const QString& message);
    static QString _categorize(const QString& name);

    // Everything a run needs before yt-dlp starts. Its members' moves and destructors do not
    // throw; clang-tidy 14 flags the implicit ones without naming a throw site.
    struct Plan {  // NOLINT(bugprone-exception-escape)
        nlohmann::ordered_json opts;
        QString out_dir;
        QString outtmpl;
        TempCookieFile cookiefile;  // our temporary cookie file, deleted when the plan goes away
        bool uses_ffmpeg = false;   // merging or audio conversion was asked for
    };
    // The option map for `job` run with `launch`. `ffmpeg` is the FFmpeg folder or none; `aria2c`
    // the aria2c program or none; `impersonation_supported` whether the yt-dlp in use accepts it.
    static Plan _plan(const Job& job, const LaunchParams& launch, const std::optional<QString>& ffmpeg,
                      const std::optional<QString>& aria2c, bool impersonation_supported);

    // The finished file: the last path yt-dlp printed after moving it into place; without one,
    // the job's own name tried with the usual extensions. None when neither names a file.
    static std::optional<QString> _resolve_final_path(const QStringList& printed, const QString& outtmpl);

    // The progress payload for one record of yt-dlp's progress hook ("downloading"), updating
    // the last values.
    ProgressEvent _on_downloading(const nlohmann::json& record);

  protected:
    void _run() override;

  private:
    ProgressEvent last_ = ProgressEvent::report(0, 0, 0.0, 0, 0);
    QString quality_;
};

}  // namespace tolv
