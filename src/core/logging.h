#pragma once

#include <functional>
#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <QString>

// The process-wide log: one rotating UTF-8 file plus standard error, loggers named
// "tolv.<component>".
namespace tolv {

using Logger = std::shared_ptr<spdlog::logger>;

inline constexpr long long LOG_MAX_BYTES = 2'000'000;
inline constexpr int LOG_BACKUPS = 3;

// Configures the log once per process (creates logs/, attaches the file and stderr outputs)
// and returns the log file path. Later calls only return the path.
QString setup_logging(spdlog::level::level_enum level = spdlog::level::info);

// Same, with the log file at an explicit path (used by tests).
QString setup_logging_at(const QString& file, spdlog::level::level_enum level = spdlog::level::info);

// The logger "tolv.<name>" (or the root "tolv" for an empty name). Usable before setup_logging;
// records written before then reach no output.
Logger get_logger(const std::string& name);

QString log_path();

// One line as the log writes it (without the line end).
std::string format_log_line(const spdlog::details::log_msg& msg);

// The level name as the log writes it ("INFO", "WARNING", "ERROR", ...), and back (INFO for a
// name it does not know).
const char* log_level_name(spdlog::level::level_enum level);
spdlog::level::level_enum log_level_from_name(const std::string& name);

// Hands every record at the log's level also to `relay` (level, logger name, message). A process
// without a log file of its own (the download child) passes its records on to its parent this way.
using LogRelay = std::function<void(spdlog::level::level_enum, const std::string&, const std::string&)>;
void relay_log_records(LogRelay relay);

// Removes the outputs again (tests only).
void reset_logging_for_tests();

}  // namespace tolv
