// The window with its real worker: jobs against the simulated device and
// against a port that cannot be opened, and closing while a job runs.
#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>

#include "bundle/bundle.h"
#include "records/records_db.h"
#include "serial/serial.h"
#include "sim/devsim.h"
#include "ui/main_dialog.h"
#include "worker/cancel.h"
#include "run_log_text.h"
#include "test_bytes.h"
#include "runlog/run_log.h"
#include "sim_device.h"
#include "slow_build.h"
#include "test_pg.h"
#include "window_fixture.h"

using namespace torvane;

namespace {


// Notes, in order, the widgets that turn from enabled to disabled.
class DisableRecorder : public QObject {
public:
    QStringList disabled;
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::EnabledChange && o->isWidgetType() && !static_cast<QWidget *>(o)->isEnabled())
            disabled << o->objectName();
        return false;
    }
};

const QStringList kJobControls = {"Master_pushButton", "CM_pushButton", "DSP_pushButton", "Master_checkBox",
                                  "CM_checkBox", "DSP_checkBox", "ComPort_comboBox", "Process_pushButton",
                                  "Serial_lineEdit", "Serial_Read_pushButton", "Serial_Write_pushButton"};

// Waits for a job's end: generous, and more in a slow build.
const int kJobTimeoutMs = torvane::slow_ms(15000);
const int kDownloadTimeoutMs = torvane::slow_ms(60000);


bool jobEnded(MainDialog &dlg) { return child<QPushButton>(dlg, "Process_pushButton")->isEnabled(); }

bool selectPort(MainDialog &dlg, const QString &link)
{
    auto *ports = child<QComboBox>(dlg, "ComPort_comboBox");
    ports->setCurrentIndex(ports->findText(link));
    return ports->currentText() == link;
}

// Calls `shown` with each window as it is shown.
class ShowWatcher : public QObject {
public:
    explicit ShowWatcher(std::function<void(QWidget *)> shown) : shown_(std::move(shown))
    {
        qApp->installEventFilter(this);
    }
    ~ShowWatcher() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::Show && o->isWidgetType() && static_cast<QWidget *>(o)->isWindow())
            shown_(static_cast<QWidget *>(o));
        return false;
    }

private:
    std::function<void(QWidget *)> shown_;
};

const QString kCloseQuestion = "Warning|A job is running. Stop it and close the window?";

// Answers the question a close asks with `answer`, as a user would, and
// notes each time it was asked; other boxes go to the answerer's default.
void answerCloseQuestion(ModalAnswerer &answerer, QMessageBox::StandardButton answer, QStringList &asked,
                         QElapsedTimer *answeredAt = nullptr)
{
    answerer.handler = [=, &asked](QWidget *w) {
        auto *box = qobject_cast<QMessageBox *>(w);
        if (!box || !box->button(QMessageBox::Yes))
            return false;
        asked << box->windowTitle() + '|' + box->text();
        // Enter must not stop a job by accident.
        if (box->standardButtons() != (QMessageBox::Yes | QMessageBox::No)
            || box->defaultButton() != box->button(QMessageBox::No))
            asked << "odd buttons";
        if (answeredAt)
            answeredAt->start();
        box->button(answer)->click();
        return true;
    };
}

// The simulated device with its frame log, offered to the window as an extra port.
struct LoggedPort : SimDevice {
    bool start(const sim::DevSimOptions &o)
    {
        if (!SimDevice::start(o))
            return false;
        qputenv("TORVANE_EXTRA_PORTS", link.toLocal8Bit());
        return true;
    }
    ~LoggedPort() { qunsetenv("TORVANE_EXTRA_PORTS"); }
};

// The frames that return the device to its application: leave download
// mode, run the CM's firmware, run the Master's application.
const QStringList kTailFrames = {"AA 2A 80 00", "AA 11 44 FF", "AA 17 42 FF"};

// The simulated device on a pseudo-terminal, offered to the window as an extra port.
struct SimulatedPort {
    sim::DevSim device;
    QString link;

    bool start(const QTemporaryDir &dir, const QString &stateDir = QString())
    {
        link = dir.filePath("ttySIM");
        sim::DevSimOptions options;
        options.link_path = link.toStdString();
        options.state_dir = stateDir.toStdString();
        if (device.start(options) != sim::SIM_OK) {
            qWarning("simulator: %s", device.last_error().c_str());
            return false;
        }
        qputenv("TORVANE_EXTRA_PORTS", link.toLocal8Bit());
        return true;
    }
    ~SimulatedPort() { qunsetenv("TORVANE_EXTRA_PORTS"); }

    bool select(MainDialog &dlg)
    {
        auto *ports = child<QComboBox>(dlg, "ComPort_comboBox");
        ports->setCurrentIndex(ports->findText(link));
        return ports->currentText() == link;
    }
};


// The window's records, as a window suite finds them.
QVector<JobRecord> jobsOnRecord(const QString &store)
{
    RecordsAddress address;
    QString why;
    QVector<JobRecord> jobs;
    if (parse_records_address(store, &address, &why) != RecordsStatus::Ok)
        return jobs;
    RecordsDb db(QStringLiteral("window-test"));
    if (db.open(address, RecordsDb::ReadOnly) == RecordsStatus::Ok)
        db.find(RecordFilter(), &jobs);
    return jobs;
}

// What two records of the same job hold alike, whichever front end ran it:
// everything but the row's id, the run, the times and the log.
QStringList comparable(const JobRecord &r)
{
    QStringList out{"kind " + r.kind,
                    "operator " + r.operatorName,
                    "tool " + r.toolVersion,
                    "station " + r.station,
                    "port " + r.port,
                    "stable port " + r.stablePort,
                    "serial " + (r.serialNumber.isNull() ? QString("null") : r.serialNumber),
                    "before " + (r.serialBefore.isNull() ? QString("null") : r.serialBefore),
                    "after " + (r.serialAfter.isNull() ? QString("null") : r.serialAfter),
                    "release " + (r.releaseVersion.isNull() ? QString("null") : r.releaseName + ' ' + r.releaseVersion),
                    "result " + r.result,
                    "reason " + r.reason,
                    QString("finished %1").arg(r.finished())};
    for (const ImageRecord &i : r.images)
        out << QString("image %1 %2 %3 %4 %5 %6 ran %7")
                   .arg(i.processor, i.path)
                   .arg(i.size)
                   .arg(i.sha256, i.result, i.reason)
                   .arg(i.durationMs >= 0);
    return out;
}

} // namespace

class TestWindowRun : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void noProcessorAgainstSimulator();
    void noPortReportsOpenError();
    void closeWindow_data();
    void closeWindow();
    void destroyWhileJobRunsWaits();
    void serialJobNeverReportsOldSuccess_data();
    void serialJobNeverReportsOldSuccess();
    void fullDownloadAgainstSimulator();
    void closeAnsweredNoInEachPhase();
    void serialPanelAgainstSimulator_data();
    void serialPanelAgainstSimulator();
    void eachJobLogsAndOldLogsGo();
    void unwritableLogsFolderNeverFailsJob();
    void imagesCheckedBeforePort_data();
    void imagesCheckedBeforePort();
    void infoLineAfterFailure_data();
    void infoLineAfterFailure();
    void closeQuestionGoesWhenJobEnds();
    void recordedAsTheCli_data() { recordedRows("sqlite"); }
    void recordedAsTheCli();
    // The same on the server: an entry of its own, so that the two halves
    // run side by side.
    void recordedOnServerAsTheCli_data() { recordedRows("postgresql"); }
    void recordedOnServerAsTheCli() { recordedAsTheCli(); }
    void storeThatFailsRefusesJob_data();
    void storeThatFailsRefusesJob();
    void bundleProgramsDevice_data();
    void bundleProgramsDevice();
    void bundleRefusedBeforePort_data();
    void bundleRefusedBeforePort();

private:
    static void recordedRows(const char *backend);
    // A bundle of the test's release, signed with its key, of `images`
    // (processor name, bytes); its path.
    QString makeBundle(const QString &name, const QMap<QString, QByteArray> &images);
    // Save.ini's [BUNDLE] keys; an empty value is left out.
    void bundleSettings(const QString &file, const QString &key, bool required = false);

    // Writes the three images and a Save.ini that ticks all three rows.
    void tickAllThree(const QByteArray &master, const QByteArray &cm, const QByteArray &dsp);

    QTemporaryDir tmp;
    QTemporaryDir releases; // the release's keys and bundles, beside Save.ini
    QString releasePub, otherPub;
    QByteArray releaseSecret;
};

QString TestWindowRun::makeBundle(const QString &name, const QMap<QString, QByteArray> &images)
{
    BundleManifest release;
    release.name = "Torvane T3";
    release.version = "2.4.1";
    release.madeAt = QDateTime::currentDateTimeUtc();
    release.madeBy = "release-eng";
    release.tool = "torvane-flash test";
    QVector<BundleSource> sources;
    for (const QString &processor : QStringList{"Master", "CM", "DSP"})
        if (images.contains(processor))
            sources.push_back({bundle_processor_of(processor),
                               write_file(releases, name + '.' + processor, images[processor])});
    const QString out = releases.filePath(name);
    QFile::remove(out);
    QString why;
    if (make_bundle(releaseSecret, release, sources, out, &why) != BundleStatus::Ok) {
        qWarning("bundle %s: %s", qPrintable(out), qPrintable(why));
        return QString();
    }
    return out;
}

void TestWindowRun::bundleSettings(const QString &file, const QString &key, bool required)
{
    QSettings ini(tmp.filePath("Save.ini"), QSettings::IniFormat);
    if (!file.isEmpty())
        ini.setValue("BUNDLE/FILE", file);
    if (!key.isEmpty())
        ini.setValue("BUNDLE/TRUSTED_KEY", key);
    if (required)
        ini.setValue("BUNDLE/REQUIRED", true);
}

void TestWindowRun::tickAllThree(const QByteArray &master, const QByteArray &cm, const QByteArray &dsp)
{
    auto write = [this](const QString &name, const QByteArray &content) {
        QFile f(tmp.filePath(name));
        return f.open(QIODevice::WriteOnly) && f.write(content) == content.size() ? f.fileName() : QString();
    };
    QSettings ini(tmp.filePath("Save.ini"), QSettings::IniFormat);
    ini.setValue("ENABLE_STATE/MASTER", true);
    ini.setValue("ENABLE_STATE/CM", true);
    ini.setValue("ENABLE_STATE/DSP", true);
    ini.setValue("FILE_PATH/MASTER", write("m.bin", master));
    ini.setValue("FILE_PATH/CM", write("c.bin", cm));
    ini.setValue("FILE_PATH/DSP", write("d.bin", dsp));
}

void TestWindowRun::initTestCase()
{
    QVERIFY(tmp.isValid());
    QVERIFY(releases.isValid());
    releasePub = releases.filePath("release.pub");
    otherPub = releases.filePath("other.pub");
    QString why;
    QVERIFY2(generate_bundle_keys(releases.filePath("release.key"), releasePub, &why) == BundleStatus::Ok,
             qPrintable(why));
    QVERIFY2(generate_bundle_keys(releases.filePath("other.key"), otherPub, &why) == BundleStatus::Ok,
             qPrintable(why));
    QVERIFY2(read_secret_key(releases.filePath("release.key"), &releaseSecret, &why) == BundleStatus::Ok,
             qPrintable(why));
    QVERIFY(QDir::setCurrent(tmp.path()));
    qunsetenv("TORVANE_EXTRA_PORTS");
}

void TestWindowRun::init()
{
    QFile::remove(tmp.filePath("Save.ini"));
    QDir(tmp.filePath("logs")).removeRecursively();
    QFile::remove(tmp.filePath("logs"));
}

void TestWindowRun::noProcessorAgainstSimulator()
{
    SimulatedPort port;
    QVERIFY(port.start(tmp));
    MainDialog dlg;
    dlg.show();
    QVERIFY(port.select(dlg));

    ModalAnswerer answerer;
    child<QPushButton>(dlg, "Process_pushButton")->click();
    for (const QString &name : kJobControls)
        QVERIFY2(!child<QWidget>(dlg, qPrintable(name))->isEnabled(), qPrintable(name));

    QTRY_VERIFY_WITH_TIMEOUT(jobEnded(dlg), kJobTimeoutMs);
    QVERIFY(!dlg.worker.isRunning());
    QCOMPARE(child<QLabel>(dlg, "Processing_label")->text(), QString("Ready"));
    QCOMPARE(child<QLineEdit>(dlg, "Info_lineEdit")->text(), QString());
    QCOMPARE(answerer.boxes, QStringList());
    // Browse stays off for the unticked rows.
    for (int i = 0; i < kJobControls.size(); ++i)
        QVERIFY2(child<QWidget>(dlg, qPrintable(kJobControls[i]))->isEnabled() == (i >= 3), qPrintable(kJobControls[i]));
}

void TestWindowRun::noPortReportsOpenError()
{
    MainDialog dlg;
    dlg.show();
    child<QComboBox>(dlg, "ComPort_comboBox")->clear();
    for (const char *box : {"Master_checkBox", "CM_checkBox", "DSP_checkBox"})
        child<QCheckBox>(dlg, box)->click();
    // Good images: a bad one would stop the job before the port.
    auto write = [this](const QString &name, const QByteArray &content) {
        QFile f(tmp.filePath(name));
        return f.open(QIODevice::WriteOnly) && f.write(content) == content.size() ? f.fileName() : QString();
    };
    child<QLineEdit>(dlg, "Master_lineEdit")->setText(write("m.bin", QByteArray(0x4800, '\x33')));
    child<QLineEdit>(dlg, "CM_lineEdit")->setText(write("c.bin", pattern(2048, 2)));
    child<QLineEdit>(dlg, "DSP_lineEdit")->setText(write("d.bin", dsp_image()));
    ModalAnswerer answerer;
    DisableRecorder recorder;
    for (const QString &name : kJobControls)
        child<QWidget>(dlg, qPrintable(name))->installEventFilter(&recorder);

    child<QPushButton>(dlg, "Process_pushButton")->click();
    QCOMPARE(recorder.disabled, kJobControls);
    QTRY_VERIFY_WITH_TIMEOUT(jobEnded(dlg), kJobTimeoutMs);
    QCOMPARE(dlg.worker.portName, QString());
    QCOMPARE(answerer.boxes, QStringList{"Error|cannot open serial port!"});
    for (const QString &name : kJobControls)
        QVERIFY2(child<QWidget>(dlg, qPrintable(name))->isEnabled(), qPrintable(name));
    // The end label says what the log says; the info line, why.
    QCOMPARE(child<QLabel>(dlg, "Processing_label")->text(), QString("Fail"));
    QCOMPARE(child<QLineEdit>(dlg, "Info_lineEdit")->text(), QString("No port chosen"));
    const QStringList logs = QDir(tmp.filePath("logs")).entryList(QDir::Files, QDir::Name);
    QCOMPARE(logs.size(), 1);
    QCOMPARE(read_log_lines(tmp.filePath("logs/" + logs.last())).last(), QString("Result: FAIL"));
}

void TestWindowRun::closeWindow_data()
{
    QTest::addColumn<QString>("answer"); // to the close question; empty: closed with no job
    QTest::addColumn<QString>("at");     // when the close comes
    QTest::newRow("no job: closes at once, nothing asked") << "" << "";
    QTest::newRow("CM transfer, No: the job goes on to its end") << "No" << "transfer";
    QTest::newRow("CM transfer, Yes: stopped, tail sent, window closes") << "Yes" << "transfer";
    // Master ticked, a device that never answers: the wait a stop cuts short.
    QTest::newRow("silent device, Yes: no minute's wait") << "Yes" << "silent";
    // All sent, only pauses and frames left: still a stopped job, no success box.
    QTest::newRow("CM at 100 %, Yes: failed, no Download OK") << "Yes" << "100%";
}

// Closing while a job runs asks whether to stop it. Yes stops it as
// Control+C stops torvane-flash: at once but for the run's tail,
// which returns the device to its application and frees the port; then the
// window closes by itself. No changes nothing.
void TestWindowRun::closeWindow()
{
    QFETCH(QString, answer);
    QFETCH(QString, at);
    const bool silent = at == "silent";
    constexpr int kIntoJobMs = 500;
    // What the stop owes from a Master's wait or a CM transfer (exact in
    // virtual time: test_download_sim's stopLeavesOnlyTheTail): the rest of
    // one wait slice, then the phase's closing frame and the tail, six pauses
    // cut to kCancelledPauseMs. The rest is margin for the few wake-ups left
    // and the job's end reaching the window through its event loop, each of
    // which can come several scheduler slices late on a crowded 2-core
    // machine (ASan or Qt 6 beside Wine), the more in a slow build.
    constexpr int kPausesOwedAfterStop = 6;
    constexpr int kStopMarginMs = 500;
    const int stopLimitMs = kCancelSliceMs + kPausesOwedAfterStop * kCancelledPauseMs + slow_ms(kStopMarginMs);
    LoggedPort dev;
    sim::DevSimOptions o;
    o.pace_baud = sim::kDefaultPaceBaud;
    o.line_faults.late_ms = 30; // every answer a little late, well inside its limit: a transfer of seconds
    if (silent)
        o.line_faults.silent_after = 0;
    QVERIFY(dev.start(o));
    MainDialog dlg;
    dlg.show();
    QVERIFY(selectPort(dlg, dev.link));
    child<QCheckBox>(dlg, "Master_checkBox")->setChecked(silent);
    child<QCheckBox>(dlg, "CM_checkBox")->setChecked(!silent);
    child<QCheckBox>(dlg, "DSP_checkBox")->setChecked(false);
    child<QLineEdit>(dlg, "Master_lineEdit")->setText(dev.file("m.bin", QByteArray(0x4800, '\x33')));
    child<QLineEdit>(dlg, "CM_lineEdit")->setText(dev.file("c.bin", pattern(20000, 3)));
    ModalAnswerer answerer;
    QStringList asked;
    QElapsedTimer answeredAt;
    answerCloseQuestion(answerer, answer == "Yes" ? QMessageBox::Yes : QMessageBox::No, asked, &answeredAt);
    qint64 closedAfterMs = -1;
    QObject::connect(&dlg, &QDialog::finished, &dlg, [&] { closedAfterMs = answeredAt.elapsed(); });

    if (answer.isEmpty()) {
        QVERIFY(dlg.close());
        QVERIFY(!dlg.isVisible());
        QCOMPARE(asked, QStringList());
        return;
    }
    auto *label = child<QLabel>(dlg, "Processing_label");
    int framesBefore = -1;
    bool closeRefused = false;
    auto closeNow = [&] {
        QVERIFY(dlg.worker.isRunning());
        framesBefore = dev.frames().size();
        closeRefused = !dlg.close(); // the job's end closes the window, not the request
    };
    if (at == "100%") {
        QObject::connect(&dlg.worker, &GUI_Message::StatusSignal, &dlg, [&](int state, int status) {
            if (state == Progress && status == 100 && framesBefore < 0)
                closeNow();
        });
    }
    child<QPushButton>(dlg, "Process_pushButton")->click();
    if (at != "100%") {
        if (silent) // the Master let into its loader: the wait for its answer begins
            QTRY_VERIFY_WITH_TIMEOUT(dev.frames().contains("AA 37 42 DF"), kJobTimeoutMs);
        else
            QTRY_VERIFY_WITH_TIMEOUT(label->text().endsWith('%'), kJobTimeoutMs);
        QTest::qWait(kIntoJobMs);
        closeNow();
    }
    QTRY_VERIFY_WITH_TIMEOUT(framesBefore >= 0, kJobTimeoutMs);
    QVERIFY(closeRefused);
    QCOMPARE(asked, QStringList{kCloseQuestion});

    if (answer == "No") {
        QVERIFY(dlg.isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(jobEnded(dlg), kDownloadTimeoutMs);
        QVERIFY(dlg.isVisible());
        QCOMPARE(label->text(), QString("Ready"));
        QCOMPARE(answerer.boxes, QStringList{"Information|Download OK!!"});
        const QStringList done = QDir(tmp.filePath("logs")).entryList(QDir::Files, QDir::Name);
        QCOMPARE(read_log_lines(tmp.filePath("logs/" + done.last())).last(), QString("Result: OK"));
        // With the job over, a close is no question.
        QVERIFY(dlg.close());
        QCOMPARE(asked.size(), 1);
        return;
    }

    QTRY_VERIFY_WITH_TIMEOUT(!dlg.isVisible(), kJobTimeoutMs);
    QVERIFY(!dlg.worker.isRunning());
    QVERIFY2(closedAfterMs >= 0 && closedAfterMs < stopLimitMs,
             qPrintable(QString("closed %1 ms after Yes").arg(closedAfterMs)));
    QCOMPARE(asked, QStringList{kCloseQuestion}); // the window's own close asks nothing
    QCOMPARE(answerer.boxes, QStringList());
    QCOMPARE(label->text(), QString("Fail"));
    QCOMPARE(child<QLineEdit>(dlg, "Info_lineEdit")->text(), QString("stopped by operator"));
    // The job ends a pause after its last frame, but the device, a thread of
    // this process, reads it when it next runs: under load that can be later.
    QStringList frames;
    auto tailSeen = [&] {
        frames = dev.frames();
        return frames.size() >= framesBefore + kTailFrames.size()
            && frames.mid(frames.size() - kTailFrames.size()) == kTailFrames;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(tailSeen(), qPrintable(frames.join(", ")), kJobTimeoutMs);
    PortIo *io = nullptr;
    QCOMPARE(platform_open_port(dev.link.toStdString(), 9600, &io), int(PORT_OK));
    delete io;
    const QStringList done = QDir(tmp.filePath("logs")).entryList(QDir::Files, QDir::Name);
    QCOMPARE(done.size(), 1);
    // Failed, as the job did not do what was asked, but not the device's fault.
    const QStringList log = read_log_lines(tmp.filePath("logs/" + done.last()));
    QCOMPARE(log.last(), QString("Result: FAIL"));
    QVERIFY2(log.contains("Stopped: stopped by operator"), qPrintable(log.join('\n')));
    for (const QString &line : log)
        QVERIFY2(!(line.startsWith("Processor ") && line.contains(": FAIL")), qPrintable(line));
}

void TestWindowRun::destroyWhileJobRunsWaits()
{
    SimulatedPort port;
    QVERIFY(port.start(tmp));
    auto dlg = std::make_unique<MainDialog>();
    QVERIFY(port.select(*dlg));
    const QDateTime clicked = QDateTime::currentDateTime();
    child<QPushButton>(*dlg, "Process_pushButton")->click();
    QVERIFY(dlg->worker.isRunning());
    dlg.reset();
    // The settings step reads and writes the job record: only after the job has ended.
    const QFileInfo saved(tmp.filePath("Save.ini"));
    QVERIFY(saved.exists());
    QVERIFY2(clicked.msecsTo(saved.lastModified()) > 1000, "the window did not wait for the job");
}

void TestWindowRun::serialJobNeverReportsOldSuccess_data()
{
    QTest::addColumn<bool>("write");
    QTest::newRow("read") << false;
    QTest::newRow("write") << true;
}

void TestWindowRun::serialJobNeverReportsOldSuccess()
{
    QFETCH(bool, write);
    MainDialog dlg;
    dlg.show();
    child<QComboBox>(dlg, "ComPort_comboBox")->clear();
    // What a download that went well leaves behind.
    dlg.session = std::make_unique<torvane::JobSession>(torvane::JobSetup(), dlg.stopFlag, nullptr);
    dlg.session->chip(ChipMaster);
    child<QLineEdit>(dlg, "Serial_lineEdit")->setText("ABCDEFGHIJKL");

    ModalAnswerer answerer;
    child<QPushButton>(dlg, write ? "Serial_Write_pushButton" : "Serial_Read_pushButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(jobEnded(dlg), kJobTimeoutMs);
    QCOMPARE(answerer.boxes, QStringList{"Error|cannot open serial port!"});
    QCOMPARE(child<QLabel>(dlg, "Processing_label")->text(), QString("Fail"));
    QCOMPARE(child<QLineEdit>(dlg, "Info_lineEdit")->text(), QString("No port chosen"));
    QVERIFY(!dlg.SerialRequest.ReadRequest && !dlg.SerialRequest.WriteRequest);

    // The log still names the job that was asked for, though the worker has cleared its flag.
    const QStringList logs = QDir(tmp.filePath("logs")).entryList(QDir::Files, QDir::Name);
    QCOMPARE(logs.size(), 1);
    const QStringList log = fixed_log_parts(read_log_lines(tmp.filePath("logs/" + logs.last())));
    QVERIFY2(log.contains(write ? "Job: write-serial" : "Job: read-serial"), qPrintable(log.join('\n')));
    QCOMPARE(log.contains("Serial number to write: ABCDEFGHIJKL"), write);
    QCOMPARE(log.mid(log.size() - 3),
             (QStringList{write ? "Serial number written: none" : "Serial number read: none", "Duration: N ms",
                          "Result: FAIL"}));
}

void TestWindowRun::eachJobLogsAndOldLogsGo()
{
    // Logs of earlier runs, all older than the one to come.
    QVERIFY(QDir(tmp.path()).mkpath("logs"));
    for (int i = 0; i < kKeptRunLogs + 3; ++i) {
        QFile f(tmp.filePath(QString("logs/run-20000101-000000-%1.log").arg(i, 3, 10, QChar('0'))));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    SimulatedPort port;
    QVERIFY(port.start(tmp));
    MainDialog dlg;
    dlg.show();
    QVERIFY(port.select(dlg));
    ModalAnswerer answerer;
    child<QPushButton>(dlg, "Process_pushButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(jobEnded(dlg), kJobTimeoutMs);
    QCOMPARE(child<QLabel>(dlg, "Processing_label")->text(), QString("Ready"));

    const QStringList logs = QDir(tmp.filePath("logs")).entryList(QDir::Files, QDir::Name);
    QCOMPARE(logs.size(), kKeptRunLogs);
    QVERIFY(!logs.contains("run-20000101-000000-003.log"));
    QVERIFY(logs.contains("run-20000101-000000-004.log"));
    const QStringList log = read_log_lines(tmp.filePath("logs/" + logs.last()));
    QCOMPARE(fixed_log_parts(log), (QStringList{"Torvane run log", "Tool: Torvane_Download_AP " TORVANE_VERSION,
                                                "Port: " + port.link, "Job: download", log_entries_legend(),
                                                "port latency timer: none", "msg  ChipIDSignal(4) done", "msg  ProcessFinishSignals()",
                                                "out  exit==>ComPortThread::run", "Duration: N ms", "Result: OK"}));
}

void TestWindowRun::unwritableLogsFolderNeverFailsJob()
{
    QFile blocker(tmp.filePath("logs"));
    QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
    blocker.close();
    SimulatedPort port;
    QVERIFY(port.start(tmp));
    MainDialog dlg;
    dlg.show();
    QVERIFY(port.select(dlg));
    ModalAnswerer answerer;
    child<QPushButton>(dlg, "Process_pushButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(jobEnded(dlg), kJobTimeoutMs);
    QCOMPARE(child<QLabel>(dlg, "Processing_label")->text(), QString("Ready"));
    QCOMPARE(answerer.boxes, QStringList());
}

void TestWindowRun::serialPanelAgainstSimulator_data()
{
    QTest::addColumn<QString>("button");   // Read, Write or Process
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("info");     // Info_lineEdit after the job
    QTest::addColumn<QString>("shown");    // Serial_lineEdit after the job
    QTest::addColumn<QString>("stored");   // the device's serial number after
    QTest::addColumn<QList<int>>("speeds"); // line speeds the device saw
    const QString original = "TV0000000001";
    QTest::newRow("12 ASCII bytes written") << "Write" << "ABCDEFGHIJKL" << "Write serial success" << "ABCDEFGHIJKL"
                                            << "ABCDEFGHIJKL" << QList<int>{9600};
    // Two bytes each in the (UTF-8) local encoding: 14 bytes.
    QTest::newRow("7 two-byte characters refused, nothing sent")
        << "Write" << QString::fromUtf8("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9") << "Serial number Error" << ""
        << original << QList<int>{};
    QTest::newRow("empty number: Write serial fail, nothing sent")
        << "Write" << "" << "Write serial fail" << "" << original << QList<int>{};
    QTest::newRow("read shows what the device holds") << "Read" << "stale" << "" << original << original
                                                      << QList<int>{9600};
    QTest::newRow("a download runs at 115 200 bit/s") << "Process" << "" << "" << "" << original << QList<int>{115200};
}

// The panel through the real worker and pty: the bytes and their count reach
// the device exactly, and the line speed it sees.
void TestWindowRun::serialPanelAgainstSimulator()
{
    QFETCH(QString, button);
    QFETCH(QString, typed);
    QFETCH(QString, info);
    QFETCH(QString, shown);
    QFETCH(QString, stored);
    QFETCH(QList<int>, speeds);
    Utf8Locale utf8;
    QTemporaryDir state;
    SimulatedPort port;
    QVERIFY(port.start(tmp, state.filePath("state")));
    MainDialog dlg;
    dlg.show();
    QVERIFY(port.select(dlg));
    ModalAnswerer answerer;
    auto *serial = child<QLineEdit>(dlg, "Serial_lineEdit");
    serial->setText(typed);

    const QString name = button == "Process" ? "Process_pushButton" : "Serial_" + button + "_pushButton";
    child<QPushButton>(dlg, qPrintable(name))->click();
    if (info == "Serial number Error") {
        QVERIFY(!dlg.worker.isRunning());
        QVERIFY(!child<QPushButton>(dlg, "Process_pushButton")->isEnabled());
    } else {
        if (button == "Read")
            QCOMPARE(serial->text(), QString()); // emptied before the job runs
        QTRY_VERIFY_WITH_TIMEOUT(jobEnded(dlg), kJobTimeoutMs);
    }
    QCOMPARE(child<QLineEdit>(dlg, "Info_lineEdit")->text(), info);
    if (button != "Process")
        QCOMPARE(serial->text(), shown);
    QFile f(state.filePath("state/serial_number"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromLatin1(f.readAll()), stored);
    const std::vector<int> seen = port.device.line_speeds();
    QCOMPARE(QList<int>(seen.begin(), seen.end()), speeds);
    QCOMPARE(answerer.boxes, QStringList());
}

// Master, CM and DSP ticked, as a technician runs it: the window ends in
// "Download OK!!" and the device holds all three images.
void TestWindowRun::fullDownloadAgainstSimulator()
{
    const QByteArray master = pattern(0x5000, 1), cm = pattern(3000, 2), dsp = dsp_image();
    tickAllThree(master, cm, dsp);
    QTemporaryDir state;
    SimulatedPort port;
    QVERIFY(port.start(tmp, state.filePath("state")));
    MainDialog dlg;
    dlg.show();
    QVERIFY(port.select(dlg));
    ModalAnswerer answerer;
    child<QPushButton>(dlg, "Process_pushButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(jobEnded(dlg), kDownloadTimeoutMs);
    QCOMPARE(answerer.boxes, QStringList{"Information|Download OK!!"});
    QCOMPARE(child<QLabel>(dlg, "Processing_label")->text(), QString("Ready"));
    port.device.stop();

    auto blob = [&](const char *name) {
        QFile f(state.filePath(QString("state/") + name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    // The default target's flash begins at 0x4000; the file's first KiB is its
    // vector table, which goes to the user table at 0x3F800.
    const QByteArray flash = blob("master_flash_00004000");
    QCOMPARE(flash.left(master.size() - 0x4000), master.mid(0x4000));
    QCOMPARE(flash.mid(0x3F800 - 0x4000, 1024), master.left(1024));
    QByteArray cmSent = cm + QByteArray(256 - cm.size() % 256, '\0');
    cmSent.replace(0x3F0, 16, QByteArray(16, '\xFF'));
    QCOMPARE(blob("cm_flash").left(cmSent.size()), cmSent);
    QCOMPARE(blob("dsp_memory").mid(0x80, 24448), dsp.mid(132, 24448));
    QCOMPARE(blob("dsp_trailer"), dsp.mid(31947, 4));
}

// Asked to close as each processor's phase begins and answered No, the
// window stays open and the run goes on to program all three as if nothing
// had been asked.
void TestWindowRun::closeAnsweredNoInEachPhase()
{
    tickAllThree(QByteArray(0x4800, '\x33'), QByteArray(2048, '\x44'), dsp_image());
    SimulatedPort port;
    QVERIFY(port.start(tmp));
    MainDialog dlg;
    dlg.show();
    QVERIFY(port.select(dlg));
    ModalAnswerer answerer;
    QStringList asked;
    answerCloseQuestion(answerer, QMessageBox::No, asked);
    QList<int> keptOpenIn;
    QObject::connect(&dlg.worker, &GUI_Message::ChipIDSignal, &dlg, [&](int id) {
        if (id != ChipDone && !dlg.close() && dlg.isVisible())
            keptOpenIn << id;
    });
    child<QPushButton>(dlg, "Process_pushButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(jobEnded(dlg), kDownloadTimeoutMs);
    QCOMPARE(keptOpenIn, (QList<int>{ChipMaster, ChipCM, ChipDSP}));
    QCOMPARE(asked, (QStringList{kCloseQuestion, kCloseQuestion, kCloseQuestion}));
    QCOMPARE(answerer.boxes, QStringList{"Information|Download OK!!"});
    QCOMPARE(child<QLabel>(dlg, "Processing_label")->text(), QString("Ready"));
    // Once the job has ended the window closes at the first request.
    QVERIFY(dlg.close());
    QCOMPARE(asked.size(), 3);
}

void TestWindowRun::imagesCheckedBeforePort_data()
{
    QTest::addColumn<QString>("row");    // the processor whose image is bad
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("box");    // the error box its phase shows; empty: none
    QTest::addColumn<QString>("reason"); // after "PROCESSOR image PATH: "
    const QString gone = "cannot be read (No such file or directory)";
    QTest::newRow("Master missing") << "Master" << "missing" << "Error|File open error!" << gone;
    QTest::newRow("Master too big") << "Master" << "too big" << ""
                                    << "the Master image is larger than 4 MiB, the most one flash area of the Master holds";
    const QString folder = "cannot be read (file to open is a directory)";
    QTest::newRow("Master unreadable") << "Master" << "unreadable" << "Error|File open error!" << folder;
    QTest::newRow("Master not chosen") << "Master" << "none" << "Error|Master file path not found!" << "no file chosen";
    QTest::newRow("CM missing") << "CM" << "missing" << "Error|File open error!" << gone;
    QTest::newRow("CM too big") << "CM" << "too big" << "" << "the CM image has more blocks than its header can count";
    QTest::newRow("CM too small") << "CM" << "too small" << "" << "the CM image is shorter than 1024 bytes";
    QTest::newRow("CM unreadable") << "CM" << "unreadable" << "Error|File open error!" << folder;
    QTest::newRow("ISP missing") << "DSP" << "missing" << "Error|File open error!" << gone;
    QTest::newRow("ISP too small") << "DSP" << "too small" << "" << "the DSP image is shorter than 31951 bytes (it ends before its trailer word)";
    QTest::newRow("ISP header sum") << "DSP" << "bad header" << "" << "the DSP image's 12 header bytes do not add up to 731";
    QTest::newRow("ISP unreadable") << "DSP" << "unreadable" << "Error|File open error!" << folder;
    QTest::newRow("ISP not chosen") << "DSP" << "none" << "Error|DSP file path not found!" << "no file chosen";
}

// Every ticked image is read and checked before the port is opened: one bad
// file, wherever it is in the order, and not a byte reaches the device; the
// box its phase shows stays, and the info line names the file and why.
void TestWindowRun::imagesCheckedBeforePort()
{
    QFETCH(QString, row);
    QFETCH(QString, fault);
    QFETCH(QString, box);
    QFETCH(QString, reason);
    LoggedPort dev;
    QVERIFY(dev.start(sim::DevSimOptions()));
    QMap<QString, QString> paths{{"Master", dev.file("m.bin", QByteArray(0x4800, '\x33'))},
                                 {"CM", dev.file("c.bin", pattern(2048, 2))},
                                 {"DSP", dev.file("d.bin", dsp_image())}};
    QString &bad = paths[row];
    if (fault == "missing")
        QVERIFY(QFile::remove(bad));
    else if (fault == "unreadable") // a folder: even root cannot read it as a file
        QVERIFY(QDir().mkpath(bad = dev.dir.filePath("folder.bin")));
    else if (fault == "none")
        bad.clear();
    else if (fault == "too big")
        bad = dev.file("big.bin", QByteArray(row == "Master" ? 4 * 1024 * 1024 + 1 : 65536 * 256, '\x5A'));
    else if (fault == "too small")
        bad = dev.file("small.bin", QByteArray(row == "CM" ? 1023 : 31950, '\x01'));
    else if (fault == "bad header")
        bad = dev.file("sum.bin", dsp_image(kDspMinImageBytes, kDspHeaderSum + 1));
    QSettings ini(tmp.filePath("Save.ini"), QSettings::IniFormat);
    for (const QString &p : QStringList{"Master", "CM", "DSP"}) {
        ini.setValue("ENABLE_STATE/" + p.toUpper(), true);
        ini.setValue("FILE_PATH/" + p.toUpper(), paths[p]);
    }
    ini.sync();

    MainDialog dlg;
    dlg.show();
    QVERIFY(selectPort(dlg, dev.link));
    ModalAnswerer answerer;
    child<QPushButton>(dlg, "Process_pushButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(jobEnded(dlg), kJobTimeoutMs);
    QVERIFY(!dlg.worker.isRunning());

    QCOMPARE(dlg.openResult.load(), 1); // the port was never opened
    QCOMPARE(dev.frames(), QStringList());
    QCOMPARE(answerer.boxes, box.isEmpty() ? QStringList() : QStringList{box});
    QCOMPARE(child<QLabel>(dlg, "Processing_label")->text(), QString("Fail"));
    const QString info = child<QLineEdit>(dlg, "Info_lineEdit")->text();
    const QString head = QString("%1 image %2: ").arg(row == "DSP" ? "ISP" : row, bad);
    QVERIFY2(info.startsWith(head), qPrintable(info));
    QCOMPARE(info.mid(head.size()), reason);
    const QStringList logs = QDir(tmp.filePath("logs")).entryList(QDir::Files, QDir::Name);
    QCOMPARE(logs.size(), 1);
    const QStringList log = fixed_log_parts(read_log_lines(tmp.filePath("logs/" + logs.last())));
    QVERIFY2(log.contains("err  Torvane_Download_AP: " + info), qPrintable(log.join('\n')));
    QCOMPARE(log.last(), QString("Result: FAIL"));
    QVERIFY(!log.contains("msg  ChipIDSignal(0) Master"));
}

void TestWindowRun::infoLineAfterFailure_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("info");
    QTest::addColumn<QStringList>("boxes");
    const QStringList openBox{"Error|cannot open serial port!"};
    QTest::newRow("port not there") << "absent" << "Cannot open port LINK: not there (unplugged, or a wrong name)"
                                    << openBox;
    QTest::newRow("port held by another program") << "held" << "Cannot open port LINK: held by another program"
                                                  << openBox;
    QTest::newRow("no permission")
        << "denied"
        << "Cannot open port LINK: permission denied (the user belongs in the dialout group: sudo usermod -aG "
           "dialout USER, then log in again)"
        << openBox;
    QTest::newRow("the Master refuses every write") << "master" << "Master: Program memory failed." << QStringList();
    QTest::newRow("the CM loader refuses the image")
        << "cm" << "CM: CM download failed: code 7: the loader refused the image header" << QStringList();
    // Whatever the phase made of its failed calls, the port that went is the reason.
    QTest::newRow("the adapter goes away in the Master phase")
        << "gone" << "the port went away in the Master phase (unplugged?)" << QStringList();
}

// After a job that failed the info line says which processor failed and why,
// or which port could not be opened and why.
void TestWindowRun::infoLineAfterFailure()
{
    QFETCH(QString, failure);
    QFETCH(QString, info);
    QFETCH(QStringList, boxes);
    LoggedPort dev;
    sim::DevSimOptions o;
    if (failure == "master")
        o.master_faults.refuse_writes = 1000000;
    if (failure == "gone")
        o.hangup_after_bytes = 3000; // inside the Master's first rows
    QVERIFY(dev.start(o));
    QString link = dev.link;
    if (failure == "absent") {
        link = dev.dir.filePath("ttyGONE");
        qputenv("TORVANE_EXTRA_PORTS", link.toLocal8Bit());
    }
    MainDialog dlg;
    dlg.show();
    QVERIFY(selectPort(dlg, link));
    child<QCheckBox>(dlg, "Master_checkBox")->setChecked(failure == "master" || failure == "gone");
    child<QCheckBox>(dlg, "CM_checkBox")->setChecked(failure == "cm");
    child<QCheckBox>(dlg, "DSP_checkBox")->setChecked(false);
    child<QLineEdit>(dlg, "Master_lineEdit")->setText(dev.file("m.bin", QByteArray(0x4800, '\x33')));
    // The loader refuses a header whose blocks do not fit in the flash.
    child<QLineEdit>(dlg, "CM_lineEdit")->setText(dev.file("c.bin", pattern(failure == "cm" ? 2 * 1024 * 1024 : 2048, 2)));
    child<QLineEdit>(dlg, "DSP_lineEdit")->setText(dev.file("d.bin", dsp_image()));
    if (failure == "denied")
        dlg.openPort = [](const std::string &, int, PortIo **) { return int(PORT_ERR_DENIED); };
    PortIo *holder = nullptr;
    if (failure == "held")
        QCOMPARE(platform_open_port(dev.link.toStdString(), 9600, &holder), int(PORT_OK));
    ModalAnswerer answerer;
    child<QPushButton>(dlg, "Process_pushButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(jobEnded(dlg), kDownloadTimeoutMs);
    delete holder;
    QCOMPARE(answerer.boxes, boxes);
    QCOMPARE(child<QLabel>(dlg, "Processing_label")->text(), QString("Fail"));
    QCOMPARE(child<QLineEdit>(dlg, "Info_lineEdit")->text(), QString(info).replace("LINK", link));
    const QStringList logs = QDir(tmp.filePath("logs")).entryList(QDir::Files, QDir::Name);
    QCOMPARE(read_log_lines(tmp.filePath("logs/" + logs.last())).last(), QString("Result: FAIL"));
}

// A job that ends while the close question is open has answered it: the
// question goes, the window stays with the job's result, and a close
// afterwards asks nothing.
void TestWindowRun::closeQuestionGoesWhenJobEnds()
{
    LoggedPort dev;
    QVERIFY(dev.start(sim::DevSimOptions()));
    MainDialog dlg;
    dlg.show();
    QVERIFY(selectPort(dlg, dev.link));
    child<QCheckBox>(dlg, "Master_checkBox")->setChecked(false);
    child<QCheckBox>(dlg, "CM_checkBox")->setChecked(true);
    child<QCheckBox>(dlg, "DSP_checkBox")->setChecked(false);
    child<QLineEdit>(dlg, "CM_lineEdit")->setText(dev.file("c.bin", pattern(2048, 2)));
    ModalAnswerer answerer;
    QPointer<QMessageBox> question;
    QStringList asked;
    QStringList questionShownWith; // the boxes shown while the question was on screen
    // At the moment each box shows: the answerer looks only every 10 ms,
    // by when the job's last message may have taken the question away.
    ShowWatcher shows([&](QWidget *w) {
        auto *box = qobject_cast<QMessageBox *>(w);
        if (box && box != question && question && question->isVisible())
            questionShownWith << box->text();
    });
    answerer.handler = [&](QWidget *w) {
        auto *box = qobject_cast<QMessageBox *>(w);
        if (box && box->button(QMessageBox::Yes)) {
            if (!question)
                asked << box->windowTitle() + '|' + box->text();
            question = box; // left unanswered while the job runs
            if (jobEnded(dlg)) {
                questionShownWith << "the question outlived the job";
                box->button(QMessageBox::No)->click();
            }
            return true;
        }
        return false;
    };
    child<QPushButton>(dlg, "Process_pushButton")->click();
    QVERIFY(dlg.worker.isRunning());
    QVERIFY(!dlg.close()); // returns once the question has gone
    // The question goes at the job's last processor message; the worker's
    // end, which gives the controls back, comes after it in its own time.
    QTRY_VERIFY_WITH_TIMEOUT(jobEnded(dlg), kJobTimeoutMs);
    QCOMPARE(asked, QStringList{kCloseQuestion});
    QVERIFY(!question || !question->isVisible());
    QCOMPARE(questionShownWith, QStringList());
    QVERIFY(dlg.isVisible());
    QCOMPARE(answerer.boxes, QStringList{"Information|Download OK!!"});
    QCOMPARE(child<QLabel>(dlg, "Processing_label")->text(), QString("Ready"));
    QVERIFY(dlg.close());
    QCOMPARE(asked.size(), 1);
}

void TestWindowRun::recordedRows(const char *backend)
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("job");
    for (const char *job : {"download", "refused image", "read", "write", "bundle"})
        QTest::newRow(qPrintable(QString("%1-%2").arg(backend, QString(job).replace(' ', '-')))) << backend << job;
}

// A job the window runs with a store in Save.ini is on record exactly as the
// same job of torvane-flash --records: the same fields, results and reasons.
void TestWindowRun::recordedAsTheCli()
{
    QFETCH(QString, backend);
    QFETCH(QString, job);
    QTemporaryDir files;
    QString why;
    const QString store = backend == "sqlite" ? files.filePath("records.db") : test_pg_fresh_database(&why);
    QVERIFY2(!store.isEmpty(), qPrintable(why));
    LoggedPort dev;
    QVERIFY(dev.start(sim::DevSimOptions()));
    const QString cm = dev.file("c.bin", pattern(2048, 2));
    const QString dsp = dev.file("d.bin", job == "refused image" ? QByteArray(20000, '\x01') : dsp_image());
    QSettings ini(tmp.filePath("Save.ini"), QSettings::IniFormat);
    ini.setValue("ENABLE_STATE/CM", true);
    ini.setValue("ENABLE_STATE/DSP", true);
    ini.setValue("FILE_PATH/CM", cm);
    ini.setValue("FILE_PATH/DSP", dsp);
    ini.setValue("RECORDS/STORE", store);
    ini.sync();
    QStringList args{"--port", dev.link, "--records", store};
    // The release's CM and DSP images in place of the files the rows name.
    const QString bundle =
        job == "bundle" ? makeBundle("cm-dsp.tar", {{"CM", pattern(2304, 7)}, {"DSP", dsp_image()}}) : QString();
    if (job == "bundle")
        bundleSettings(bundle, releasePub);
    {
        Utf8Locale utf8;
        MainDialog dlg;
        dlg.show();
        QVERIFY(selectPort(dlg, dev.link));
        ModalAnswerer answerer;
        if (job == "read") {
            child<QPushButton>(dlg, "Serial_Read_pushButton")->click();
            args << "--read-serial";
        } else if (job == "write") {
            child<QLineEdit>(dlg, "Serial_lineEdit")->setText("TV-0042");
            child<QPushButton>(dlg, "Serial_Write_pushButton")->click();
            args << "--write-serial" << "TV-0042";
        } else {
            child<QPushButton>(dlg, "Process_pushButton")->click();
            if (job == "bundle")
                args << "--bundle" << bundle << "--trusted-key" << releasePub;
            else
                args << "--cm" << cm << "--dsp" << dsp;
        }
        QTRY_VERIFY_WITH_TIMEOUT(jobEnded(dlg), kDownloadTimeoutMs);
        QCOMPARE(child<QLabel>(dlg, "Processing_label")->text() == "Fail", job == "refused image");
    }
    if (job == "write") {
        // On record as sent before it went out, then proven by the window's job.
        RecordsAddress address;
        QVERIFY(parse_records_address(store, &address, &why) == RecordsStatus::Ok);
        RecordsDb db(QStringLiteral("window-proof"));
        QVERIFY(db.open(address) == RecordsStatus::Ok);
        bool proven = false;
        qint64 by = 0;
        QVERIFY(db.serial_proven("TV-0042", &proven, &by) == RecordsStatus::Ok);
        QVERIFY(proven);
        QCOMPARE(by, jobsOnRecord(store).value(0).id);
    }
    Flash flash;
    QVERIFY(flash.run(args, kDownloadTimeoutMs));
    QCOMPARE(flash.exitCode, job == "refused image" ? 1 : 0);

    const QVector<JobRecord> jobs = jobsOnRecord(store);
    QCOMPARE(jobs.size(), 2);
    const JobRecord &window = jobs[0].id < jobs[1].id ? jobs[0] : jobs[1];
    const JobRecord &cli = jobs[0].id < jobs[1].id ? jobs[1] : jobs[0];
    QCOMPARE(comparable(window), comparable(cli));
    QCOMPARE(window.result, QString(job == "refused image" ? "FAIL" : "OK"));
    QVERIFY(window.finished());
    QVERIFY(window.runId != cli.runId && !window.runId.isEmpty());
    QVERIFY2(QFile::exists(window.runLog), qPrintable(window.runLog));
    if (job == "write")
        QCOMPARE(window.serialAfter, QString("TV-0042"));
    if (job == "bundle") {
        QCOMPARE(window.releaseVersion, QString("2.4.1"));
        QCOMPARE(window.images.value(0).path, bundle + ":CM");
    }
}

void TestWindowRun::storeThatFailsRefusesJob_data()
{
    QTest::addColumn<QString>("store");
    QTest::newRow("SQLite in a folder that is not there") << "missing/folder/records.db";
    QTest::newRow("PostgreSQL database that is not there") << "postgresql";
}

// No job without its record: a store that cannot be opened stops the job
// before its log and before any byte, and the info line says why.
void TestWindowRun::storeThatFailsRefusesJob()
{
    QFETCH(QString, store);
    QTemporaryDir files;
    if (store == "postgresql") {
        QString why;
        const QString dir = test_pg_dir(&why);
        QVERIFY2(!dir.isEmpty(), qPrintable(why));
        store = QString("postgresql:///no_such_database?host=%1&user=torvane").arg(dir);
    } else {
        store = files.filePath(store);
    }
    LoggedPort dev;
    QVERIFY(dev.start(sim::DevSimOptions()));
    QSettings ini(tmp.filePath("Save.ini"), QSettings::IniFormat);
    ini.setValue("ENABLE_STATE/CM", true);
    ini.setValue("FILE_PATH/CM", dev.file("c.bin", pattern(2048, 2)));
    ini.setValue("RECORDS/STORE", store);
    ini.sync();
    MainDialog dlg;
    dlg.show();
    QVERIFY(selectPort(dlg, dev.link));
    ModalAnswerer answerer;
    child<QPushButton>(dlg, "Process_pushButton")->click();
    QVERIFY(jobEnded(dlg));
    QVERIFY(!dlg.worker.isRunning());
    QCOMPARE(dlg.openResult.load(), 1); // never opened
    QCOMPARE(dev.frames(), QStringList());
    QCOMPARE(answerer.boxes, QStringList());
    const QString info = child<QLineEdit>(dlg, "Info_lineEdit")->text();
    QVERIFY2(info.startsWith("Job not started: records "), qPrintable(info));
    QVERIFY2(!info.contains("torvane:") && !info.contains("user="), qPrintable(info));
    QVERIFY(!QDir(tmp.filePath("logs")).exists() || QDir(tmp.filePath("logs")).isEmpty());
}

void TestWindowRun::bundleProgramsDevice_data()
{
    QTest::addColumn<QStringList>("inBundle");
    QTest::addColumn<QStringList>("ticked");
    const QStringList all{"Master", "CM", "DSP"};
    QTest::newRow("the whole release") << all << all;
    QTest::newRow("a processor the bundle lacks is left alone") << QStringList{"Master", "CM"} << all;
    QTest::newRow("an unticked row is left alone") << all << QStringList{"CM", "DSP"};
}

// With a bundle and its key in Save.ini the ticked rows are programmed from
// the bundle, never from the files the form names: the device holds the
// release's images, sent from a folder of this user only that goes with the
// job; the fields, the log and Save.ini say so, and Save.ini keeps its files.
void TestWindowRun::bundleProgramsDevice()
{
    QFETCH(QStringList, inBundle);
    QFETCH(QStringList, ticked);
    // The release's DSP image differs from the loose one in its body.
    QByteArray releaseDsp = dsp_image();
    releaseDsp.replace(1000, 64, pattern(64, 9));
    const QMap<QString, QByteArray> release{
        {"Master", pattern(0x4800, 5)}, {"CM", pattern(2304, 6)}, {"DSP", releaseDsp}};
    QMap<QString, QByteArray> images;
    for (const QString &p : inBundle)
        images[p] = release[p];
    const QString bundle = makeBundle("release.tar", images);
    QVERIFY(!bundle.isEmpty());
    LoggedPort dev;
    QVERIFY(dev.start(sim::DevSimOptions()));
    // Loose files that would program too, but are not the release's.
    const QMap<QString, QString> loose{{"Master", dev.file("m.bin", QByteArray(0x4800, '\x33'))},
                                       {"CM", dev.file("c.bin", pattern(2048, 2))},
                                       {"DSP", dev.file("d.bin", dsp_image())}};
    {
        QSettings ini(tmp.filePath("Save.ini"), QSettings::IniFormat);
        for (const QString &p : loose.keys()) {
            ini.setValue("ENABLE_STATE/" + p.toUpper(), ticked.contains(p));
            ini.setValue("FILE_PATH/" + p.toUpper(), loose[p]);
        }
    }
    bundleSettings(bundle, releasePub);
    QStringList folders;
    {
        MainDialog dlg;
        dlg.show();
        QVERIFY(selectPort(dlg, dev.link));
        ModalAnswerer answerer;
        // While a phase runs: where its image is sent from, and who may read it.
        QObject::connect(&dlg.worker, &GUI_Message::ChipIDSignal, &dlg, [&](int id) {
            if (id == ChipDone || !dlg.bundleDir)
                return;
            const QString dir = dlg.bundleDir->path();
            const auto others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                                | QFile::WriteOther | QFile::ExeOther;
            folders << QString("%1 %2").arg(dir).arg((QFile::permissions(dir) & others) ? "shared" : "private");
        });
        child<QPushButton>(dlg, "Process_pushButton")->click();
        QTRY_VERIFY_WITH_TIMEOUT(jobEnded(dlg), kDownloadTimeoutMs);
        QCOMPARE(answerer.boxes, QStringList{"Information|Download OK!!"});
        QCOMPARE(child<QLabel>(dlg, "Processing_label")->text(), QString("Ready"));
        for (const QString &p : QStringList{"Master", "CM", "DSP"}) {
            const QString shown = child<QLineEdit>(dlg, qPrintable(p + "_lineEdit"))->text();
            QCOMPARE(shown, inBundle.contains(p) ? bundle + ':' + p : QString());
        }
        const QStringList logs = QDir(tmp.filePath("logs")).entryList(QDir::Files, QDir::Name);
        QCOMPARE(logs.size(), 1);
        const QStringList log = read_log_lines(tmp.filePath("logs/" + logs.last()));
        QVERIFY2(log.contains("Release: Torvane T3 2.4.1, bundle " + bundle), qPrintable(log.join('\n')));
        for (const QString &p : QStringList{"Master", "CM", "DSP"}) {
            const QByteArray sha = QCryptographicHash::hash(release[p], QCryptographicHash::Sha256).toHex();
            const QString line = QString("Image %1: %2:%3, %4 bytes, SHA-256 %5")
                                     .arg(p == "DSP" ? "ISP" : p, bundle, p)
                                     .arg(release[p].size())
                                     .arg(QString(sha));
            QVERIFY2(log.contains(line) == (inBundle.contains(p) && ticked.contains(p)), qPrintable(line));
        }
        QVERIFY(!dlg.bundleDir);
    }
    QVERIFY(!folders.isEmpty());
    for (const QString &folder : folders) {
        QVERIFY2(folder.endsWith(" private"), qPrintable(folder));
        QVERIFY2(!QFileInfo::exists(folder.section(' ', 0, -2)), qPrintable(folder));
    }
    dev.sim.stop();

    const QByteArray master = release["Master"], cm = release["CM"], dsp = release["DSP"];
    const QByteArray flash = dev.memory("master_flash_00004000");
    QByteArray cmSent = cm;
    cmSent.replace(0x3F0, 16, QByteArray(16, '\xFF'));
    const QMap<QString, bool> holds{
        {"Master", flash.left(master.size() - 0x4000) == master.mid(0x4000)},
        {"CM", dev.memory("cm_flash").left(cmSent.size()) == cmSent},
        {"DSP", dev.memory("dsp_memory").mid(0x80, 24448) == dsp.mid(132, 24448)}};
    for (const QString &p : holds.keys())
        QVERIFY2(holds[p] == (inBundle.contains(p) && ticked.contains(p)), qPrintable(p));
    QSettings ini(tmp.filePath("Save.ini"), QSettings::IniFormat);
    for (const QString &p : loose.keys())
        QCOMPARE(ini.value("FILE_PATH/" + p.toUpper()).toString(), loose[p]);
    QCOMPARE(ini.value("BUNDLE/FILE").toString(), bundle);
}

void TestWindowRun::bundleRefusedBeforePort_data()
{
    QTest::addColumn<QString>("fault");
    // The info line, or its start when it ends in a space (a key's fingerprint
    // follows); <bundle> and <key>: the paths Save.ini names.
    QTest::addColumn<QString>("info");
    QTest::newRow("signed by another key") << "other key" << "bundle <bundle>: it is not signed by the trusted key ";
    QTest::newRow("an image changed after signing (one byte)")
        << "one byte" << "bundle <bundle>: CM image cm.bin: its SHA-256 differs from the manifest's";
    QTest::newRow("the bundle file missing") << "no file" << "bundle <bundle>: No such file or directory";
    QTest::newRow("the trusted key file missing") << "no key file" << "bundle <bundle>: <key>: No such file or directory";
    QTest::newRow("a bundle without a trusted key")
        << "no key" << "bundle <bundle>: no trusted key to check it against (Save.ini [BUNDLE] TRUSTED_KEY)";
    QTest::newRow("bundles required, loose files given")
        << "required"
        << "this station takes signed release bundles only (Save.ini [BUNDLE] REQUIRED): loose image files refused";
}

// A bundle that does not hold, or loose files where bundles are required:
// the file error box, "Fail", the reason in the info line; before the log,
// the record and the port, so not a byte reaches the device.
void TestWindowRun::bundleRefusedBeforePort()
{
    QFETCH(QString, fault);
    QFETCH(QString, info);
    const QByteArray cm = pattern(2304, 8);
    QString bundle = makeBundle("refused.tar", {{"CM", cm}, {"DSP", dsp_image()}});
    QVERIFY(!bundle.isEmpty());
    QString key = releasePub;
    if (fault == "other key") {
        key = otherPub;
    } else if (fault == "one byte") {
        QFile f(bundle);
        QVERIFY(f.open(QIODevice::ReadWrite));
        const qint64 at = f.readAll().indexOf(cm);
        QVERIFY(at > 0);
        QVERIFY(f.seek(at + 100));
        QVERIFY(f.putChar(char(cm[100] ^ 1)));
    } else if (fault == "no file") {
        bundle = releases.filePath("gone.tar");
    } else if (fault == "no key file") {
        key = releases.filePath("gone.pub");
    } else if (fault == "no key") {
        key.clear();
    } else if (fault == "required") {
        bundle.clear();
        key.clear();
    }
    LoggedPort dev;
    QVERIFY(dev.start(sim::DevSimOptions()));
    QTemporaryDir files;
    const QString store = files.filePath("records.db");
    const QString looseCm = dev.file("c.bin", pattern(2048, 2));
    {
        QSettings ini(tmp.filePath("Save.ini"), QSettings::IniFormat);
        ini.setValue("ENABLE_STATE/CM", true);
        ini.setValue("FILE_PATH/CM", looseCm);
        ini.setValue("RECORDS/STORE", store);
    }
    bundleSettings(bundle, key, fault == "required");
    MainDialog dlg;
    dlg.show();
    QVERIFY(selectPort(dlg, dev.link));
    ModalAnswerer answerer;
    child<QPushButton>(dlg, "Process_pushButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(jobEnded(dlg), kJobTimeoutMs);
    QVERIFY(!dlg.worker.isRunning());
    QCOMPARE(dlg.openResult.load(), 1); // never opened
    QCOMPARE(dev.frames(), QStringList());
    QCOMPARE(answerer.boxes, QStringList{"Error|File open error!"});
    QCOMPARE(child<QLabel>(dlg, "Processing_label")->text(), QString("Fail"));
    const QString line = child<QLineEdit>(dlg, "Info_lineEdit")->text();
    const QString expected = QString(info).replace("<bundle>", bundle).replace("<key>", key);
    QVERIFY2(line.startsWith(expected) && (line == expected || info.endsWith(' ')), qPrintable(line));
    QCOMPARE(child<QLineEdit>(dlg, "CM_lineEdit")->text(), looseCm);
    QVERIFY(!dlg.bundleDir);
    QVERIFY(jobsOnRecord(store).isEmpty());
    QVERIFY(!QDir(tmp.filePath("logs")).exists() || QDir(tmp.filePath("logs")).isEmpty());
}

QTEST_MAIN(TestWindowRun)
#include "test_window_run.moc"
