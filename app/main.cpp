// Torvane_Download_AP: the firmware download window.
#include <QApplication>

#include "ui/main_dialog.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    MainDialog dialog(nullptr);
    dialog.show();
    return app.exec();
}
