// MT: a test image sized to the module.
#include "base/console.h"
#include "base/files.h"
#include "base/outputs.h"
#include "base/sizes.h"
#include "image/test_image.h"
#include "link/probe.h"
#include "transfer/transfer.h"

// Probes the module for its size, writes that many bytes of test image one kilobyte at a time,
// each filled from its index, and commits the output only after every write and the close have
// succeeded.
int fenk_make_testbin(const char* filename)
{
    if (!base::output_may_be_made(filename)) return -1;  // before the module is touched
    const std::int32_t tolpsize = devlink::probe_whole_module();
    if (tolpsize < 0) return -1;
    if (tolpsize == 0) {
        cprf("TOLP size is 0Kb, nothing written to %s!\r\n", filename);
        return -1;
    }
    base::OutputBatch outputs;
    base::OutFile f1;
    if (!outputs.open(f1, filename)) return -1;
    std::uint8_t buf1[KILOBYTE];
    std::int32_t kbytes = 0;
    // The division drops any part kilobyte: a size of 262144 gives 256 passes, with kbytes running
    // from 0 to 255.
    for (; kbytes < static_cast<std::int32_t>(tolpsize / KILOBYTE); ++kbytes) {
        image::fill_test_kilobyte(buf1, kbytes);
        if (f1.write(buf1, sizeof buf1) < sizeof buf1) {
            cprf("\r\nWrite to file error!\r\n");
            f1.close();
            return -1;
        }
        cprf("\r%d", static_cast<int>(kbytes + 1));
    }
    // Checked before the commit, so a file whose close fails is never committed.
    if (!f1.close()) {
        cprf("\r\nWrite to file error!\r\n");
        return -1;
    }
    if (!outputs.commit()) return -1;
    cprf(" KBytes written.\r\n");
    return 0;
}
