// The Windows adapter check off Windows: which device key is the opened
// port's, when the timer is worth a line, and what the run log gets. The
// SetupAPI walk itself runs under Wine in the port conformance suite.
#include <QtTest>

#include <map>
#include <vector>

#include "runlog/run_log.h"
#include "serial/win_latency.h"

using namespace torvane;

namespace {

// Ports-class devices as a driver leaves their keys. A spec per device:
// "PORTNAME:MS"; "-" for a value the key lacks, "sMS" for a timer kept as
// text rather than a DWORD.
class FakeKeys : public PortKeys {
public:
    // Parses each spec once, so a walk only reads what is stored here. "COM5:16" gives a PortName
    // string and a DWORD of 16, while "COM5:s16" puts "16" among the strings and leaves the DWORD
    // absent. An empty name, as in ":16", is still stored as an empty PortName; only "-" leaves
    // the value out.
    explicit FakeKeys(const QStringList &specs)
    {
        for (const QString &spec : specs) {
            const QStringList parts = spec.split(QLatin1Char(':'));
            Device d;
            if (parts.value(0) != QLatin1String("-"))
                d.strings["PortName"] = parts.value(0).toStdString();
            const QString ms = parts.value(1);
            if (ms.startsWith(QLatin1Char('s')))
                d.strings["LatencyTimer"] = ms.mid(1).toStdString();
            else if (ms != QLatin1String("-"))
                d.dwords["LatencyTimer"] = ms.toUInt();
            devices_.push_back(d);
        }
    }
    // The cursor starts at -1, so the first call lands on device 0 and must come before any read.
    // It never rewinds: one object serves one walk.
    bool next() override { return ++at_ < int(devices_.size()); }
    // A missing value returns false and leaves the output untouched; the comma expression assigns
    // first, then yields true.
    bool read_string(const char *name, std::string &value) override
    {
        const auto &m = current().strings;
        const auto it = m.find(name);
        return it != m.end() && (value = it->second, true);
    }
    // Looks only among the DWORDs, so a timer stored as text counts as missing here.
    bool read_dword(const char *name, uint32_t &value) override
    {
        const auto &m = current().dwords;
        const auto it = m.find(name);
        return it != m.end() && (value = it->second, true);
    }

private:
    struct Device {
        std::map<std::string, std::string> strings;
        std::map<std::string, uint32_t> dwords;
    };
    // Before the first next() or after the last one, at() throws std::out_of_range instead of
    // reading outside the vector.
    const Device &current() const { return devices_.at(size_t(at_)); }
    std::vector<Device> devices_;
    int at_ = -1;
};

} // namespace

// Qt Test runs each slot once per row of the _data slot that shares its name.
class TestWinLatency : public QObject {
    Q_OBJECT
private slots:
    void findsTheOpenedPortsTimer_data();
    void findsTheOpenedPortsTimer();
    void saysItAboveTwoMs_data();
    void saysItAboveTwoMs();
};

void TestWinLatency::findsTheOpenedPortsTimer_data()
{
    QTest::addColumn<QStringList>("devices");
    QTest::addColumn<QString>("com");
    QTest::addColumn<int>("ms");
    QTest::newRow("no Ports devices (Wine)") << QStringList() << "COM5" << -1;
    QTest::newRow("the FTDI port") << QStringList{"COM5:16"} << "COM5" << 16;
    QTest::newRow("among others") << QStringList{"COM1:-", "COM3:1", "COM5:16", "COM7:4"} << "COM5" << 16;
    QTest::newRow("name's case ignored") << QStringList{"com5:16"} << "COM5" << 16;
    // The whole name has to match: neither a prefix nor a trailing space, as in "COM5 ", is
    // accepted.
    QTest::newRow("a longer or shorter name is another port")
        << QStringList{"COM55:16", "COM50:8", "COM:4", "COM5 :3"} << "COM5" << -1;
    QTest::newRow("two digits") << QStringList{"COM1:4", "COM12:16"} << "COM12" << 16;
    // A device without a PortName must not end the walk, or COM5 behind it would be missed.
    QTest::newRow("no PortName: skipped") << QStringList{"-:16", "COM5:1"} << "COM5" << 1;
    QTest::newRow("no LatencyTimer (not FTDI)") << QStringList{"COM5:-"} << "COM5" << -1;
    QTest::newRow("timer kept as text: not read") << QStringList{"COM5:s16"} << "COM5" << -1;
    // Zero has to stay distinct from -1, the result for no timer.
    QTest::newRow("0 is a value") << QStringList{"COM5:0"} << "COM5" << 0;
    // 4294967295 fits the uint32_t DWORD but not the int result.
    QTest::newRow("beyond an int: unknown") << QStringList{"COM5:4294967295"} << "COM5" << -1;
    // The key holds an empty PortName, so a plain comparison with the empty request would match
    // and give 16.
    QTest::newRow("no name asked") << QStringList{":16"} << "" << -1;
}

void TestWinLatency::findsTheOpenedPortsTimer()
{
    QFETCH(QStringList, devices);
    QFETCH(QString, com);
    QFETCH(int, ms);
    FakeKeys keys(devices);
    QCOMPARE(find_latency_timer(com.toStdString(), keys), ms);
}

void TestWinLatency::saysItAboveTwoMs_data()
{
    QTest::addColumn<int>("ms"); // -1: the look-up found nothing
    QTest::addColumn<bool>("says");
    QTest::addColumn<QString>("entry");
    QTest::newRow("nothing found") << -1 << false << "latency timer: none";
    QTest::newRow("1 ms") << 1 << false << "latency timer of COM5: 1 ms before, 1 ms after";
    // 2 and 3 ms sit on either side of the limit: 2 stays silent, 3 gives a hint.
    QTest::newRow("2 ms") << 2 << false << "latency timer of COM5: 2 ms before, 2 ms after";
    QTest::newRow("3 ms") << 3 << true << "latency timer of COM5: 3 ms before, 3 ms after";
    QTest::newRow("16 ms, as shipped") << 16 << true << "latency timer of COM5: 16 ms before, 16 ms after";
    QTest::newRow("255 ms") << 255 << true << "latency timer of COM5: 255 ms before, 255 ms after";
}

void TestWinLatency::saysItAboveTwoMs()
{
    QFETCH(int, ms);
    QFETCH(bool, says);
    QFETCH(QString, entry);
    // A single reading goes in, and the entry shows it as both the before and the after value.
    const LatencyRequest found = windows_latency_found("COM5", ms);
    const QString hint = QString::fromStdString(windows_latency_hint(found));
    if (says)
        QCOMPARE(hint, QStringLiteral("Latency timer of COM5 is %1 ms (the adapter holds each reply that long); "
                                      "lower it to 1 in Device Manager: Ports (COM & LPT) > USB Serial Port (COM5) > "
                                      "Properties > Port Settings > Advanced > BM Options > Latency Timer (msec)")
                           .arg(ms));
    else
        QCOMPARE(hint, QString());
    // Checked for silent rows too, since the log gets an entry even when there is no hint.
    QCOMPARE(latency_entry(found), entry);
}

QTEST_GUILESS_MAIN(TestWinLatency)
#include "test_win_latency.moc"
