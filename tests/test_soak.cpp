// One window, many jobs: downloads, serial-number reads and writes and failing
// runs one after another against the simulator's device model, its worker on
// the virtual clock. Afterwards the window holds no more memory than a small
// allowance and no more open files, every port it opened is closed, and every
// run's result was right.
#include <QtTest>

#include <malloc.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include "device_line.h"
#include "test_bytes.h"
#include "ui/main_dialog.h"
#include "window_fixture.h"

using namespace torvane;

namespace {

constexpr int kJobs = 50;
constexpr int kWarmUpJobs = 10; // one cycle of the job kinds
constexpr int kJobTimeoutMs = 60000;
// Heap left behind by 50 jobs: the run logs' names, Qt's caches. A leak of one
// image per job (tens of KiB) adds up beyond it.
constexpr long kRssAllowanceKiB = 2048;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasureRss = false; // ASan's quarantine keeps freed memory on purpose
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMeasureRss = false;
#else
constexpr bool kMeasureRss = true;
#endif
#else
constexpr bool kMeasureRss = true;
#endif

// Resident memory after the allocator has handed back what it holds free,
// so the figure follows the live heap rather than its fragmentation.
long rss_kib()
{
    malloc_trim(0);
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

int open_fds()
{
    return int(QDir("/proc/self/fd").entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot).size());
}

enum Kind { FullDownload, CmDownload, ReadSerial, WriteSerial, FailingDownload };
// One cycle of ten jobs, five times.
const Kind kCycle[] = {FullDownload, ReadSerial, WriteSerial, FailingDownload, ReadSerial,
                       CmDownload,   WriteSerial, ReadSerial, FailingDownload, WriteSerial};

} // namespace

class TestSoak : public QObject {
    Q_OBJECT
private slots:
    void fiftyJobsInOneWindow();
};

void TestSoak::fiftyJobsInOneWindow()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(QDir::setCurrent(tmp.path()));
    auto write = [&](const QString &name, const QByteArray &content) {
        QFile f(tmp.filePath(name));
        return f.open(QIODevice::WriteOnly) && f.write(content) == content.size() ? f.fileName() : QString();
    };
    const QByteArray dsp = dsp_image();
    // Header sum off by one: refused before anything is sent.
    const QByteArray badDsp = dsp_image(kDspMinImageBytes, kDspHeaderSum + 1);
    const QString masterPath = write("m.bin", pattern(0x5000, 1)), cmPath = write("c.bin", pattern(3000, 2)),
                  dspPath = write("d.bin", dsp), badDspPath = write("bad.bin", badDsp);

    VirtualClock clock;
    sim::ModelOptions options;
    options.cm_options.firmware_boot_ms = 0; // the next job talks to the firmware at once
    DeviceLine device(clock, options, tmp.filePath("state").toStdString());
    QVERIFY(device.error().empty());
    qputenv("TORVANE_EXTRA_PORTS", tmp.filePath("ttySIM").toLocal8Bit());

    MainDialog dlg(nullptr, clock);
    dlg.openPort = device.opener();
    dlg.show();
    auto *ports = child<QComboBox>(dlg, "ComPort_comboBox");
    ports->setCurrentIndex(ports->findText(tmp.filePath("ttySIM")));
    QCOMPARE(ports->currentText(), tmp.filePath("ttySIM"));
    ModalAnswerer answerer;
    auto *label = child<QLabel>(dlg, "Processing_label");
    auto *info = child<QLineEdit>(dlg, "Info_lineEdit");
    auto *serial = child<QLineEdit>(dlg, "Serial_lineEdit");
    auto *process = child<QPushButton>(dlg, "Process_pushButton");
    auto tick = [&](bool m, bool c, bool d, const QString &dspFile) {
        child<QCheckBox>(dlg, "Master_checkBox")->setChecked(m);
        child<QCheckBox>(dlg, "CM_checkBox")->setChecked(c);
        child<QCheckBox>(dlg, "DSP_checkBox")->setChecked(d);
        child<QLineEdit>(dlg, "Master_lineEdit")->setText(masterPath);
        child<QLineEdit>(dlg, "CM_lineEdit")->setText(cmPath);
        child<QLineEdit>(dlg, "DSP_lineEdit")->setText(dspFile);
    };

    long rssAfterWarmUp = 0;
    int fdsAfterWarmUp = 0;
    QString lastWritten = "TV0000000001";
    QElapsedTimer total;
    total.start();
    for (int n = 0; n < kJobs; ++n) {
        const Kind kind = kCycle[n % 10];
        const QString where = QString("job %1: ").arg(n + 1);
        answerer.boxes.clear();
        switch (kind) {
        case FullDownload: tick(true, true, true, dspPath); process->click(); break;
        case CmDownload: tick(false, true, false, dspPath); process->click(); break;
        case FailingDownload: tick(false, false, true, badDspPath); process->click(); break;
        case ReadSerial: child<QPushButton>(dlg, "Serial_Read_pushButton")->click(); break;
        case WriteSerial:
            lastWritten = QString("SOAK%1").arg(n, 4, 10, QChar('0'));
            serial->setText(lastWritten);
            child<QPushButton>(dlg, "Serial_Write_pushButton")->click();
            break;
        }
        QTRY_VERIFY_WITH_TIMEOUT(process->isEnabled(), kJobTimeoutMs);
        switch (kind) {
        case FullDownload:
        case CmDownload:
            QVERIFY2(label->text() == "Ready" && answerer.boxes == QStringList{"Information|Download OK!!"},
                     qPrintable(where + label->text() + ' ' + answerer.boxes.join(',')));
            break;
        case FailingDownload:
            QVERIFY2(label->text() == "Fail" && !answerer.boxes.contains("Information|Download OK!!"),
                     qPrintable(where + label->text() + ' ' + answerer.boxes.join(',')));
            break;
        case ReadSerial: QVERIFY2(serial->text() == lastWritten, qPrintable(where + serial->text())); break;
        case WriteSerial: QVERIFY2(info->text() == "Write serial success", qPrintable(where + info->text())); break;
        }
        // One whole cycle of job kinds first: each kind's first run builds
        // what it keeps (message boxes, code paths, allocator arenas).
        if (n == kWarmUpJobs - 1) {
            rssAfterWarmUp = rss_kib();
            fdsAfterWarmUp = open_fds();
        }
    }
    const long rssEnd = rss_kib();
    const int fdsEnd = open_fds();
    qInfo("soak: %d jobs in %.1f s (%.1f s on the virtual clock); VmRSS after the first %d jobs %ld KiB, at the "
          "end %ld KiB (%+ld KiB); open files %d and %d",
          kJobs, total.elapsed() / 1000.0, (clock.now_ms() - 1000) / 1000.0, kWarmUpJobs, rssAfterWarmUp, rssEnd,
          rssEnd - rssAfterWarmUp, fdsAfterWarmUp, fdsEnd);
    QCOMPARE(fdsEnd, fdsAfterWarmUp);
    QCOMPARE(device.open_ports(), 0);
    QVERIFY2(!device.spun(), qPrintable(QString("%1 calls into the port with no time passing")
                                             .arg(device.most_calls_at_once())));
    if (kMeasureRss)
        QVERIFY2(rssEnd - rssAfterWarmUp <= kRssAllowanceKiB,
                 qPrintable(QString("VmRSS grew by %1 KiB").arg(rssEnd - rssAfterWarmUp)));
    qunsetenv("TORVANE_EXTRA_PORTS");
}

QTEST_MAIN(TestSoak)
#include "test_soak.moc"
