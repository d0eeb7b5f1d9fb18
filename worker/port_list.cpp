/*
 * Collects the serial ports a job can use and turns each into a tab-separated line.
 * available_ports() fills in the names, descriptions, USB ids and paths; add_adapter_facts() is an
 * optional second pass that works from those paths. Whatever stays unfilled is printed by
 * port_line() as "-".
 */
#include "port_list.h"

#include <QSerialPortInfo>

#include "serial/port_io.h"
#include "serial/usb_latency.h"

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
        e.path = info.systemLocation();
        ports << e;
    }
    // Unset (always so in the field), the list is exactly Qt's.
    const QStringList extra = qEnvironmentVariable(kExtraPortsVariable).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString &name : extra) {
        PortEntry e;
        e.name = name;
        e.path = QString::fromStdString(platform_port_path(name.toStdString()));
        ports << e;
    }
    return ports;
}

void add_adapter_facts(QVector<PortEntry> &ports)
{
    for (PortEntry &e : ports) {
        const std::string tty = tty_name_of(e.path.toStdString());
        e.stableName = QString::fromStdString(stable_port_name(tty));
        e.latencyMs = read_latency_timer(tty);
    }
}

QString port_line(const PortEntry &port)
{
    // Ids are padded to four hex digits: 0x12 and 0xABC give "0012:0abc".
    const QString ids = port.hasUsbIds ? QStringLiteral("%1:%2")
                                             .arg(port.vendorId, 4, 16, QLatin1Char('0'))
                                             .arg(port.productId, 4, 16, QLatin1Char('0'))
                                       : QStringLiteral("-");
    const auto known = [](const QString &s) { return s.isEmpty() ? QStringLiteral("-") : s; };
    // One arg() call fills all five places at once, so a "%1" inside a description is not replaced
    // in turn. A latency of 0 is a real value; only negative ones print "-".
    return QStringLiteral("%1\t%2\t%3\t%4\t%5")
        .arg(port.name, known(port.description), ids, known(port.stableName),
             port.latencyMs >= 0 ? QString::number(port.latencyMs) : QStringLiteral("-"));
}

} // namespace torvane
