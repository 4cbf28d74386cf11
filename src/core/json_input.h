#pragma once

#include <string_view>

#include <QByteArray>
#include <nlohmann/json.hpp>

// Reading JSON that comes from outside the process (a pipe, a file another program may have
// written). Every document the program reads nests a handful of levels; a deeper one is taken
// as malformed before it is parsed, so no reader, copy or conversion recurses without bound.
namespace tolv {

inline constexpr int MAX_JSON_DEPTH = 64;

// True when no array or object in `text` nests deeper than `max_depth` (brackets inside
// strings do not count). Says nothing else about whether `text` is valid JSON.
bool json_depth_within(std::string_view text, int max_depth = MAX_JSON_DEPTH);

// `text` parsed without exceptions: a discarded value when it is not JSON or nests too deep.
template <class Json = nlohmann::ordered_json>
Json parse_json_input(std::string_view text, int max_depth = MAX_JSON_DEPTH) {
    if (!json_depth_within(text, max_depth)) return Json(Json::value_t::discarded);
    return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

template <class Json = nlohmann::ordered_json>
Json parse_json_input(const QByteArray& text, int max_depth = MAX_JSON_DEPTH) {
    return parse_json_input<Json>(std::string_view(text.constData(), static_cast<size_t>(text.size())), max_depth);
}

}  // namespace tolv
