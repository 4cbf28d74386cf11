/*
 * Reads standard input to its end, discards it and returns 0, ignoring its arguments.
 */
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "core/children.h"

namespace tolv {

int run_worker(int, char**) {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    (void)input;
    return 0;
}

}  // namespace tolv
