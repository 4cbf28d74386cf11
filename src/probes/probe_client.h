#pragma once

#include <atomic>

#include <nlohmann/json.hpp>

#include <QString>

namespace tolv {

// The format probe run in a probe child of our own executable, so a native crash inside the
// extraction cannot take this process down. Waits at most `timeout_s` seconds (the child is
// killed then); runs the probe in this process only when no child can be started. Returns the
// probe result or a failure map {ok false, error, page_url}. When `cancel` is given and becomes
// true, the child is ended within a tenth of a second and a failure map comes back.
nlohmann::ordered_json probe_formats(const QString& url, const QString& cookie = {}, const QString& ua = {},
                                     const QString& referer = {}, double timeout_s = 90,
                                     const std::atomic<bool>* cancel = nullptr);

// The reply part of a probe child's output: the JSON after the last marker, or a failure map.
nlohmann::ordered_json _read_probe_reply(const QByteArray& output, const QString& url, int exit_code);

}  // namespace tolv
