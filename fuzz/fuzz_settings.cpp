// The settings file as the window reads it at start and writes it at close:
// whatever the file held, a second start and close leaves it as the first
// close wrote it (what the window writes, it reads back the same).
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ui/main_dialog.h"

namespace {
QTemporaryDir *folder;
} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QApplication(*argc, *argv); // lives as long as the process
    folder = new QTemporaryDir;
    QDir::setCurrent(folder->path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    {
        QFile file(QStringLiteral("Save.ini"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        file.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    QByteArray written[2];
    for (QByteArray &w : written) {
        {
            MainDialog dialog;
        }
        QFile file(QStringLiteral("Save.ini"));
        if (file.open(QIODevice::ReadOnly))
            w = file.readAll();
    }
    if (written[0] != written[1]) {
        std::fprintf(stderr, "fuzz: Save.ini changed on the second start and close\n");
        std::abort();
    }
    return 0;
}
