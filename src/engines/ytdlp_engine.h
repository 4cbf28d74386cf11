#pragma once

#include "engines/base.h"

namespace tolv {

// Videos and audio from media sites and HLS through the yt-dlp program.
class YtDlpEngine : public BaseEngine {
    Q_OBJECT
public:
    explicit YtDlpEngine(Job job, QObject* parent = nullptr);

protected:
    void _run() override;
};

}  // namespace tolv
