/*
 * Builds a job's engine from the same test that callers can query, so both answers agree.
 */
#include "engines/real_engine.h"

#include "engines/http_engine.h"
#include "engines/ytdlp_engine.h"

namespace tolv {

bool uses_video_engine(const Job& job) {
    return job.jtype == JobType::YOUTUBE || job.jtype == JobType::HLS || job.options.fallback();
}

std::unique_ptr<BaseEngine> _real_engine(const Job& job, const LaunchParams& launch) {
    // No parent is passed, so the returned pointer alone owns the engine.
    if (uses_video_engine(job)) return std::make_unique<YtDlpEngine>(job, launch);
    return std::make_unique<HttpEngine>(job, launch);
}

}  // namespace tolv
