// The ports a job can be started on: Qt's list, then the extra ports the
// TORVANE_EXTRA_PORTS variable names (a pseudo-terminal such as the device
// simulator's, which Qt does not list on Linux).
#pragma once

#include <QString>
#include <QVector>

namespace torvane {

struct PortEntry {
    QString name;
    QString description;   // empty when Qt knows none
    bool hasUsbIds = false;
    quint16 vendorId = 0;
    quint16 productId = 0;
};

QVector<PortEntry> available_ports();
// "NAME<TAB>DESCRIPTION<TAB>VVVV:PPPP", "-" for what is not known.
QString port_line(const PortEntry &port);

} // namespace torvane
