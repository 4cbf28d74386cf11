/*
 * Checks the two guards on JSON input: a depth count made on the raw text, and a parse that
 * reports bad input as a discarded value instead of throwing.
 */
#include "core/json_input.h"

#include <string>

#include <gtest/gtest.h>

using namespace tolv;

// Depth is the largest number of brackets open at once: {"a":[1,{"b":[]}]} opens {, [, { and [, so
// it passes at 4 and fails at 3. The last two rows pin the limit as inclusive, 64 levels in and 65
// out.
TEST(JsonInput, DepthIsCountedOutsideStringsOnly) {
    struct Case {
        std::string text;
        int max_depth;
        bool within;
    } cases[] = {
        {R"({"a":[1,{"b":[]}]})", 4, true},
        {R"({"a":[1,{"b":[]}]})", 3, false},
        {R"("[[[[[[")", 1, true},                // brackets inside a string
        {R"({"a":"\"[[[[","b":1})", 1, true},    // ... even after an escaped quote
        {R"({"a":"\\","b":[[[]]]})", 3, false},  // an escaped backslash ends before the quote
        {R"(]]]][[)", 2, true},                  // unbalanced: the parser's to reject
        {"", 1, true},
        {std::string(64, '[') + std::string(64, ']'), MAX_JSON_DEPTH, true},
        {std::string(65, '[') + std::string(65, ']'), MAX_JSON_DEPTH, false},
    };
    for (const Case& c : cases) EXPECT_EQ(json_depth_within(c.text, c.max_depth), c.within) << c.text;
}

TEST(JsonInput, TooDeepOrBrokenParsesAsDiscarded) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_TRUE(parse_json_input(deep).is_discarded());
    EXPECT_TRUE(parse_json_input<nlohmann::json>(R"({"a":)" + deep + "}").is_discarded());
    EXPECT_TRUE(parse_json_input(std::string("{\"a\":1,}")).is_discarded());
    const auto ok = parse_json_input(QByteArray(R"({"b":2,"a":[1,{"c":null}]})"));
    ASSERT_TRUE(ok.is_object());
    // Key b stays ahead of a, which a key-sorting JSON type would swap.
    EXPECT_EQ(ok.dump(), R"({"b":2,"a":[1,{"c":null}]})");  // order kept
}
