/*
 * Turns control commands into text lines and back. Writing visits the variant and ends the result
 * with one newline; reading trims the line, matches the three bare words first and parses what
 * opens with a brace as JSON. No state is kept between lines, and a line that does not fit gives
 * no command. A new command needs a branch in both directions.
 */
#include "engines/isolation/control_codec.h"

#include <nlohmann/json.hpp>

#include "core/json_input.h"

namespace tolv {

namespace {

using ojson = nlohmann::ordered_json;

struct Encode {
    std::string operator()(const PauseCommand&) const { return "pause"; }
    std::string operator()(const ResumeCommand&) const { return "resume"; }
    std::string operator()(const StopCommand&) const { return "stop"; }
    std::string operator()(const SpeedLimitCommand& c) const {
        return ojson{{"t", "speed_limit"}, {"bps", c.bytes_per_second}}.dump();
    }
    std::string operator()(const ConnectionsCommand& c) const {
        return ojson{{"t", "connections"}, {"max", c.max}}.dump();
    }
};

std::string_view trimmed(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<ControlCommand> decode_object(std::string_view text) {
    const ojson obj = parse_json_input(text);
    if (obj.is_discarded() || !obj.is_object()) return std::nullopt;
    const auto t = obj.find("t");
    if (t == obj.end() || !t->is_string()) return std::nullopt;
    const std::string& kind = t->get_ref<const std::string&>();
    if (kind == "speed_limit") {
        const auto bps = obj.find("bps");
        // Only integers pass: 1000.0 is a float and is refused.
        if (bps == obj.end() || !bps->is_number_integer()) return std::nullopt;
        const qint64 n = bps->get<qint64>();  // a number past qint64 comes out negative
        if (n < 0) return std::nullopt;
        return SpeedLimitCommand{n};
    }
    if (kind == "connections") {
        const auto max = obj.find("max");
        if (max == obj.end() || !max->is_number_integer()) return std::nullopt;
        const qint64 n = max->get<qint64>();
        // Checked before the cast to int: 4294967297 would otherwise narrow to 1 and pass as a
        // valid limit.
        if (n < 1 || n > 32) return std::nullopt;
        return ConnectionsCommand{static_cast<int>(n)};
    }
    return std::nullopt;
}

}  // namespace

std::string control_line(const ControlCommand& cmd) {
    // The JSON is dumped without indentation, so the newline added here is the only one and the
    // reader gets one whole line.
    return std::visit(Encode{}, cmd) + "\n";
}

std::optional<ControlCommand> decode_control_line(std::string_view line) {
    const std::string_view s = trimmed(line);
    if (s == "pause") return PauseCommand{};
    if (s == "resume") return ResumeCommand{};
    if (s == "stop") return StopCommand{};
    if (!s.empty() && s.front() == '{') return decode_object(s);
    return std::nullopt;
}

}  // namespace tolv
