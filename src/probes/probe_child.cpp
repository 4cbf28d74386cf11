/*
 * Serves one probe job: reads stdin to its end, runs the job named by "kind" and prints a marker
 * followed by the JSON reply. Bad input, unknown jobs and standard exceptions all become a reply
 * with ok false, and the exit code stays 0.
 */
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include <QString>

#include "probes/probe_child.h"

#include "core/json_input.h"
#include "engines/isolation/children.h"
#include "probes/video_probe.h"

namespace tolv {

namespace {

QString field(const nlohmann::json& req, const char* key) {
    auto it = req.find(key);
    if (it == req.end() || !it->is_string()) return {};
    return QString::fromStdString(it->get<std::string>());
}

}  // namespace

int run_worker(int, char**) {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    nlohmann::json req = parse_json_input<nlohmann::json>(input);
    // Unusable input becomes an empty object, so field() yields an empty kind and the unknown-job
    // reply goes out.
    if (req.is_discarded() || !req.is_object()) req = nlohmann::json::object();
    nlohmann::ordered_json result;
    try {
        const QString kind = field(req, "kind");
        if (kind == QLatin1String("formats")) {
            result =
                probe_formats_local(field(req, "url"), field(req, "cookie"), field(req, "ua"), field(req, "referer"));
        } else {
            result = {{"ok", false}, {"error", ("unknown worker job: " + kind).toStdString()}};
        }
    } catch (const std::exception& e) {
        result = {{"ok", false}, {"error", QString::fromUtf8(e.what()).left(200).toStdString()}};
    }
    // The replace handler matters: by default dump() throws on invalid UTF-8, and this line is
    // outside the try.
    const std::string out = std::string(MARKER) + result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace tolv
