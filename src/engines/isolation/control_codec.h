#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <QtGlobal>

// The control lines a parent writes to its download child after the job line, as values, with
// one codec for both sides. Pause, resume and stop are the bare words they have always been;
// every later command is a JSON object on one line whose `t` names it, so that new commands can
// be added without touching the old ones (a child skips a command it does not know). Layout and
// rules: docs/formats.md.
namespace tolv {

struct PauseCommand {
    bool operator==(const PauseCommand&) const = default;
};
struct ResumeCommand {
    bool operator==(const ResumeCommand&) const = default;
};
struct StopCommand {
    bool operator==(const StopCommand&) const = default;
};
// The job's new share of the speed limit, in bytes per second; 0 means no limit.
struct SpeedLimitCommand {
    qint64 bytes_per_second = 0;
    bool operator==(const SpeedLimitCommand&) const = default;
};

// The most connections the job may keep open from now on (its share of its server's).
struct ConnectionsCommand {
    int max = 1;
    bool operator==(const ConnectionsCommand&) const = default;
};

using ControlCommand = std::variant<PauseCommand, ResumeCommand, StopCommand, SpeedLimitCommand, ConnectionsCommand>;

// One whole control line, ended by "\n".
std::string control_line(const ControlCommand& cmd);

// The command one line of a child's input carries (trimmed first), or none: an unknown word, an
// object that is not JSON, nests too deep, has no text `t`, an unknown `t`, or a known `t` whose
// fields do not have their type or range.
std::optional<ControlCommand> decode_control_line(std::string_view line);

}  // namespace tolv
