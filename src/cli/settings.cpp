#include "cli/settings.h"

#include "base/console.h"
#include "base/switch_words.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <strings.h>
#include <vector>

namespace cli {

const SettingKey kSettingKeys[] = {
    {"TOLP_PORT", "the port: /dev/parportN, a direct I/O base, or sim:DIR"},
    {"TOLP_ALLOW_USB_PORT", "lets a USB parallel adapter be used"},
    {"TOLP_BUS", "the bus timing profile"},
    {"TOLP_RISE_NS", "the data line's rise, in place of the measured one"},
    {"TOLP_SHOW_TIMING", "prints the rise the run uses"},
    {"TOLP_BIT_DELAY_US", "an extra delay after each bus line change"},
    {"TOLP_PROGRESS", "how the console shows progress: console, lines or off"},
    {"TOLP_TRACE", "the simulator's trace of the module's lines"},
    {"TOLP_SIM_STATS", "prints the simulator's statistics at the end"},
};
// Counted here because other files see only an array of unknown length, on which sizeof does not
// compile.
const std::size_t kSettingKeyCount = sizeof kSettingKeys / sizeof kSettingKeys[0];

const char* from_environment(const char* name) { return std::getenv(name); }

bool parse_switch(const char* text, bool& on) { return base::parse_switch(text, on); }

namespace {

// A whole number of `unit` from 0 to 100,000: digits only (no sign, no
// space). `set` tells whether the variable was set at all.
bool parse_number(Lookup env, const char* name, const char* unit, unsigned long& value, bool& set, std::string& message)
{
    set = false;
    const char* v = env(name);
    if (!v || !*v) return true;
    char* end = nullptr;
    // strtoul sets errno on overflow but never clears it: an old ERANGE would refuse a good
    // number.
    errno = 0;
    const unsigned long n = std::strtoul(v, &end, 10);
    // strtoul itself skips leading spaces and takes a sign, hence the test of the first character.
    // "12x" fails because `end` stops at the x; 100000 passes and 100001 does not.
    if (v[0] < '0' || v[0] > '9' || *end != '\0' || errno != 0 || n > 100000) {
        message = std::string(name) + "=" + v + " is not a number of " + unit + " from 0 to 100000!";
        return false;
    }
    value = n;
    set = true;
    return true;
}

bool parse_switch_setting(Lookup env, const char* name, bool& on, std::string& message)
{
    const char* v = env(name);
    if (parse_switch(v, on)) return true;
    // `v` is not null here, since parse_switch accepts null. The sentence is left open: each
    // caller adds its own final mark.
    message = std::string(name) + "=" + v + " is neither on nor off: give 1 or 0";
    return false;
}

}  // namespace

std::string bus_profile_list()
{
    std::string list;
    const std::size_t n = std::size(devlink::kBusProfiles);
    for (std::size_t i = 0; i < n; ++i) {
        list += i == 0 ? "" : i + 1 == n ? " or " : ", ";
        list += devlink::kBusProfiles[i].name;
        if (&devlink::kBusProfiles[i] == &devlink::kDefaultBusProfile) list += " (the default)";
    }
    return list;
}

bool parse_bus_settings(Lookup env, devlink::BusSettings& out, std::string& message)
{
    devlink::BusSettings s;
    unsigned long n = 0;
    bool set = false;
    if (!parse_number(env, "TOLP_BIT_DELAY_US", "microseconds", n, set, message)) return false;
    if (set) s.line_delay_us = static_cast<unsigned>(n);

    if (const char* v = env("TOLP_BUS"); v && *v) {
        s.profile = devlink::bus_profile_named(v);
        if (!s.profile) {
            std::string names;
            for (const devlink::BusTiming& p : devlink::kBusProfiles)
                names += std::string(names.empty() ? "" : ", ") + p.name;
            message = std::string("TOLP_BUS=") + v + " is no bus timing: name one of " + names + "!";
            return false;
        }
    }

    if (!parse_switch_setting(env, "TOLP_SHOW_TIMING", s.show_rise, message)) {
        message += "!";
        return false;
    }
    if (!parse_number(env, "TOLP_RISE_NS", "nanoseconds", n, set, message)) return false;
    s.rise_fixed = set;
    if (set) s.rise_ns = static_cast<std::uint32_t>(n);
    out = s;
    return true;
}

bool parse_console_settings(Lookup env, ConsoleProgress& progress, std::string& message)
{
    bool stats = false;
    if (!parse_switch_setting(env, "TOLP_SIM_STATS", stats, message)) {
        message += "!";
        return false;
    }
    const char* v = env("TOLP_PROGRESS");
    progress = ConsoleProgress::console;
    if (!v || !*v || ::strcasecmp(v, "console") == 0) return true;
    if (::strcasecmp(v, "lines") == 0) {
        progress = ConsoleProgress::lines;
        return true;
    }
    if (::strcasecmp(v, "off") == 0) {
        progress = ConsoleProgress::off;
        return true;
    }
    message = std::string("TOLP_PROGRESS=") + v + " is no form of progress: give console, lines or off!";
    return false;
}

namespace {

// The edits (a letter put in, left out or changed) that make one name the other.
std::size_t edit_distance(const std::string& a, const std::string& b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

}  // namespace

namespace {
const char* const kTestToolFamilies[] = {"TOLP_PPDEV_DOUBLE", "TOLP_DIRECT_DOUBLE", "TOLP_TEST_", "TOLP_KERNEL_",
                                         "TOLP_UPDATE_EXPECTED"};
}  // namespace

std::vector<UnknownSetting> unknown_settings(char** environment)
{
    std::vector<UnknownSetting> unknown;
    for (char** e = environment; e && *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("TOLP_", 0) != 0) continue;
        const std::string name = entry.substr(0, entry.find('='));
        // The test tools' own variables (the doubles, the preloads, the suite).
        const auto is_test_tools = [&name](const char* family) { return name.rfind(family, 0) == 0; };
        if (std::any_of(std::begin(kTestToolFamilies), std::end(kTestToolFamilies), is_test_tools)) continue;
        const SettingKey* nearest = nullptr;
        std::size_t best = SIZE_MAX;
        for (std::size_t i = 0; i < kSettingKeyCount; ++i) {
            const std::size_t d = edit_distance(name, kSettingKeys[i].name);
            if (d < best) {
                best = d;
                nearest = &kSettingKeys[i];
            }
        }
        if (best != 0) unknown.push_back({name, nearest->name});
    }
    return unknown;
}

bool parse_port_setting(Lookup env, PortChoice& out, std::string& message)
{
    const char* v = env("TOLP_PORT");
    const std::string setting = v && *v ? v : "/dev/parport0";
    PortChoice c;
    if (setting.rfind("sim:", 0) == 0) {
        c.kind = PortChoice::Kind::simulator;
        // Drops the four characters of "sim:", so sim:/tmp/m gives /tmp/m.
        c.path = setting.substr(4);
        if (c.path.empty()) {
            message = "TOLP_PORT=sim: names no state folder: use sim:DIR.";
            return false;
        }
    } else if (setting.rfind("0x", 0) == 0 || setting.rfind("0X", 0) == 0) {
        char* end = nullptr;
        errno = 0;
        const unsigned long base = std::strtoul(setting.c_str() + 2, &end, 16);
        // strtoul would take a sign or a space after the 0x: only digits count.
        const char first = setting.size() > 2 ? setting[2] : '\0';
        const bool digit =
            (first >= '0' && first <= '9') || (first >= 'a' && first <= 'f') || (first >= 'A' && first <= 'F');
        // A bare "0x" fails on `digit`, as `first` is then the terminator. 0xFFFC is the highest
        // base taken.
        if (!digit || *end != '\0' || errno != 0 || base > 0xFFFC) {
            message = "TOLP_PORT=" + setting + " is not a port base: give a hexadecimal I/O address such as 0x378.";
            return false;
        }
        c.kind = PortChoice::Kind::direct_io;
        c.base = static_cast<unsigned>(base);
    } else if (setting.rfind("/dev/usb/lp", 0) == 0) {
        // This test must stay ahead of the general '/' branch, which would take /dev/usb/lp0 for a
        // ppdev device. TOLP_ALLOW_USB_PORT is not consulted, so it cannot lift this refusal.
        message = "Port " + setting +
                  " is a USB printer adapter: it has no port registers and cannot drive the module's bus. "
                  "Use a real parallel port (on the mainboard or a PCI/PCIe card).";
        return false;
    } else if (setting[0] == '/') {
        // Any other absolute path is taken by its form alone; whether the device exists is not
        // checked here.
        c.kind = PortChoice::Kind::ppdev;
        c.path = setting;
        if (!parse_switch_setting(env, "TOLP_ALLOW_USB_PORT", c.allow_usb, message)) {
            message += ".";
            return false;
        }
    } else {
        message =
            "TOLP_PORT=" + setting + " is not a port: use /dev/parportN, a hexadecimal base such as 0x378, or sim:DIR.";
        return false;
    }
    out = c;
    return true;
}

}  // namespace cli
