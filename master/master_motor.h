// The host of the Master's serial bootloader.
#pragma once

#include "serial/serial.h"
#include "worker/gui_message.h"

namespace torvane {

class MasterMotor : public virtual Serial, public virtual GUI_Message {
public:
    MasterMotor() = default;
};

} // namespace torvane
