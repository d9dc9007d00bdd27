// The words of an on/off setting, alike for every switch of the tool's and
// of the simulator's.
#pragma once

#include <initializer_list>
#include <strings.h>

namespace base {

// 1, yes, on or true, and 0, no, off or false, in any case; unset or empty is
// off. False when it is none of them, which is refused, never taken as off.
inline bool parse_switch(const char* text, bool& on)
{
    if (!text || !*text) {
        on = false;
        return true;
    }
    for (const char* yes : {"1", "yes", "on", "true"})
        if (::strcasecmp(text, yes) == 0) {
            on = true;
            return true;
        }
    for (const char* no : {"0", "no", "off", "false"})
        if (::strcasecmp(text, no) == 0) {
            on = false;
            return true;
        }
    return false;
}

}  // namespace base
