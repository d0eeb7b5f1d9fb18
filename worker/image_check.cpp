/*
 * Loads image files and puts into words why a chip's download would refuse them. image_faults()
 * walks the ticked images of a job, loads each with read_image_file() and hands the bytes to
 * image_refusal(), which picks the check for the chip. An empty reason means no objection, and
 * only images with a reason reach the result.
 */
#include "image_check.h"

#include <QFile>

#include <algorithm>

#include "cmdl.h"
#include "master/flash_image.h"
#include "messages/gui_message.h"

namespace torvane {

bool read_image_file(const QString &path, QByteArray &bytes, int &size, QString *why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (why)
            *why = file.errorString();
        return false;
    }
    bytes = file.readAll();
    size = int(uint32_t(file.size()));
    // What was read is what is sent; a file that shrank must not be read past.
    size = std::min(size, int(bytes.size()));
    return true;
}

QString image_refusal(int chip, const QByteArray &bytes, int size)
{
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.constData());
    // A size beyond the buffer is cut to it, so no check is told of more bytes than there are.
    size = std::min(size, int(bytes.size()));
    switch (chip) {
    case ChipMaster:
        if (size > kMasterImageMaxBytes)
            return QStringLiteral("the Master image is larger than 4 MiB, the most one flash area of the Master holds");
        break;
    case ChipCM: {
        const int check = cm_image_check(size);
        if (check != CmOk)
            return QString::fromLatin1(cm_result_text(check));
        break;
    }
    case ChipDSP: {
        const int check = dsp_image_check(data, size);
        if (check != DspImageOk)
            return QString::fromLatin1(dsp_image_text(check));
        break;
    }
    // A chip number other than these three is not refused.
    default: break;
    }
    return QString();
}

QVector<ImageFault> image_faults(const JobSettings &job)
{
    const struct {
        bool ticked;
        int chip;
        const QString &path;
    } images[] = {{job.MasterEnable, ChipMaster, job.MasterPath},
                  {job.CMEnable, ChipCM, job.CMPath},
                  {job.DSPEnable, ChipDSP, job.DSPPath}};
    QVector<ImageFault> faults;
    for (const auto &image : images) {
        if (!image.ticked)
            continue;
        ImageFault fault;
        fault.chip = image.chip;
        fault.path = image.path;
        QByteArray bytes;
        int size = 0;
        // Each branch leaves its verdict in fault.reason. A failed open first stores Qt's error
        // text there, which is then wrapped as "cannot be read (...)".
        if (image.path.isEmpty())
            fault.reason = QStringLiteral("no file chosen");
        else if (!read_image_file(image.path, bytes, size, &fault.reason))
            fault.reason = QStringLiteral("cannot be read (%1)").arg(fault.reason);
        else
            fault.reason = image_refusal(image.chip, bytes, size);
        if (!fault.reason.isEmpty())
            faults << fault;
    }
    return faults;
}

} // namespace torvane
