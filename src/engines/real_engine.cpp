#include "engines/real_engine.h"

#include "engines/http_engine.h"
#include "engines/ytdlp_engine.h"

namespace tolv {

bool uses_video_engine(const Job& job) {
    return job.jtype == JobType::YOUTUBE || job.jtype == JobType::HLS ||
           job.options.value(QStringLiteral("_ytdlp_fallback")).toBool();
}

std::unique_ptr<BaseEngine> _real_engine(const Job& job) {
    if (uses_video_engine(job)) return std::make_unique<YtDlpEngine>(job);
    return std::make_unique<HttpEngine>(job);
}

}  // namespace tolv
