// Shared by the window suites: finding the form's widgets and answering the
// modal windows a test opens, as a user would.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <functional>

#include "ui/main_dialog.h"

// Answers every modal window that opens, as a user would, and notes what it showed.
class ModalAnswerer : public QObject {
public:
    // Returns true when it handled the widget; message boxes are otherwise closed with OK.
    std::function<bool(QWidget *)> handler;
    QStringList boxes;       // "title|text" of each message box
    QStringList oddBoxes;    // boxes without the information icon and a lone OK button

    ModalAnswerer()
    {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, this, [this] { answer(); });
        timer.start();
    }

private:
    void answer()
    {
        QWidget *w = QApplication::activeModalWidget();
        if (!w || !w->isVisible())
            return;
        if (handler && handler(w))
            return;
        if (auto *box = qobject_cast<QMessageBox *>(w)) {
            const QString seen = box->windowTitle() + '|' + box->text();
            boxes << seen;
            if (box->icon() != QMessageBox::Information || box->standardButtons() != QMessageBox::Ok)
                oddBoxes << seen;
            box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->reject();
        }
    }
    QTimer timer;
};

template <typename W>
W *child(MainDialog &dlg, const char *name)
{
    W *w = dlg.findChild<W *>(QString::fromLatin1(name));
    if (!w)
        qFatal("no widget %s", name);
    return w;
}
