#pragma once

#include <memory>

#include "engines/base.h"

namespace tolv {

// True when the job runs on the video engine: type "youtube" or "hls", or an HTTP link that
// turned out to be a web page (option _ytdlp_fallback).
bool uses_video_engine(const Job& job);

// The engine that does the job's work itself (never the isolated wrapper).
std::unique_ptr<BaseEngine> _real_engine(const Job& job, const LaunchParams& launch);

}  // namespace tolv
