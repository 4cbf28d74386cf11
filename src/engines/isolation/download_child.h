#pragma once

#include <QVariantMap>
#include <nlohmann/json.hpp>

namespace tolv {

// A progress payload as JSON for the download child's event lines: keeps texts, integers,
// real numbers (finite), truth values, null, and lists and maps made only of those; drops the rest.
nlohmann::ordered_json _json_safe(const QVariantMap& payload);

}  // namespace tolv
