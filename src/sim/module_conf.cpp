/*
 * Turns the text of a configuration file, one "key = value" per line, into the fields of a
 * ModuleConf. parse_module_conf cleans and splits each line, looks the key up in the kKeys table
 * and calls that row's setter, which converts the value and stores it. The setters share a few
 * small converters, nearly all numbers passing through number(), and report a bad value by
 * returning false. The parser alone writes error messages, adding the file name, the line number
 * and the row's text on what is accepted, and it stops at the first problem.
 */
#include "sim/module_conf.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <map>
#include <sstream>
#include <utility>
#include <strings.h>

namespace sim {

namespace {

// The carriage return is stripped as well, so lines ending in CR LF parse like plain ones. Text of
// nothing but blanks gives an empty string, which the parser takes as a line to skip.
std::string trim(const std::string& s)
{
    std::size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    std::size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// A word of the file's, in any case, as the command words are.
bool is_word(const std::string& v, const char* word) { return ::strcasecmp(v.c_str(), word) == 0; }

// A whole non-negative number, decimal or 0x hexadecimal.
bool number(const std::string& v, std::uint64_t& out, std::uint64_t max = UINT64_MAX - 1)
{
    // A leading 0 is a decimal digit like any other (010 is ten, not octal).
    const bool hex = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
    // "0x" alone is too short to count as hexadecimal, so it stays whole and the digit check below
    // refuses its x.
    const std::string digits = hex ? v.substr(2) : v;
    // The parameter is unsigned char because isdigit and isxdigit are undefined for negative
    // values, which a plain char above 127 may have.
    const auto is_digit = [hex](unsigned char c) { return hex ? std::isxdigit(c) != 0 : std::isdigit(c) != 0; };
    // strtoull by itself would accept leading blanks and a sign, and would turn "-1" into a huge
    // number. Requiring digits throughout refuses these, and the empty string too.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise make a good number fail.
    errno = 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
    if (*end != '\0' || errno != 0 || n > max) return false;
    // Written only after every check, so a refused value leaves the caller's variable as it was.
    out = n;
    return true;
}

bool number_or_never(const std::string& v, std::uint64_t& out)
{
    // Tested before number(), which would refuse the letters. The cap below holds only for written
    // numbers, not for NEVER.
    if (is_word(v, "never")) {
        out = NEVER;
        return true;
    }
    return number(v, out, 1000000000ULL);
}

bool socket_name(const std::string& v, int& out)
{
    // clang-format off
    if (is_word(v, "socket0")) out = 0;
    else if (is_word(v, "socket1")) out = 1;
    else return false;
    // clang-format on
    return true;
}

// A socket by its number (or name), or both (-1).
bool socket_or_both(const std::string& v, int& out)
{
    // clang-format off
    if (is_word(v, "both")) out = -1;
    else if (v == "0") out = 0;
    else if (v == "1") out = 1;
    else return socket_name(v, out);
    // clang-format on
    return true;
}

// One of two words: `yes` sets out, `no` clears it; anything else is refused.
bool one_of(const std::string& value, const char* no, const char* yes, bool& out)
{
    // Both words are checked before out is touched, so an unknown word leaves the setting
    // unchanged.
    if (!is_word(value, yes) && !is_word(value, no)) return false;
    out = is_word(value, yes);
    return true;
}

bool on_off(const std::string& value, bool& out) { return one_of(value, "off", "on", out); }

// A socket's chip by its name, as its size; "empty" for none.
bool chip_kind(const std::string& value, std::uint32_t& bytes)
{
    // clang-format off
    if (is_word(value, "empty")) bytes = 0;
    else if (is_word(value, "AT17C512")) bytes = 0x10000;
    else if (is_word(value, "AT17C010")) bytes = 0x20000;
    else if (is_word(value, "AT17C020")) bytes = 0x40000;
    else return false;
    // clang-format on
    return true;
}

// A count from 1 to max.
template <class T>
bool count(const std::string& value, T& out, std::uint64_t max = UINT64_MAX - 1)
{
    // Read into a 64-bit local first, since number() needs that type and T may be narrower. The
    // conversion to T happens only once the range has been checked.
    std::uint64_t n = 0;
    if (!number(value, n, max) || n == 0) return false;
    out = static_cast<T>(n);
    return true;
}

// A time of up to `max` units of `unit_ns` nanoseconds each, kept in
// nanoseconds; with `at_least_one`, 0 is refused.
bool time_ns(const std::string& value, std::uint64_t& out_ns, std::uint64_t max, std::uint64_t unit_ns,
             bool at_least_one = false)
{
    std::uint64_t n = 0;
    if (!number(value, n, max) || (at_least_one && n == 0)) return false;
    // The product is not checked for overflow, so max times unit_ns must fit in 64 bits. The
    // largest pairs in kKeys, 1000000000 ms and 1000000000000 us, both come to 10^15 ns, far below
    // the limit of about 1.8 * 10^19.
    out_ns = n * unit_ns;
    return true;
}

// The keys that set one quantity in different units (or ways): a second of
// them is refused as a key given twice.
std::string setting_of(const std::string& key)
{
    // A new key that writes the same field as an existing one needs a row here, or the later line
    // would silently win. For example, target_clock_half_us = 5 followed by target_clock_half_ns =
    // 5000 is refused, although both mean 5000 ns.
    static const std::pair<const char*, const char*> kSame[] = {{"target_clock_half_us", "target_clock_half"},
                                                                {"target_clock_half_ns", "target_clock_half"},
                                                                {"dies_at_ms", "dies_at"},
                                                                {"dies_at_us", "dies_at"},
                                                                {"dead_port", "dies_at"},
                                                                {"late_from_ms", "late_from"},
                                                                {"late_from_us", "late_from"}};
    for (const auto& [name, setting] : kSame)
        if (key == name) return setting;
    // A key without a row is its own setting, so it clashes only with itself.
    return key;
}

// ADDR:BIT:VALUE, a bit of the module's linear memory that always reads VALUE.
bool stuck_bit(const std::string& value, ModuleConf& conf)
{
    const std::size_t c1 = value.find(':');
    // When the first colon is missing, c2 takes over npos from c1, so the single test below covers
    // both a missing first and a missing second colon.
    const std::size_t c2 = c1 == std::string::npos ? c1 : value.find(':', c1 + 1);
    if (c2 == std::string::npos) return false;
    std::uint64_t addr = 0, bit = 0, v = 0;
    // "0x1F:3:0" has its colons at 4 and 6 and gives address 31, bit 3, value 0. A third colon
    // would end up in the last part and fail as a non-digit. The address limit 0x7FFFF is the last
    // byte of two 0x40000-byte chips.
    if (!number(value.substr(0, c1), addr, 0x7FFFF) || !number(value.substr(c1 + 1, c2 - c1 - 1), bit, 7) ||
        !number(value.substr(c2 + 1), v, 1))
        return false;
    // The fields are set only after all three parts were accepted, so stuck is never true with
    // half an address behind it.
    conf.stuck = true;
    conf.stuck_addr = static_cast<std::uint32_t>(addr);
    conf.stuck_bit = static_cast<std::uint8_t>(bit);
    conf.stuck_value = static_cast<std::uint8_t>(v);
    return true;
}

// MS:SIGNAL, the signal the simulated user sends at that virtual moment.
bool signal_at(const std::string& value, ModuleConf& conf)
{
    const std::size_t colon = value.find(':');
    // The moment goes straight into conf, before the name is looked at, so an unknown name returns
    // false with signal_at_ms already changed.
    if (colon == std::string::npos || !number(value.substr(0, colon), conf.signal_at_ms, 1000000000ULL)) return false;
    // Compared exactly, unlike the words of other settings: "250:INT" is accepted, "250:int" and
    // "250: INT" are not.
    const std::string name = value.substr(colon + 1);
    // clang-format off
    if (name == "INT") conf.signal = SIGINT;
    else if (name == "TERM") conf.signal = SIGTERM;
    else if (name == "HUP") conf.signal = SIGHUP;
    else if (name == "QUIT") conf.signal = SIGQUIT;
    else if (name == "USR1") conf.signal = SIGUSR1;
    else if (name == "USR2") conf.signal = SIGUSR2;
    else if (name == "ALRM") conf.signal = SIGALRM;
    else if (name == "STOP") conf.signal = SIGSTOP;  // the run is held until it gets SIGCONT
    else return false;
    // clang-format on
    return true;
}

// MS:US, a stall of the host of US microseconds at that virtual moment.
bool host_stall(const std::string& value, ModuleConf& conf)
{
    // "100:2500" stalls the host for 2500 microseconds at 100 ms. As in signal_at, the first
    // number is already stored if the second turns out bad.
    const std::size_t colon = value.find(':');
    return colon != std::string::npos && number(value.substr(0, colon), conf.host_stall_at_ms, 1000000000ULL) &&
           number(value.substr(colon + 1), conf.host_stall_us, 1000000000ULL);
}

// Every key, with what sets it (false for a bad value) and what it accepts.
struct Key {
    // Matched exactly and in lower case as listed, whereas most word values may be in any case.
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything and must reach
    // their field through conf.
    bool (*set)(const std::string& value, ModuleConf& conf);
    // Shown to the user after "give" in the bad value message and handed out by module_conf_keys.
    // It is plain text that nothing checks against the setter, so a changed limit has to be
    // changed in both.
    const char* accepts;
};
// clang-format off
const Key kKeys[] = {
    {"socket0", [](const std::string& v, ModuleConf& c) { return chip_kind(v, c.socket_bytes[0]); },
     "AT17C512, AT17C010, AT17C020 or empty"},
    {"socket1", [](const std::string& v, ModuleConf& c) { return chip_kind(v, c.socket_bytes[1]); },
     "AT17C512, AT17C010, AT17C020 or empty"},
    {"blank",
     [](const std::string& v, ModuleConf& c) {
         // number() fills a 64-bit variable, so the byte is narrowed only after the limit of 255
         // has been applied.
         std::uint64_t n = 0;
         if (!number(v, n, 255)) return false;
         c.blank = static_cast<std::uint8_t>(n);
         return true;
     },
     "a byte, 0 to 255 (0x.. for hexadecimal)"},
    {"ready_after_ms", [](const std::string& v, ModuleConf& c) { return number_or_never(v, c.ready_after_ms); },
     "a number of milliseconds up to 1000000000, or never"},
    {"write_cycle_ms", [](const std::string& v, ModuleConf& c) { return number_or_never(v, c.write_cycle_ms); },
     "a number of milliseconds up to 1000000000, or never"},
    {"port_access_ns", [](const std::string& v, ModuleConf& c) { return count(v, c.port_access_ns, 1000000000ULL); },
     "a number of nanoseconds from 1 to 1000000000"},
    {"clock_read_ns", [](const std::string& v, ModuleConf& c) { return count(v, c.clock_read_ns, 1000000); },
     "a number of nanoseconds from 1 to 1000000"},
    {"nack_read_form", [](const std::string& v, ModuleConf& c) { return socket_name(v, c.nack_read_form); },
     "socket0 or socket1"},
    {"nack_data_byte", [](const std::string& v, ModuleConf& c) { return count(v, c.nack_data_byte, 128); },
     "a byte number from 1 to 128"},
    {"ack_on_attempt", [](const std::string& v, ModuleConf& c) { return count(v, c.ack_on_attempt, 1000000); },
     "an attempt from 1 to 1000000"},
    {"stuck_bit", stuck_bit, "ADDR:BIT:VALUE, ADDR up to 0x7FFFF, BIT 0 to 7, VALUE 0 or 1"},
    {"target", [](const std::string& v, ModuleConf& c) { return on_off(v, c.target); }, "on or off"},
    {"timing", [](const std::string& v, ModuleConf& c) { return one_of(v, "count", "strict", c.timing_misbehaves); },
     "count or strict"},
    {"dead_port",
     [](const std::string& v, ModuleConf& c) {
         // This switch has no field of its own: on becomes a death at 0 ns and off becomes NEVER,
         // in the same field dies_at_ms and dies_at_us write. That is why setting_of groups the
         // three.
         bool dead = false;
         if (!on_off(v, dead)) return false;
         c.dies_at_ns = dead ? 0 : NEVER;
         return true;
     },
     "on or off"},
    {"dies_at_ms", [](const std::string& v, ModuleConf& c) { return time_ns(v, c.dies_at_ns, 1000000000ULL, 1000000); },
     "a number of milliseconds up to 1000000000"},
    {"dies_at_us", [](const std::string& v, ModuleConf& c) { return time_ns(v, c.dies_at_ns, 1000000000000ULL, 1000); },
     "a number of microseconds up to 1000000000000"},
    {"data_stuck_low", [](const std::string& v, ModuleConf& c) { return on_off(v, c.data_stuck_low); }, "on or off"},
    {"target_clock_half_us",
     [](const std::string& v, ModuleConf& c) { return time_ns(v, c.target_clock_half_ns, 10000000, 1000, true); },
     "a number of microseconds from 1 to 10000000"},
    {"target_clock_half_ns", [](const std::string& v, ModuleConf& c) { return count(v, c.target_clock_half_ns, 10000000000ULL); },
     "a number of nanoseconds from 1 to 10000000000"},
    {"target_bytes", [](const std::string& v, ModuleConf& c) { return count(v, c.target_bytes); }, "a count from 1"},
    {"target_reset_at_bit", [](const std::string& v, ModuleConf& c) { return count(v, c.target_reset_at_bit); },
     "a count from 1"},
    {"target_reset_ns", [](const std::string& v, ModuleConf& c) { return count(v, c.target_reset_ns, 10000000000ULL); },
     "a number of nanoseconds from 1 to 10000000000"},
    {"target_restarts", [](const std::string& v, ModuleConf& c) { return on_off(v, c.target_restarts); },
     "on or off"},
    {"key_after_bits", [](const std::string& v, ModuleConf& c) { return count(v, c.key_after_bits); },
     "a count from 1"},
    {"signal_at_ms", signal_at, "MS:INT, MS:TERM, MS:HUP, MS:QUIT, MS:USR1, MS:USR2, MS:ALRM or MS:STOP"},
    {"chip_speed", [](const std::string& v, ModuleConf& c) { return one_of(v, "fast", "standard", c.slow_chips); },
     "fast (400 kHz parts) or standard (100 kHz parts)"},
    {"scl_fall_ns", [](const std::string& v, ModuleConf& c) { return number(v, c.scl_fall_ns, 100000); },
     "a number of nanoseconds up to 100000"},
    {"chip_taa_ns", [](const std::string& v, ModuleConf& c) { return number(v, c.chip_taa_ns, 100000); },
     "a number of nanoseconds up to 100000"},
    {"late_from_ms", [](const std::string& v, ModuleConf& c) { return time_ns(v, c.late_from_ns, 1000000000ULL, 1000000); },
     "a number of milliseconds up to 1000000000"},
    {"late_from_us", [](const std::string& v, ModuleConf& c) { return time_ns(v, c.late_from_ns, 1000000000000ULL, 1000); },
     "a number of microseconds up to 1000000000000"},
    {"late_taa_ns", [](const std::string& v, ModuleConf& c) { return number(v, c.late_taa_ns, 100000); },
     "a number of nanoseconds up to 100000"},
    {"late_socket", [](const std::string& v, ModuleConf& c) { return socket_or_both(v, c.late_socket); },
     "0, 1 or both"},
    {"sda_rise_ns", [](const std::string& v, ModuleConf& c) { return number(v, c.sda_rise_ns, 1000000); },
     "a number of nanoseconds up to 1000000"},
    {"sda_rise_chip_ns", [](const std::string& v, ModuleConf& c) { return number(v, c.sda_rise_chip_ns, 1000000); },
     "a number of nanoseconds up to 1000000"},
    {"host_stall_at_ms", host_stall, "MS:US, milliseconds and microseconds"},
};
// clang-format on

}  // namespace

// Built from the table the parser searches, in its order, so a key added there is listed here
// without further work.
std::vector<ModuleConfKey> module_conf_keys()
{
    std::vector<ModuleConfKey> keys;
    for (const Key& k : kKeys) keys.push_back({k.name, k.accepts});
    return keys;
}

// Values go into conf as their lines are read. Keys not in the text keep what the caller put
// there, and after a false return the settings of the earlier lines remain, so a failed conf is
// only partly filled. Empty text is accepted and changes nothing.
bool parse_module_conf(const std::string& text, const std::string& filename, ModuleConf& conf, std::string& error)
{
    std::istringstream in(text);
    std::string raw;
    std::map<std::string, int> given;  // each key's line: a second one is refused, never the last taken
    for (int lineno = 1; std::getline(in, raw); ++lineno) {
        if (raw.find('\0') != std::string::npos) {  // a value would end at it, read as what came before
            error = filename + ":" + std::to_string(lineno) + ": a NUL byte";
            return false;
        }
        // A # starts a comment anywhere, even inside a value: "blank = 0xFF # note" becomes "blank
        // = 0xFF". Without one, find gives npos and substr keeps the whole line. Cutting comes
        // before trimming so that blanks ahead of the # go too.
        const std::string line = trim(raw.substr(0, raw.find('#')));
        if (line.empty()) continue;
        // Gives back false so that each check can report and leave in one return statement.
        auto fail = [&](const std::string& what) {
            error = filename + ":" + std::to_string(lineno) + ": " + what;
            return false;
        };
        // Only the first = splits the line; a later one stays in the value for the setter to
        // refuse. An empty value also gets that far, and no setter accepts it.
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) return fail("expected 'key = value', found '" + line + "'");
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        const auto k = std::find_if(std::begin(kKeys), std::end(kKeys), [&](const Key& e) { return key == e.name; });
        if (k == std::end(kKeys)) return fail("unknown key '" + key + "'");
        // emplace does not replace an existing entry, so at->second is still the line of the first
        // use. The entry is filed under the shared setting, so that line may hold a different key:
        // dead_port after dies_at_ms is reported as given twice.
        if (const auto [at, first] = given.emplace(setting_of(key), lineno); !first)
            return fail(key + " is given twice, here and on line " + std::to_string(at->second));
        if (!k->set(value, conf)) return fail("bad value '" + value + "' for " + key + ": give " + k->accepts);
    }
    return true;
}

}  // namespace sim
