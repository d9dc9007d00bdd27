#include "transfer/transfer.h"

#include "base/console.h"
#include "base/files.h"
#include "base/interrupt.h"
#include "base/outputs.h"
#include "base/sizes.h"
#include "image/record.h"
#include "link/memory.h"
#include "link/probe.h"
#include "link/read_proof.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads f into data until its end or `limit` bytes; returns how many came. A
// read cut short by a signal is the interruption, not a failed read.
std::size_t read_at_most(std::FILE* f, std::size_t limit, std::vector<std::uint8_t>& data)
{
    data.resize(limit);
    std::size_t got = 0;
    while (got < limit) {
        const std::size_t n = std::fread(data.data() + got, 1, std::min<std::size_t>(limit - got, 64 * KILOBYTE), f);
        got += n;
        base::interrupt_point();
        if (n == 0) break;
    }
    data.resize(got);
    return got;
}

// A read of the module that stopped at `address`: what came before it is
// kept as NAME.partial when `keep` (R, not the composites), and the console
// says which it was.
void keep_what_was_read(base::OutputBatch& outputs, base::OutFile& f1, const char* filename, std::uint32_t address,
                        bool keep)
{
    if (f1.close() && keep) {
        const std::string partial = std::string(filename) + ".partial";
        cprf("\r\nReading TOLP failed at %ld, %s is incomplete!\r\n", static_cast<long>(address), partial.c_str());
        outputs.keep_as(".partial");
    } else {
        cprf("\r\nReading TOLP failed at %ld, nothing was written to %s!\r\n", static_cast<long>(address), filename);
    }
}

// The module's sockets in its linear memory: where each begins and how much
// the probe said it holds (0: empty).
struct SocketSpan {
    int socket;
    std::uint32_t start, bytes;
};
std::array<SocketSpan, 2> socket_spans() { return {{{0, 0, dev0size}, {1, dev0size, dev1size}}}; }

// Every chip the probe finds is taken as an AT17C010 of 128 KiB, but a socket
// may hold an AT17C512 (64 KiB), which drops address bit 16: what W writes
// to its second half lands on its first, and each kilobyte's read-back reads
// the same wrapped address and matches. The first kilobyte of each socket,
// read once more after the whole image, shows it: false, after the message,
// when one no longer holds what was written there.
bool sockets_kept_their_start(const std::vector<std::uint8_t>& image)
{
    std::uint8_t back[KILOBYTE];
    for (const SocketSpan& s : socket_spans()) {
        if (s.bytes == 0) continue;
        if (!tolp_read_long(back, s.start, KILOBYTE)) {
            cprf("\r\nReading back TOLP failed at %ld!\r\n", static_cast<long>(s.start));
            return false;
        }
        const std::uint8_t* written = image.data() + s.start;
        const std::size_t at = static_cast<std::size_t>(std::mismatch(back, back + KILOBYTE, written).first - back);
        if (at == KILOBYTE) continue;
        cprf(
            "\r\n!!! Socket %d holds less than the %uK the module line says: its addresses wrap, and what was "
            "written past its end overwrote its start (at %ld written: 0x%02X read: 0x%02X)!\r\n",
            s.socket, static_cast<unsigned>(s.bytes / KILOBYTE), static_cast<long>(s.start + at),
            static_cast<unsigned>(written[at]), static_cast<unsigned>(back[at]));
        return false;
    }
    return true;
}

// A socket whose two halves read alike may be a 64 KiB chip read twice (its
// addresses wrap at its end). A half that is one byte throughout (an erased
// chip) says nothing of the chip and gets no word.
void note_sockets_read_twice(const std::vector<std::uint8_t>& image)
{
    for (const SocketSpan& s : socket_spans()) {
        if (s.bytes == 0 || s.start + s.bytes > image.size()) continue;
        const std::uint8_t* first = image.data() + s.start;
        const std::uint32_t half = s.bytes / 2;
        if (!std::equal(first, first + half, first + half)) continue;
        if (std::all_of(first, first + half, [&](std::uint8_t b) { return b == first[0]; })) continue;
        cprf("Socket %d's two halves are identical: it may hold a %uK chip (an AT17C512), read twice.\r\n", s.socket,
             static_cast<unsigned>(half / KILOBYTE));
    }
}

}  // namespace

int fenk_read_tolp(const char* filename, bool keep_partial)
{
    return transfer::read_image(filename, nullptr, keep_partial);
}

namespace {

// "Writing to file NAME failed at N!" with the bytes the file really took,
// and the system's cause.
void report_write_failed(const char* filename, const base::OutFile& f1)
{
    cprf("\r\nWriting to file %s failed at %ld!\r\n", filename, static_cast<long>(f1.stored()));
    report_cause(f1.error());
}

}  // namespace

namespace {

int socket_at(std::uint32_t address) { return address < dev0size ? 0 : 1; }

// Reads the kilobyte at `address` and proves it (link/read_proof.h). When
// its proof fails, or its read fails at the profile's sample time (a late
// chip's acknowledge reads as none), it is read again with settled samples,
// and so is every kilobyte after it (`settled`), each proven again settled.
// False after the message when even that read fails or reads otherwise
// again.
bool read_proven_kilobyte(std::uint8_t* buffer, std::uint32_t address, bool& settled)
{
    if (!settled) {
        if (tolp_read_long(buffer, address, KILOBYTE) &&
            devlink::prove_read(buffer, address, KILOBYTE, false) == devlink::Proof::sound)
            return true;
        if (!devlink::read_settled(buffer, address, KILOBYTE)) {
            cprf(
                "\r\nKilobyte %ld (socket %d) could not be read, even with settled samples: try a slower bus "
                "(TOLP_BUS=slow), a shorter cable and a cooler module!\r\n",
                static_cast<long>(address / KILOBYTE), socket_at(address));
            return false;
        }
        settled = true;
        cprf(
            "\r\nThe chip in socket %d answers later than the bus reads it (kilobyte %ld): the rest is read with "
            "settled samples, more slowly.\r\n",
            socket_at(address), static_cast<long>(address / KILOBYTE));
    } else if (!devlink::read_settled(buffer, address, KILOBYTE)) {
        return false;
    }
    const devlink::Proof proof = devlink::prove_read(buffer, address, KILOBYTE, true);
    if (proof == devlink::Proof::misread)
        cprf(
            "\r\nKilobyte %ld (socket %d) reads otherwise each time, even with settled samples: try a slower bus "
            "(TOLP_BUS=slow), a shorter cable and a cooler module!\r\n",
            static_cast<long>(address / KILOBYTE), socket_at(address));
    return proof == devlink::Proof::sound;
}

}  // namespace

int transfer::read_image(const char* filename, const char* write_to, bool keep_partial)
{
    const char* output = write_to ? write_to : filename;
    if (!base::output_may_be_made(output)) return -1;  // before the module is touched
    const std::int32_t tolpsize = devlink::probe_whole_module();
    if (tolpsize < 0) return -1;
    if (tolpsize == 0) {
        cprf("\r\nTOLP size is 0, nothing to read!\r\n");
        return -1;
    }
    base::OutputBatch outputs;
    base::OutFile f1;
    if (!outputs.open(f1, output)) return -1;
    std::vector<std::uint8_t> image(static_cast<std::size_t>(tolpsize));
    std::int32_t blocks = 0;
    bool settled = false;  // every bit sampled settled: the chips answer late
    try {
        while (static_cast<std::int64_t>(blocks) * KILOBYTE < tolpsize) {
            const std::uint32_t address = static_cast<std::uint32_t>(blocks) * KILOBYTE;
            std::uint8_t* buf2 = image.data() + address;
            // A kilobyte that could not be read, or proven, is no copy of the
            // module: stop. What was read (and proven) of a failing module is
            // worth keeping, under another name.
            if (!read_proven_kilobyte(buf2, address, settled)) {
                keep_what_was_read(outputs, f1, filename, address, keep_partial && blocks > 0);
                return -1;
            }
            const std::size_t ret = f1.write(buf2, KILOBYTE);
            if (ret < KILOBYTE) {
                f1.close();
                report_write_failed(filename, f1);
                return -1;
            }
            ++blocks;
            cprf("\r%ldK Read OK", static_cast<long>(blocks));
        }
    } catch (...) {
        // An interrupted read, or one on a port that failed, keeps what it
        // read as a failed one does, and says so; the cause follows.
        keep_what_was_read(outputs, f1, filename, static_cast<std::uint32_t>(blocks) * KILOBYTE,
                           keep_partial && blocks > 0);
        throw;
    }
    if (!f1.close()) {
        report_write_failed(filename, f1);
        return -1;
    }
    if (!outputs.commit()) return -1;
    cprf("\r%ldK Read OK\r\n", static_cast<long>(blocks));
    note_sockets_read_twice(image);
    return 0;
}

namespace {

// An image holds a record within its first kilobyte (the test image begins
// after a few bytes of its own), or is the blank of an erased module (0xFF
// throughout); anything else (a listing given by mistake) is named before it
// is written, which then goes on as asked.
void warn_of_no_record_at_start(const char* filename, const std::vector<std::uint8_t>& data)
{
    const auto start = data.begin(),
               end = data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(data.size(), KILOBYTE));
    if (std::all_of(start, end, [](std::uint8_t b) { return b == 0xFF; })) return;
    if (std::search(start, end, std::begin(SIGNATURE), std::end(SIGNATURE)) != end) return;
    cprf("%s holds no record in its first kilobyte: it is written as it is, but it may be no image.\r\n", filename);
}

}  // namespace

int fenk_write_to_tolp(const char* filename) { return transfer::write_image(filename, nullptr); }

int transfer::write_image(const char* filename, const char* read_from)
{
    // An input that cannot be opened (missing, a folder) is refused before
    // the port is touched: the module is neither probed nor powered for it.
    std::FILE* f1 = base::open_read(read_from ? read_from : filename);
    if (!f1) {
        report_open_failed(filename, errno);
        return -1;
    }
    const std::int32_t tolpsize = devlink::probe_whole_module();
    if (tolpsize <= 0) {
        std::fclose(f1);
        if (tolpsize == 0) cprf("\r\nTOLP size is 0, unable to write %s to TOLP!\r\n", filename);
        return -1;
    }
    // The whole input is read before the module is touched: an input that
    // holds one byte more than the module (a pipe or a device, whose size
    // cannot be known beforehand, too) is refused with the module unchanged.
    std::vector<std::uint8_t> data;
    const base::ByteCount fsize = fenk_filesize(f1);
    bool too_big = fsize > tolpsize;
    if (!too_big) {
        const std::size_t limit = static_cast<std::size_t>(tolpsize);
        const std::size_t got = read_at_most(f1, limit + 1, data);
        if (std::ferror(f1)) {
            std::fclose(f1);
            cprf("Reading from file failed at %ld!\r\n", static_cast<long>(got));
            return -1;
        }
        too_big = got > limit;
    }
    std::fclose(f1);
    if (too_big) {
        cprf("File %s is too big for this TOLP!\r\n", filename);
        return -1;
    }
    warn_of_no_record_at_start(filename, data);
    data.resize(static_cast<std::size_t>(tolpsize), 0xFF);  // the module behind the file's end is 0xFF
    std::uint8_t buf2[KILOBYTE];
    std::int32_t blocks = 0;
    for (; blocks < tolpsize / static_cast<std::int32_t>(KILOBYTE); ++blocks) {
        const std::uint32_t address = static_cast<std::uint32_t>(blocks) * KILOBYTE;
        const std::uint8_t* buf1 = data.data() + address;
        // A write or read-back that failed proves nothing: stop there.
        if (!tolp_write_long(address, buf1, KILOBYTE)) {
            cprf("\r\nWriting TOLP failed at %ld!\r\n", static_cast<long>(address));
            devlink::report_pending_write_cycle();
            return -1;
        }
        if (!tolp_read_long(buf2, address, KILOBYTE)) {
            cprf("\r\nReading back TOLP failed at %ld!\r\n", static_cast<long>(address));
            return -1;
        }
        for (std::uint32_t i = 0; i < KILOBYTE; ++i) {
            if (buf2[i] != buf1[i]) {
                cprf("\r\n!!! Byte mismatch at %ld: written: 0x%02X read: 0x%02X\r\n", static_cast<long>(address + i),
                     static_cast<unsigned>(buf1[i]), static_cast<unsigned>(buf2[i]));
                return -1;
            }
        }
        cprf("\r%ldK Written OK ", static_cast<long>(blocks + 1));
    }
    if (!sockets_kept_their_start(data)) return -1;
    cprf("\r%ldK Written OK\r\n", static_cast<long>(blocks));
    return 0;
}
