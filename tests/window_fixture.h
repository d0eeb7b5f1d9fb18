// Shared by the window suites: finding the form's widgets and answering the
// modal windows a test opens, as a user would.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtGlobal>
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
#include <QTextCodec>
#endif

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

// Typed serial numbers reach the device as UTF-8 whatever the test's locale:
// Qt 5 takes the 8-bit codec from the locale (C under ctest), Qt 6 on Unix is
// always UTF-8.
class Utf8Locale {
public:
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    Utf8Locale() { QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8")); }
    ~Utf8Locale() { QTextCodec::setCodecForLocale(before); }

private:
    QTextCodec *before = QTextCodec::codecForLocale();
#else
    Utf8Locale() {}
#endif
};

template <typename W>
W *child(MainDialog &dlg, const char *name)
{
    W *w = dlg.findChild<W *>(QString::fromLatin1(name));
    if (!w)
        qFatal("no widget %s", name);
    return w;
}
