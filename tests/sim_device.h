// The simulated device in a folder of its own, and torvane-flash run against
// it: the fixture of the suites that drive a whole job over a pseudo-terminal.
#pragma once

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

#include <functional>
#include <vector>

#include "sim/cm_device.h"
#include "sim/devsim.h"
#include "sim/sim_common.h"
#include "sim/state_dir.h"

namespace torvane {

inline QString write_file(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    QFile f(dir.filePath(name));
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return QString();
    return f.fileName();
}

inline QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The state folder a CM of a test's own keeps its memories in.
struct StateHolder {
    explicit StateHolder(const std::string &dir) { state.open(dir); }
    sim::StateDir state;
};

// The built-in CM, except that the first byte of a serial number its firmware
// is sent reaches it with bit 0 flipped, wherever it lies in the run: it says
// yes and keeps another number, as after a byte changed on the line.
class NumberChangingCm : private StateHolder, public sim::CmDevice {
public:
    explicit NumberChangingCm(const QString &stateDir)
        : StateHolder(stateDir.toStdString()), sim::CmDevice(state, sim::CmOptions())
    {
    }
    void host_bytes(const uint8_t *data, size_t len, double t_ms) override
    {
        std::vector<uint8_t> bytes(data, data + len);
        for (uint8_t &b : bytes) {
            if (flipNext_ && stage() == Stage::Firmware)
                b ^= 1;
            flipNext_ = false;
            head_ = (head_ << 8 | b) & 0xFFFFFF;
            flipNext_ = head_ == 0x810218; // a serial-number write's header
        }
        sim::CmDevice::host_bytes(bytes.data(), bytes.size(), t_ms);
    }

private:
    uint32_t head_ = 0;
    bool flipNext_ = false;
};

struct SimDevice {
    QTemporaryDir dir;
    sim::DevSim sim;
    QString link;  // the port the tool opens
    QString log;   // the control frames the device took, one JSON object a line
    QString state; // the device's memories, one file each
    QString name = QStringLiteral("ttySIM"); // the link's name in the folder

    // The paths are the fixture's own: whatever `o` names for them is replaced.
    bool start(sim::DevSimOptions o = sim::DevSimOptions())
    {
        link = dir.filePath(name);
        log = dir.filePath("frames.jsonl");
        state = dir.filePath("state");
        o.link_path = link.toStdString();
        o.log_path = log.toStdString();
        o.state_dir = state.toStdString();
        // The simulator's own account of the line, for a run that went wrong.
        if (qEnvironmentVariableIsSet("TORVANE_SIM_DEBUG"))
            sim::sim_set_debug_handler(sim::sim_default_debug_handler);
        return dir.isValid() && sim.start(o) == 0;
    }

    struct Frame {
        QString bytes; // "AA 44 BF ..."
        double t_ms;   // since the simulator started
    };
    QVector<Frame> timed_frames() const
    {
        QVector<Frame> out;
        for (const QByteArray &line : read_file(log).split('\n')) {
            if (line.trimmed().isEmpty())
                continue;
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            out.push_back({o.value("frame").toString(), o.value("t_ms").toDouble()});
        }
        return out;
    }
    QStringList frames() const
    {
        QStringList out;
        for (const Frame &f : timed_frames())
            out << f.bytes;
        return out;
    }

    QString file(const QString &name, const QByteArray &bytes) const { return write_file(dir, name, bytes); }
    QByteArray memory(const QString &blob) const { return read_file(state + '/' + blob); }
};

// The devices of a station run (the first `count` of four), each in its own
// folder under its own port name.
struct Station {
    SimDevice devs[4];
    const QStringList names{"ttyA", "ttyB", "ttyC", "ttyD"};
    bool start(const std::function<void(int, sim::DevSimOptions &)> &options, int count = 3)
    {
        for (int i = 0; i < count; ++i) {
            sim::DevSimOptions o;
            options(i, o);
            devs[i].name = names[i];
            if (!devs[i].start(o))
                return false;
        }
        return true;
    }
    QStringList port_args(int count = 3) const
    {
        QStringList args;
        for (int i = 0; i < count; ++i)
            args << "--port" << devs[i].link;
        return args;
    }
};

#ifdef TORVANE_FLASH_PATH // the window's suites have no torvane-flash
// One run of torvane-flash: its exit code (-1 when it crashed or did not end
// in time) and all it wrote.
struct Flash {
    QProcess p;
    int exitCode = -1;
    QString out, err;

    bool run(const QStringList &args, int timeout_ms = 30000)
    {
        p.start(QStringLiteral(TORVANE_FLASH_PATH), args);
        if (!p.waitForFinished(timeout_ms))
            return false;
        exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        out = QString::fromUtf8(p.readAllStandardOutput());
        err = QString::fromUtf8(p.readAllStandardError());
        return true;
    }
};
#endif

} // namespace torvane
