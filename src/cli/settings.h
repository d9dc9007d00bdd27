// The settings that the environment gives a run, parsed apart from what they
// set: pure functions of the variables' texts, so that a table of cases can
// test them. Each refusal is a whole message (no line breaks around it);
// nothing that is set and cannot be read is ever taken as unset.
#pragma once

#include "base/console.h"
#include "link/bus_state.h"

#include <string>
#include <vector>

namespace cli {

// Where a setting is read from: std::getenv, or a test's own table. nullptr
// for a variable that is not set.
using Lookup = const char* (*)(const char* name);
// The process's own environment.
const char* from_environment(const char* name);

// Every variable that sets up a run (its port, bus, console and the
// simulator's), with what it sets; the man page tells each.
struct SettingKey {
    const char* name;
    const char* sets;
};
extern const SettingKey kSettingKeys[];
extern const std::size_t kSettingKeyCount;

// An on/off setting (TOLP_SHOW_TIMING, TOLP_ALLOW_USB_PORT): 1, yes, on or
// true, and 0, no, off or false, in any case. False when it is none of them,
// which is refused, never taken as off. Unset or empty is off.
bool parse_switch(const char* text, bool& on);

// The console's settings: TOLP_PROGRESS (console, lines or off, in any case;
// unset or empty is console) and TOLP_SIM_STATS, a switch that the simulator
// reads. False, with the message, for a value that is none of those.
bool parse_console_settings(Lookup env, ConsoleProgress& progress, std::string& message);

// A TOLP_ variable that is set and is no setting of tolp's (a typo such as
// TOLP_PROT), with the known name nearest to it. The test tools' families
// (TOLP_PPDEV_DOUBLE..., TOLP_DIRECT_DOUBLE..., TOLP_TEST_...) are not named.
struct UnknownSetting {
    std::string name, nearest;
};
std::vector<UnknownSetting> unknown_settings(char** environment);

// The profiles of the bus's table, the default marked, as a sentence lists
// them: "auto (the default), standard, fast, slow or none".
std::string bus_profile_list();

// The bus's settings, read in this order: TOLP_BIT_DELAY_US, TOLP_BUS,
// TOLP_SHOW_TIMING, TOLP_RISE_NS. False, with the message, at the first that
// is refused.
bool parse_bus_settings(Lookup env, devlink::BusSettings& out, std::string& message);

// The port that TOLP_PORT names (/dev/parport0 when it is unset or empty).
struct PortChoice {
    enum class Kind { ppdev, direct_io, simulator };
    Kind kind = Kind::ppdev;
    std::string path;        // the ppdev device, or the simulator's state folder
    unsigned base = 0;       // the direct I/O base
    bool allow_usb = false;  // TOLP_ALLOW_USB_PORT, for a ppdev device
};
bool parse_port_setting(Lookup env, PortChoice& out, std::string& message);

}  // namespace cli
