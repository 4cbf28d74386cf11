#pragma once

#include <memory>
#include <string>

#include <QString>
#include <spdlog/logger.h>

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

// Removes the outputs again (tests only).
void reset_logging_for_tests();

}  // namespace tolv
