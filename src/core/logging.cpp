/*
 * Loggers made here write to one shared distributing sink, and setup or a relay adds the real
 * outputs to it, so a logger obtained earlier also reaches outputs attached later. The file and
 * standard error sinks turn a record into text with format_log_line, while the relay sink passes
 * level, name and message on unformatted. One process-wide state holds the outputs, loggers, path
 * and level under a mutex, and setup takes effect once until the outputs are reset.
 */
#include "core/logging.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/config.h"
#include "core/fsutil.h"

namespace tolv {

namespace {

const char* level_name(spdlog::level::level_enum lvl) {
    switch (lvl) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
    }
}

#ifdef _WIN32
// The log file is opened in binary mode, which translates nothing, so the platform's line end is
// written out in full.
constexpr const char* EOL = "\r\n";
#else
constexpr const char* EOL = "\n";
#endif

// Writes to a file and rotates it the way the log promises: before a line that would take the
// file to LOG_MAX_BYTES or more, the file becomes ".1", older copies shift up to ".3", and the
// copy that would become ".4" is deleted.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit RotatingFileSink(QString path) : path_(std::move(path)) { open(); }
    ~RotatingFileSink() override { close(); }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string line = format_log_line(msg);
        line += EOL;
        // A failed open is tried again at the next record; a record that finds no file is dropped.
        if (!file_) open();
        if (!file_) return;
        // With 1,999,950 bytes in the file, a 49-byte line still fits and a 50-byte line rotates
        // first. An empty file is not rotated, so an oversized line is written whole.
        if (size_ > 0 && size_ + static_cast<long long>(line.size()) >= LOG_MAX_BYTES) rotate();
        if (!file_) return;
        std::fwrite(line.data(), 1, line.size(), file_);
        std::fflush(file_);
        size_ += static_cast<long long>(line.size());
    }
    void flush_() override {
        if (file_) std::fflush(file_);
    }

  private:
    void open() {
#ifdef _WIN32
        file_ = _wfopen(reinterpret_cast<const wchar_t*>(path_.utf16()), L"ab");
#else
        file_ = std::fopen(QFile::encodeName(path_).constData(), "ab");
#endif
        // Append mode keeps what earlier runs wrote, so counting starts from the size on disk.
        size_ = file_ ? QFileInfo(path_).size() : 0;
    }
    void close() {
        if (file_) std::fclose(file_);
        file_ = nullptr;
    }
    // Works from the oldest copy down: ".3" is removed, ".2" becomes ".3", ".1" becomes ".2", then
    // the current file becomes ".1". QFile::rename does not overwrite, so each target name must be
    // vacated first.
    void rotate() {
        close();
        const auto numbered = [this](int n) { return path_ + QStringLiteral(".%1").arg(n); };
        QFile::remove(numbered(LOG_BACKUPS));
        for (int n = LOG_BACKUPS - 1; n >= 1; --n) {
            if (QFile::exists(numbered(n))) QFile::rename(numbered(n), numbered(n + 1));
        }
        QFile::rename(path_, numbered(1));
        open();
    }

    QString path_;
    std::FILE* file_ = nullptr;
    long long size_ = 0;
};

class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string line = format_log_line(msg);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    void flush_() override { std::fflush(stderr); }
};

class RelaySink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit RelaySink(LogRelay relay) : relay_(std::move(relay)) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Runs with the sink's non-recursive mutex held, so the relay must not log through these
        // loggers itself. The strings are copies, as the record only views its text.
        relay_(msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
               std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

  private:
    LogRelay relay_;
};

struct LogState {
    std::mutex lock;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::map<std::string, Logger> loggers;
    bool configured = false;
    QString path;
    spdlog::level::level_enum level = spdlog::level::info;
};

LogState& state() {
    static LogState s;
    return s;
}

}  // namespace

const char* log_level_name(spdlog::level::level_enum level) {
    return level_name(level);
}

spdlog::level::level_enum log_level_from_name(const std::string& name) {
    if (name == "DEBUG") return spdlog::level::debug;
    if (name == "WARNING") return spdlog::level::warn;
    if (name == "ERROR") return spdlog::level::err;
    if (name == "CRITICAL") return spdlog::level::critical;
    return spdlog::level::info;
}

void relay_log_records(LogRelay relay) {
    auto& s = state();
    std::lock_guard g(s.lock);
    s.outputs->add_sink(std::make_shared<RelaySink>(std::move(relay)));
}

std::string format_log_line(const spdlog::details::log_msg& msg) {
    const std::time_t t = std::chrono::system_clock::to_time_t(msg.time);
    // The level is padded to seven characters, so "INFO" gets three spaces; "CRITICAL" has eight
    // and shifts the rest by one.
    return fmt::format("{:%Y-%m-%d %H:%M:%S} {:<7} [{}] {}", fmt::localtime(t), level_name(msg.level),
                       std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                       std::string_view(msg.payload.data(), msg.payload.size()));
}

Logger get_logger(const std::string& name) {
    auto& s = state();
    const std::string full = name.empty() ? std::string("tolv") : "tolv." + name;
    std::lock_guard g(s.lock);
    auto it = s.loggers.find(full);
    // One logger exists per full name, so repeated calls share it and setup can reach it to change
    // its level.
    if (it != s.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(full, s.outputs);
    logger->set_level(s.level);
    logger->flush_on(spdlog::level::info);
    s.loggers.emplace(full, logger);
    return logger;
}

QString setup_logging_at(const QString& file, spdlog::level::level_enum level) {
    auto& s = state();
    {
        std::lock_guard g(s.lock);
        if (s.configured) return s.path;
        make_dirs(QFileInfo(file).absolutePath());
        s.path = file;
        s.level = level;
        s.outputs->add_sink(std::make_shared<RotatingFileSink>(file));
        s.outputs->add_sink(std::make_shared<StderrSink>());
        for (auto& [_, lg] : s.loggers) lg->set_level(level);
        s.configured = true;
    }
    // Logged after the block has released the lock, because get_logger takes the same mutex and
    // would otherwise deadlock.
    get_logger("")->info("logging started -> {}", file.toStdString());
    return file;
}

QString setup_logging(spdlog::level::level_enum level) {
    {
        auto& s = state();
        std::lock_guard g(s.lock);
        // The lock is released before setup_logging_at takes it; that function checks again, so of
        // two racing threads only one attaches outputs.
        if (s.configured) return s.path;
    }
    return setup_logging_at(QDir(logs_dir()).filePath(QStringLiteral("downloader.log")), level);
}

QString log_path() {
    auto& s = state();
    std::lock_guard g(s.lock);
    return s.configured ? s.path : QDir(logs_dir()).filePath(QStringLiteral("downloader.log"));
}

void reset_logging_for_tests() {
    auto& s = state();
    std::lock_guard g(s.lock);
    // Drops relays too, but the loggers stay registered on the same shared sink, so a later setup
    // serves them again.
    s.outputs->set_sinks({});
    s.configured = false;
    s.path.clear();
}

}  // namespace tolv
