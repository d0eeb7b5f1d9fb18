#include "port_list.h"

#include <QSerialPortInfo>

namespace torvane {

namespace {
const char kExtraPortsVariable[] = "TORVANE_EXTRA_PORTS";
}

QVector<PortEntry> available_ports()
{
    QVector<PortEntry> ports;
    const auto infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : infos) {
        PortEntry e;
        e.name = info.portName();
        e.description = info.description();
        e.hasUsbIds = info.hasVendorIdentifier() && info.hasProductIdentifier();
        e.vendorId = info.vendorIdentifier();
        e.productId = info.productIdentifier();
        ports << e;
    }
    // Unset (always so in the field), the list is exactly Qt's.
    const QStringList extra = qEnvironmentVariable(kExtraPortsVariable).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString &name : extra) {
        PortEntry e;
        e.name = name;
        ports << e;
    }
    return ports;
}

QString port_line(const PortEntry &port)
{
    const QString ids = port.hasUsbIds ? QStringLiteral("%1:%2")
                                             .arg(port.vendorId, 4, 16, QLatin1Char('0'))
                                             .arg(port.productId, 4, 16, QLatin1Char('0'))
                                       : QStringLiteral("-");
    return QStringLiteral("%1\t%2\t%3")
        .arg(port.name, port.description.isEmpty() ? QStringLiteral("-") : port.description, ids);
}

} // namespace torvane
