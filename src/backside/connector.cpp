// RR and TEST: bytes that the module clocks out on its back side after power
// and a reset pulse, one bit per clock pulse, least significant bit first.
#include "backside/backside.h"
#include "base/console.h"
#include "base/files.h"
#include "base/outputs.h"
#include "base/sizes.h"
#include "link/bus.h"
#include "link/lines.h"
#include "platform/port.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// TEST's prompts and progress are waited for: each goes out when it is said.
void say(const char* text) { stdout_line(text); }

// The size that the last probe recorded: the first decimal number of the file.
bool read_size_file(std::FILE* f, std::uint32_t& size)
{
    long v = 0;
    if (std::fscanf(f, "%ld", &v) != 1 || v < 0 || v > 0xFFFFFFFFL) return false;
    size = static_cast<std::uint32_t>(v);
    return true;
}

}  // namespace

int fenk_read_and_compare_with(const char* filename)
{
    // Opened without blocking: a FIFO or a device under that name, which is
    // no size file of I's, must not hold the run in its open or its read.
    struct stat info;
    const int fd = base::open_listed_fd("dev_size.txt", info);
    std::FILE* f1 = fd >= 0 && S_ISREG(info.st_mode) ? ::fdopen(fd, "rb") : nullptr;
    if (!f1) {
        const int err = fd < 0 ? errno : 0;
        if (fd >= 0) ::close(fd);
        cprf("\r\nDEV_SIZE.TXT open for read failed!\r\n");
        if (err == ENOENT)
            cprf("There is none here: I writes it, run I to probe the module first!\r\n");
        else if (err == 0 || err == EISDIR)
            cprf("It is no regular file: I writes it, run I to probe the module first!\r\n");
        else
            report_cause(err);
        return -1;
    }
    std::uint32_t devsize = 0;
    const bool have_size = read_size_file(f1, devsize);
    std::fclose(f1);
    if (!have_size) {
        cprf("\r\nDEV_SIZE.TXT holds no module size: run I to probe the module!\r\n");
        return -1;
    }
    cprf("TOLP size in dev_size.txt is %ld bytes (%ldK).\r\n", static_cast<long>(devsize),
         static_cast<long>(devsize >> 10));
    if (devsize == 0) {
        cprf("TOLP size 0, nothing to read!\r\n");
        return -1;
    }
    f1 = base::open_read(filename);
    if (!f1) {
        report_open_failed(filename, errno);
        return -1;
    }
    if (!platform::port_open()) {
        std::fclose(f1);
        return -1;
    }

    tolp_powerdown();
    devlink::wait_s(1);
    tolp_outp(LPT_CONTROL, devlink::line::write_enable.mask);
    outbase(devlink::line::ack_led.mask);
    say("RED LED must be lit...\n");
    devlink::wait_s(3);
    outbase(0x00);
    outbase(devlink::line::a2_led.mask);
    say("GREEN LED must be lit...\n");
    devlink::wait_s(3);
    outbase(devlink::line::power.mask);
    say("TOLP Power ON, ");
    devlink::wait_s(1);
    tolp_rst(1);
    devlink::wait_s(1);
    tolp_rst(0);
    say("Reset Done\n ");

    if ((devsize >> 10) == 0) {
        cprf("TOLP size is < 1K, nothing to read!\r\n");
        std::fclose(f1);
        return -1;
    }
    std::uint8_t databuf[KILOBYTE], filebuf[KILOBYTE];
    for (std::uint32_t i = 0; i < (devsize >> 10); ++i) {
        std::memset(databuf, 0, sizeof databuf);
        std::memset(filebuf, 0, sizeof filebuf);
        for (std::uint32_t j = 0; j < KILOBYTE; ++j) databuf[j] = tolp_read_data_byte();
        devlink::check_port_answers();  // a port that went away reads as zeros
        char progress[32];
        std::snprintf(progress, sizeof progress, "\r%ldK read, ", static_cast<long>(i + 1));
        say(progress);
        std::size_t got = std::fread(filebuf, 1, sizeof filebuf, f1);
        (void)got;  // a short block leaves the rest at zero
        for (std::uint32_t j = 0; j < KILOBYTE; ++j) {
            if (databuf[j] != filebuf[j]) {
                const unsigned long offset = static_cast<unsigned long>(i) * KILOBYTE + j;
                cprf("\n\rData compare error at %ld (%lXH)!\r\n", static_cast<long>(offset), offset);
                std::fclose(f1);
                return -1;
            }
        }
        say("compared OK ");
    }
    say("\n\r");
    tolp_powerdown();
    std::fclose(f1);
    return 0;
}

int fenk_read_raw(const char* filename, std::uint32_t bytes)
{
    cprf("Reading %ld bytes (%ldK)...\r\n", static_cast<long>(bytes), static_cast<long>(bytes >> 10));
    if (bytes == 0) {
        cprf("TOLP size 0, nothing to read!\r\n");
        return -1;
    }
    base::OutputBatch outputs;
    base::OutFile f1;
    if (!outputs.open(f1, filename)) return -1;
    if (!platform::port_open()) return -1;

    tolp_powerdown();
    // Configuration mode: without it a chip left in programming mode by an
    // earlier command clocks nothing out and every byte would read 0xFF.
    tolp_outp(LPT_CONTROL, devlink::line::write_enable.mask);
    outbase(0x00);
    outbase(devlink::line::a2_led.mask);
    outbase(devlink::line::power.mask);
    tolp_rst(1);
    devlink::wait_s(1);
    tolp_rst(0);

    std::uint32_t j = 0;
    for (; j < bytes; ++j) {
        const std::uint8_t c = tolp_read_data_byte();
        const bool ok = f1.put(c);
        if ((j & 0x3FF) == 0) {
            devlink::check_port_answers();  // a port that went away reads as zeros
            cprf("\r%ld read", static_cast<long>(j));
        }
        if (!ok) {
            cprf("Writing to file failed at %ld!\n\r", static_cast<long>(j));
            tolp_powerdown();
            f1.close();
            return -1;
        }
    }
    devlink::check_port_answers();
    cprf("\r%ld read", static_cast<long>(j));
    cprf("\n\r");
    tolp_powerdown();
    if (!f1.close()) {
        cprf("Writing to file failed at %ld!\n\r", static_cast<long>(j));
        return -1;
    }
    return outputs.commit() ? 0 : -1;
}
