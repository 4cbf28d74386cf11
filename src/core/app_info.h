/*
 * Holds the program's name and version and one block of consecutive ports, offered both as a list
 * and as a range test built from the same two constants.
 */
#pragma once

#include <array>

// Fixed facts about the program.
namespace tolv {

inline constexpr const char* APP_NAME = "Tolvane";
inline constexpr const char* APP_SLUG = "Tolvane";
inline constexpr const char* VERSION = "3.3.26";

inline constexpr int INTEGRATION_PORT_BASE = 17865;
inline constexpr int INTEGRATION_PORT_SPAN = 10;
inline constexpr std::array<int, INTEGRATION_PORT_SPAN> INTEGRATION_PORTS = [] {
    std::array<int, INTEGRATION_PORT_SPAN> ports{};
    for (int i = 0; i < INTEGRATION_PORT_SPAN; ++i) ports[i] = INTEGRATION_PORT_BASE + i;
    return ports;
}();

// The upper end is exclusive: 17874 passes, 17875 does not.
inline bool is_integration_port(long long port) {
    return port >= INTEGRATION_PORT_BASE && port < INTEGRATION_PORT_BASE + INTEGRATION_PORT_SPAN;
}

}  // namespace tolv
