#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <QByteArray>

#include "engines/events.h"

// The download child's event lines, written by the child and read by its parent: one codec for
// both sides, so that what one writes is exactly what the other reads. Line layout, fields and
// compatibility rules: docs/formats.md.
namespace tolv {

// The JSON object of one event, without the marker and the line end.
std::string encode_event(const EngineEvent& ev);

// One whole event line: the marker, the event's JSON object and a line end.
std::string event_line(const EngineEvent& ev);

// The event one line of a child's output carries, or none. The line is read as UTF-8 (invalid
// bytes replaced) and trimmed; the event is the JSON object after the first marker, so text
// before the marker on the same line is ignored. A line without the marker, with a malformed or
// too deeply nested object, or with an unknown `t` carries none.
std::optional<EngineEvent> decode_event_line(const QByteArray& raw);

// The same for the JSON text after the marker.
std::optional<EngineEvent> decode_event(std::string_view json_text);

// A progress report as the `payload` object of its event line, and back. Reading takes each
// known field that has its JSON type (a count may be written as an integer or a real number)
// and ignores the rest.
nlohmann::ordered_json progress_to_json(const ProgressEvent& p);
ProgressEvent progress_from_json(const nlohmann::ordered_json& payload);

}  // namespace tolv
