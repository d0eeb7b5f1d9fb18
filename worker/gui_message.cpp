/*
 * Lets queued signals carry `const char *` texts by registering the type.
 */
#include "gui_message.h"

namespace torvane {

void register_message_types()
{
    qRegisterMetaType<const char *>("const char*");
}

GUI_Message::GUI_Message() : QThread(nullptr)
{
    register_message_types();
}

} // namespace torvane
