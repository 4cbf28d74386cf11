#include "engines/http_engine.h"

#include "core/errors.h"

namespace tolv {

HttpEngine::HttpEngine(Job j, QObject* parent) : BaseEngine(std::move(j), parent) {}

void HttpEngine::_run() { throw RuntimeError(std::string("the HTTP engine is not built yet")); }

}  // namespace tolv
