// Records the worker's messages as text lines, in the worker's thread, as sent.
#pragma once

#include <mutex>
#include <QStringList>

#include "messages/gui_message.h"

namespace torvane {

// Turns four signals of the worker into lines such as "chip 5", appended in the order they take
// the mutex. The direct connections run the lambdas in the emitting thread before the emit
// returns. They hold this object's address but end with the worker, so the log must outlive any
// emission.
struct MessageLog {
    std::mutex mutex;
    QStringList lines;

    explicit MessageLog(GUI_Message &w)
    {
        auto add = [this](const QString &s) {
            std::lock_guard<std::mutex> lock(mutex);
            lines << s;
        };
        QObject::connect(&w, &GUI_Message::ProcessFinishSignals, &w, [add] { add("finish"); }, Qt::DirectConnection);
        QObject::connect(&w, &GUI_Message::ChipIDSignal, &w, [add](int id) { add(QString("chip %1").arg(id)); },
                         Qt::DirectConnection);
        QObject::connect(&w, &GUI_Message::StatusSignal, &w,
                         [add](int s, int v) { add(QString("status %1 %2").arg(s).arg(v)); }, Qt::DirectConnection);
        // The text pointer is read during the emit, so it need only be valid that long. The cast
        // makes the char print as a number: 1 gives "popup 1 ...".
        QObject::connect(&w, &GUI_Message::PopupMsgSignals, &w,
                         [add](char t, const char *text) { add(QString("popup %1 %2").arg(int(t)).arg(text)); },
                         Qt::DirectConnection);
    }
};

} // namespace torvane
