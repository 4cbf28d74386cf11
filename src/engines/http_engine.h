#pragma once

#include "engines/base.h"

namespace tolv {

// Plain files over HTTP/HTTPS: segmented when the server allows ranges, one stream otherwise.
class HttpEngine : public BaseEngine {
    Q_OBJECT
public:
    explicit HttpEngine(Job job, QObject* parent = nullptr);

protected:
    void _run() override;
};

}  // namespace tolv
