// The port list, read again each time it is opened, so that an adapter
// plugged in after the start can be chosen without a restart. Without
// Q_OBJECT on purpose: to Qt's meta-objects it stays the form's QComboBox.
#pragma once

#include <QComboBox>

#include <functional>

class PortComboBox : public QComboBox {
public:
    using QComboBox::QComboBox;
    // Called right before the list opens.
    std::function<void()> beforePopup;

    void showPopup() override
    {
        if (beforePopup)
            beforePopup();
        QComboBox::showPopup();
    }
};
