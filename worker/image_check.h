// What each download phase refuses in its image before sending any of it,
// gathered so a front end can refuse a bad file before the run starts.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include "job_records.h"

namespace torvane {

// Reads an image file whole, as each phase does: `size` is what the phase
// sends (the file's size, never more than was read). False, with the reason
// in `why`, when it cannot be opened.
bool read_image_file(const QString &path, QByteArray &bytes, int &size, QString *why = nullptr);

// Why the phase of `chip` (ChipMaster, ChipCM, ChipDSP) would stop on the
// first `size` of `bytes` before it sends any of them; empty when it would not.
QString image_refusal(int chip, const QByteArray &bytes, int size);

struct ImageFault {
    int chip = -1;
    QString path;
    QString reason;
};

// The ticked images, in the order the worker programs them, that their phase
// would refuse (unreadable, or refused by image_refusal).
QVector<ImageFault> image_faults(const JobSettings &job);

} // namespace torvane
