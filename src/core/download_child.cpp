/*
 * Reads one line from standard input and parses it as JSON without throwing, an empty line
 * counting as {}.
 */
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/children.h"

namespace tolv {

int run_download(int, char**) {
    std::string line;
    if (!std::getline(std::cin, line)) return 1;
    auto job = nlohmann::ordered_json::parse(line.empty() ? std::string("{}") : line, nullptr, false);
    if (job.is_discarded()) return 1;
    return 1;
}

}  // namespace tolv
