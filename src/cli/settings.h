// The parsing of the settings that the environment gives, apart from what
// they set: pure functions, so that a table of cases can test them.
#pragma once

namespace cli {

// An on/off setting (TOLP_SHOW_TIMING, TOLP_ALLOW_USB_PORT): 1, yes, on or
// true, and 0, no, off or false, in any case. False when it is none of them,
// which is refused, never taken as off. Unset or empty is off.
bool parse_switch(const char* text, bool& on);

}  // namespace cli
