/*
 * Scans the text once, counting brackets open outside strings, and stops at the first one past the
 * limit, so parse_json_input can refuse deep input before parsing it.
 */
#include "core/json_input.h"

namespace tolv {

bool json_depth_within(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // An escaped quote must not end the string: in "a\"[" the bracket stays uncounted.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > max_depth) return false;
                break;
            case ']':
            case '}':
                --depth;  // an unbalanced closer is the parser's to reject
                break;
            default:
                break;
        }
    }
    return true;
}

}  // namespace tolv
