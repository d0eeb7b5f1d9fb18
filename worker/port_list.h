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
    QString path;          // the device the name opens
    QString stableName;    // /dev/serial/by-id/..., empty when none names it
    int latencyMs = -1;    // the driver's latency timer; -1 none
};

QVector<PortEntry> available_ports();
// Fills in each port's stable name and latency timer, read-only from the
// system (the window has no use for them).
void add_adapter_facts(QVector<PortEntry> &ports);
// "NAME<TAB>DESCRIPTION<TAB>VVVV:PPPP<TAB>STABLE NAME<TAB>LATENCY MS", "-"
// for what is not known.
QString port_line(const PortEntry &port);

} // namespace torvane
