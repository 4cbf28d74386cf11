#include "engines/ytdlp_engine.h"

#include "core/errors.h"

namespace tolv {

YtDlpEngine::YtDlpEngine(Job j, QObject* parent) : BaseEngine(std::move(j), parent) {}

void YtDlpEngine::_run() { throw RuntimeError(std::string("the video engine is not built yet")); }

}  // namespace tolv
