#include "sim/module_conf.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>

namespace sim {

namespace {

std::string trim(const std::string& s)
{
    std::size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    std::size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// A whole non-negative number, decimal or 0x hexadecimal.
bool number(const std::string& v, std::uint64_t& out, std::uint64_t max = UINT64_MAX - 1)
{
    if (v.empty() || v[0] == '-' || v[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(v.c_str(), &end, 0);
    if (*end != '\0' || errno != 0 || n > max) return false;
    out = n;
    return true;
}

bool number_or_never(const std::string& v, std::uint64_t& out)
{
    if (v == "never") {
        out = NEVER;
        return true;
    }
    return number(v, out, 1000000000ULL);
}

bool socket_name(const std::string& v, int& out)
{
    if (v == "socket0") out = 0;
    else if (v == "socket1") out = 1;
    else return false;
    return true;
}

}  // namespace

namespace {

bool on_off(const std::string& value, bool& out)
{
    if (value != "on" && value != "off") return false;
    out = value == "on";
    return true;
}

}  // namespace

bool parse_module_conf(const std::string& text, const std::string& filename, ModuleConf& conf, std::string& error)
{
    std::istringstream in(text);
    std::string raw;
    int lineno = 0;
    while (std::getline(in, raw)) {
        ++lineno;
        std::string line = raw.substr(0, raw.find('#'));
        line = trim(line);
        if (line.empty()) continue;
        std::size_t eq = line.find('=');
        auto fail = [&](const std::string& what) {
            error = filename + ":" + std::to_string(lineno) + ": " + what;
            return false;
        };
        if (eq == std::string::npos) return fail("expected 'key = value', found '" + line + "'");
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        auto bad = [&]() { return fail("bad value '" + value + "' for " + key); };
        std::uint64_t n = 0;

        if (key == "socket0" || key == "socket1") {
            int s = key == "socket0" ? 0 : 1;
            if (value == "AT17C010") conf.socket_present[s] = true;
            else if (value == "empty") conf.socket_present[s] = false;
            else return bad();
        } else if (key == "blank") {
            if (!number(value, n, 255)) return bad();
            conf.blank = static_cast<std::uint8_t>(n);
        } else if (key == "ready_after_ms") {
            if (!number_or_never(value, conf.ready_after_ms)) return bad();
        } else if (key == "write_cycle_ms") {
            if (!number_or_never(value, conf.write_cycle_ms)) return bad();
        } else if (key == "port_access_ns") {
            // 0 would stop the virtual clock: a run waiting on the target would never end.
            if (!number(value, n, 1000000000ULL) || n == 0) return bad();
            conf.port_access_ns = n;
        } else if (key == "nack_read_form") {
            if (!socket_name(value, conf.nack_read_form)) return bad();
        } else if (key == "nack_data_byte") {
            if (!number(value, n, 128) || n == 0) return bad();
            conf.nack_data_byte = static_cast<std::uint32_t>(n);
        } else if (key == "ack_on_attempt") {
            if (!number(value, n, 1000000) || n == 0) return bad();
            conf.ack_on_attempt = static_cast<std::uint32_t>(n);
        } else if (key == "stuck_bit") {
            std::size_t c1 = value.find(':'), c2 = value.find(':', c1 == std::string::npos ? c1 : c1 + 1);
            if (c1 == std::string::npos || c2 == std::string::npos) return bad();
            std::uint64_t addr = 0, bit = 0, v = 0;
            if (!number(value.substr(0, c1), addr, 0x3FFFF) || !number(value.substr(c1 + 1, c2 - c1 - 1), bit, 7) ||
                !number(value.substr(c2 + 1), v, 1))
                return bad();
            conf.stuck = true;
            conf.stuck_addr = static_cast<std::uint32_t>(addr);
            conf.stuck_bit = static_cast<std::uint8_t>(bit);
            conf.stuck_value = static_cast<std::uint8_t>(v);
        } else if (key == "target") {
            if (!on_off(value, conf.target)) return bad();
        } else if (key == "timing") {
            if (value == "count") conf.timing_misbehaves = false;
            else if (value == "strict") conf.timing_misbehaves = true;
            else return bad();
        } else if (key == "dead_port") {
            if (!on_off(value, conf.dead_port)) return bad();
        } else if (key == "data_stuck_low") {
            if (!on_off(value, conf.data_stuck_low)) return bad();
        } else if (key == "target_clock_half_us") {
            if (!number(value, n, 10000000) || n == 0) return bad();
            conf.target_clock_half_us = n;
        } else if (key == "target_bytes") {
            if (!number(value, conf.target_bytes) || conf.target_bytes == 0) return bad();
        } else if (key == "target_reset_at_bit") {
            if (!number(value, conf.target_reset_at_bit) || conf.target_reset_at_bit == 0) return bad();
        } else if (key == "key_after_bits") {
            if (!number(value, conf.key_after_bits) || conf.key_after_bits == 0) return bad();
        } else if (key == "signal_at_ms") {
            std::size_t colon = value.find(':');
            if (colon == std::string::npos || !number(value.substr(0, colon), conf.signal_at_ms, 1000000000ULL))
                return bad();
            std::string name = value.substr(colon + 1);
            if (name == "INT") conf.signal = SIGINT;
            else if (name == "TERM") conf.signal = SIGTERM;
            else if (name == "HUP") conf.signal = SIGHUP;
            else return bad();
        } else {
            return fail("unknown key '" + key + "'");
        }
    }
    return true;
}

}  // namespace sim
