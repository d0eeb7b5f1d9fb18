/*
 * Maps a phase's chip id to the waiting text and registers the pointer type that the popup signal
 * carries.
 */
#include "gui_message.h"

namespace torvane {

const char *wait_ready_text(int chip)
{
    switch (chip) {
    case ChipMaster: return QT_TRANSLATE_NOOP("MainDialog", "Wait for Master Ready...");
    case ChipCM: return QT_TRANSLATE_NOOP("MainDialog", "Wait for CM Ready...");
    case ChipDSP: return QT_TRANSLATE_NOOP("MainDialog", "Wait for DSP Ready...");
    default: return QT_TRANSLATE_NOOP("MainDialog", "AP Error...");
    }
}

void register_message_types()
{
    qRegisterMetaType<const char *>("const char*");
}

GUI_Message::GUI_Message() : QThread(nullptr)
{
    // Done here so the type is registered before an instance can emit.
    register_message_types();
}

} // namespace torvane
