// The device command link and the CM and DSP transfers.
#pragma once

#include "gui_message.h"
#include "serial/serial.h"

namespace torvane {

class CMDL : public virtual Serial, public virtual GUI_Message {
public:
    CMDL() = default;
};

} // namespace torvane
