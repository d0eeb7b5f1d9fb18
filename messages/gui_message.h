// The one channel from the worker thread to the window.
#pragma once

#include <QMetaType>
#include <QThread>

namespace torvane {

// Values of StatusSignal's state.
enum StatusState {
    Progress = 2,  // argument: percentage 0..100
    Failed = 3,    // argument: 0
    Erasing = 4,   // argument: 0
    WaitReady = 6, // argument: chip id of the phase
};

// Values of ChipIDSignal (there is no 1).
enum ChipId {
    ChipMaster = 0,
    ChipCM = 2,
    ChipDSP = 3,
    ChipDone = 4,
};

// Values of PopupMsgSignals' type.
enum PopupType {
    PopupError = 0,
    PopupWarning = 1,
    PopupInformation = 2,
};

// What a WaitReady of `chip` tells the user; "AP Error..." for any other value.
const char *wait_ready_text(int chip);

// Makes `const char*` and `char` usable in queued connections; the texts sent
// are string literals, so the bare pointer stays valid after delivery.
void register_message_types();

class GUI_Message : public QThread {
    Q_OBJECT
public:
    GUI_Message();

signals:
    void ProcessFinishSignals();
    void PopupMsgSignals(char type, const char *str);
    void ChipIDSignal(int id);
    void StatusSignal(int state, int Status);
};

} // namespace torvane

Q_DECLARE_METATYPE(const char *)
