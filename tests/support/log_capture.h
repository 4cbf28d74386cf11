#pragma once

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <QString>
#include <QStringList>

#include "core/logging.h"

namespace tolv::test {

// Collects what this process writes through the named loggers, one line per record
// ("LEVEL [logger] message"), while it lives.
class LogCapture {
  public:
    explicit LogCapture(std::initializer_list<const char*> components)
        : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        sink_->set_pattern("%l [%n] %v");
        for (const char* c : components) {
            loggers_.push_back(get_logger(c));
            loggers_.back()->sinks().push_back(sink_);
        }
    }
    ~LogCapture() {
        for (auto& lg : loggers_) {
            auto& sinks = lg->sinks();
            sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        }
    }
    QStringList lines() {
        sink_->flush();
        // Windows ends each record with "\r\n".
        QStringList out = QString::fromStdString(out_.str()).replace(QLatin1String("\r\n"), QLatin1String("\n")).split(QLatin1Char('\n'));
        out.removeAll(QString());
        return out;
    }

  private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::vector<Logger> loggers_;
};

}  // namespace tolv::test
