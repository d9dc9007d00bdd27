#include "cli/settings.h"

#include <initializer_list>
#include <strings.h>

namespace cli {

bool parse_switch(const char* text, bool& on)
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

}  // namespace cli
