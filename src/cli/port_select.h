// Which port a run uses, from TOLP_PORT:
//   unset            ppdev on /dev/parport0
//   /dev/parportN    ppdev on that device
//   0x378, 0xd010    direct I/O at that base (root or CAP_SYS_RAWIO), never a fallback
//   sim:DIR          the module simulator, its state in folder DIR
#pragma once

#include "platform/port.h"

#include <memory>
#include <string>

namespace cli {

// Opens the backend TOLP_PORT names; on failure `error` is the whole message.
std::unique_ptr<platform::Port> open_selected_port(std::string& error);

}  // namespace cli
