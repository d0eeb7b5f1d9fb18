// Run logs in virtual time: what a job's log holds and in which order, the
// images' identity, logs that cannot be written, the logs folder's trim, and
// the live progress line's figures and a station's live lines on a terminal.
#include <QtTest>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <pty.h>
#include <unistd.h>
#endif

#include "cli/progress_meter.h"
#include "cli/station.h"
#include "cli/terminal_lines.h"
#include "runlog/line_splitter.h"
#include "runlog/run_log.h"
#include "run_log_text.h"
#include "screen_model.h"
#include "serial/console.h"

using namespace torvane;

namespace {

// Makes log lines comparable as fixed text: as the expected lists below show, an entry loses its
// time stamp and a duration reads "N ms". Exact times are checked separately on the raw lines.
QStringList fixed_parts(const QStringList &lines) { return fixed_log_parts(lines); }

// A file that cannot be opened gives the same empty array as an empty file, so a comparison with
// expected content fails without a separate check.
QByteArray read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

#ifndef _WIN32
// Writes straight to the descriptor, past stdio's buffer, so the size of each write is the
// caller's choice. An interrupted call is repeated. Any other error, or a write of nothing, drops
// the rest silently, and the caller notices only by what is absent from the output.
void put(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    size_t left = size_t(bytes.size());
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        // write() may take fewer bytes than offered, so the pointer and the count move on by what
        // it took.
        p += n;
        left -= size_t(n);
    }
}

// Runs `body` with stdout and stderr on a new pseudo-terminal `columns` wide;
// returns all the terminal got.
QByteArray on_pty(int columns, const std::function<void()> &body)
{
    int master = -1;
    int slave = -1;
    winsize ws{};
    ws.ws_row = 50;
    ws.ws_col = (unsigned short)columns;
    // Without a terminal `body` does not run and the result is empty, so a caller needs its own
    // sign that the body ran.
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
        return QByteArray();
    QByteArray got;
    // The terminal must be drained while `body` runs, because its buffer is finite and writers
    // would block once it is full. `got` belongs to this thread until the join, so it needs no
    // lock.
    std::thread reader([&] {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return; // EIO once nothing holds the terminal
            got.append(buf, int(n));
        }
    });
    // Text already buffered belongs to the real streams. Left in the buffers, it would come out on
    // the pseudo-terminal after the dup2 calls.
    std::fflush(stdout);
    std::fflush(stderr);
    const int out = dup(STDOUT_FILENO);
    const int err = dup(STDERR_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    body();
    // Buffered text from `body` has to leave before the descriptors are pointed back, or it would
    // miss the terminal.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    close(out);
    close(err);
    // The dup2 calls above gave up the two streams' holds on the slave, and this close gives up
    // the last one here. Only then does the reader's read() fail and its loop end, so joining
    // earlier would wait forever.
    close(slave);
    reader.join();
    // The reader uses this descriptor until it has been joined.
    close(master);
    return got;
}
#endif

} // namespace

class TestRunLog : public QObject {
    Q_OBJECT
private slots:
    void logHoldsJobInOrder();
    void consoleTextsKeepTheirOrder();
    void jobResult_data();
    void jobResult();
    void serialNumberText_data();
    void serialNumberText();
    void imageIdentity_data();
    void imageIdentity();
    void unwritableLogKeepsGoing();
    void trimKeepsNewest();
    void recordingCostPerEntry();
    void progressFigures();
    void progressText_data();
    void progressText();
    void stationLinesStayWhole_data();
    void stationLinesStayWhole();
    void lineSplitter_data();
    void lineSplitter();
    void stationSummary_data();
    void stationSummary();
    void portSlot_data();
    void portSlot();
};

// Plays a download by emitting the worker's signals by hand: Master reaches 100 percent, then CM
// fails. One image exists and the other does not, so both forms of the image line are covered.
void TestRunLog::logHoldsJobInOrder()
{
    QTemporaryDir dir;
    const QString image = dir.filePath("m.bin");
    {
        // The inner scope closes the file, which flushes the three bytes before identify_images()
        // reads them.
        QFile f(image);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("abc");
    }
    JobSettings job;
    job.MasterEnable = job.CMEnable = true;
    job.MasterPath = image;
    job.CMPath = dir.filePath("absent.bin");

    VirtualClock clock;
    GUI_Message worker;
    RunLog log(clock);
    const QString path = dir.filePath("run.log");
    // The log has to be begun first, since its header comes before every entry. Signals and
    // console texts are connected only after that.
    log.begin(path, "torvane-flash", "ttyUSB0", JobKind::Download, identify_images(job));
    log.attach(worker);
    log.capture_console();

    // The clock moves only in these sleeps. Master starts at 550 ms, CM 1000 ms later at 1550, and
    // the end comes 200 ms after that at 1750. From this follow the 1000, 200 and 1750 ms checked
    // below.
    clock.sleep_ms(550);
    emit worker.ChipIDSignal(ChipMaster);
    emit worker.StatusSignal(WaitReady, ChipMaster);
    // Printed between two signals, so the log must merge console text and worker messages in the
    // order they happened.
    console_printf(ConsoleOut, "Erase block %d\n", 3);
    emit worker.StatusSignal(Progress, 50);
    clock.sleep_ms(1000);
    emit worker.StatusSignal(Progress, 100);
    emit worker.ChipIDSignal(ChipCM);
    emit worker.StatusSignal(Failed, 0);
    emit worker.PopupMsgSignals(PopupError, "File open error!");
    clock.sleep_ms(200);
    emit worker.ChipIDSignal(ChipDone);
    emit worker.ProcessFinishSignals();
    log.finish(false, {});

    const QStringList expected = {
        "Torvane run log",
        "Tool: torvane-flash " TORVANE_VERSION,
        "Port: ttyUSB0",
        "Job: download",
        "Image Master: " + image
            + ", 3 bytes, SHA-256 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
        "Image CM: " + dir.filePath("absent.bin") + ": cannot be read (No such file or directory)",
        "Entries: [time since start] msg worker message | out, err console text (out~, err~: a line that goes on in a "
        "later entry) | port the port as opened",
        "msg  ChipIDSignal(0) Master",
        "msg  StatusSignal(6, 0) WaitReady \"Wait for Master Ready...\"",
        "out  Erase block 3",
        "msg  StatusSignal(2, 50) Progress",
        "msg  StatusSignal(2, 100) Progress",
        "msg  ChipIDSignal(2) CM",
        "msg  StatusSignal(3, 0) Failed",
        "msg  PopupMsgSignals(0) Error: File open error!",
        "msg  ChipIDSignal(4) done",
        "msg  ProcessFinishSignals()",
        "Processor Master: OK, N ms",
        "Processor CM: FAIL, N ms",
        "Duration: N ms",
        "Result: FAIL",
    };
    // The whole list is compared, so an extra, absent or misplaced line fails the test as well as
    // a wrong one.
    QCOMPARE(fixed_parts(log.lines()), expected);
    // The file holds the same lines, and the timestamps are the clock's.
    const QStringList file = QString::fromUtf8(read_all(path)).split('\n', Qt::SkipEmptyParts);
    // What is kept in memory and what reaches the disk must not differ, time stamps included.
    QCOMPARE(file, log.lines());
    QVERIFY(file.contains("[     550 ms] msg  ChipIDSignal(0) Master"));
    QVERIFY(file.contains("[    1550 ms] msg  StatusSignal(2, 100) Progress"));
    QVERIFY(file.contains("Processor Master: OK, 1000 ms") && file.contains("Processor CM: FAIL, 200 ms"));
    QVERIFY(file.contains("Duration: 1750 ms"));

    const JobSummary s = log.summary();
    QVERIFY(s.failed && s.chipSeen && s.finished);
    // Master and CM each open a phase, while the closing ChipDone opens none. The failure came
    // after CM was announced, so Master's phase keeps its 100 percent.
    QCOMPARE(s.phases.size(), 2);
    QCOMPARE(s.phases[0].lastPercent, 100);

    // The sink is gone with the job: later texts are not logged.
    console_printf(ConsoleOut, "after\n");
    QVERIFY(!log.lines().join('\n').contains("after"));
}

// Follows console text that arrives in pieces. The two pieces of "Programming 0x1000" join into
// one entry, which the Erasing message cuts short as "out~". The remaining " done" then ends its
// line and is a plain "out". In the same way "next " is cut by text on the other stream.
void TestRunLog::consoleTextsKeepTheirOrder()
{
    VirtualClock clock;
    GUI_Message worker;
    RunLog log(clock);
    log.begin(QString(), "torvane-flash", "p", JobKind::ReadSerial, {});
    log.attach(worker);
    log.capture_console();
    console_printf(ConsoleOut, "Programming ");
    console_printf(ConsoleOut, "0x%04X", 0x1000);
    emit worker.StatusSignal(Erasing, 0);
    console_printf(ConsoleOut, " done\nnext ");
    console_printf(ConsoleErr, "err: %s\n", "bad CRC");
    console_printf(ConsoleOut, "tail\ttab\n");
    console_printf(ConsoleErr, "no newline");
    // finish() must also write out text still waiting for its newline, so "no newline" appears as
    // "err~" before the result lines.
    log.finish(true, serial_result_lines(JobKind::ReadSerial, true, "SN1"));

    QStringList entries = fixed_parts(log.lines());
    // Skips the Job line and the Entries legend after it. No images were passed to begin(), so no
    // image lines stand between the two.
    entries = entries.mid(entries.indexOf("Job: read-serial") + 2);
    QCOMPARE(entries, (QStringList{"out~ Programming 0x1000", "msg  StatusSignal(4, 0) Erasing", "out   done",
                                   "out~ next ", "err  err: bad CRC", "out  tail\ttab", "err~ no newline",
                                   "Serial number read: SN1", "Duration: N ms", "Result: OK"}));
}

// One rule for the window's log, torvane-flash's exit code and --json: the
// job's messages as the log saw them, and what the worker left in the request.
void TestRunLog::jobResult_data()
{
    // The enum travels as an int, which QTest can store in a column without a registered metatype.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("messages"); // S<state> or M<popup type>
    QTest::addColumn<bool>("writeRequest"); // as the worker left it
    QTest::addColumn<bool>("replied");
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<bool>("ok");

    const int download = int(JobKind::Download), read = int(JobKind::ReadSerial), write = int(JobKind::WriteSerial);
    QTest::newRow("download, nothing wrong") << download << "S2 S4 S6" << false << false << QByteArray() << true;
    // State 3 is Failed and popup type 0 is an error, as the log texts in the first test show.
    // Either one fails a job, while popup types 1 and 2 leave it successful.
    QTest::newRow("download, a phase failed") << download << "S2 S3" << false << false << QByteArray() << false;
    QTest::newRow("download, port not opened") << download << "M0" << false << false << QByteArray() << false;
    QTest::newRow("download, a warning") << download << "M1 M2" << false << false << QByteArray() << true;
    QTest::newRow("read, a number") << read << "" << false << true << QByteArray("SN1") << true;
    // A read succeeds only with both a reply and a number that is not empty. The next two rows
    // each take one of these away.
    QTest::newRow("read, an empty reply") << read << "" << false << true << QByteArray() << false;
    QTest::newRow("read, no reply") << read << "" << false << false << QByteArray() << false;
    QTest::newRow("read, port not opened") << read << "M0" << false << false << QByteArray() << false;
    // A write needs the request flag still set, a reply, and a length above zero. The rows below
    // drop the reply, the length, or both, and each time the result is a failure.
    QTest::newRow("write, said yes, read back the same") << write << "" << true << true << QByteArray("SN-7") << true;
    // The worker leaves the length as written only when the number came back the same.
    QTest::newRow("write, said yes, nothing read back") << write << "" << true << false << QByteArray("SN-7") << false;
    QTest::newRow("write, read back another number") << write << "" << true << true << QByteArray() << false;
    QTest::newRow("write, the device said no") << write << "" << true << false << QByteArray() << false;
    QTest::newRow("write, port not opened") << write << "M0" << false << false << QByteArray() << false;
}

void TestRunLog::jobResult()
{
    QFETCH(int, kind);
    QFETCH(QString, messages);
    QFETCH(bool, writeRequest);
    QFETCH(bool, replied);
    QFETCH(QByteArray, serial);
    QFETCH(bool, ok);

    VirtualClock clock;
    GUI_Message worker;
    RunLog log(clock);
    log.begin(QString(), "torvane-flash", "p", JobKind(kind), {});
    log.attach(worker);
    // Turns a script such as "S2 S3" into signals: the letter picks the signal and the digits
    // after it are its argument. An empty script emits nothing but the finish signal.
    for (const QString &m : messages.split(' ', Qt::SkipEmptyParts)) {
        if (m[0] == 'S')
            emit worker.StatusSignal(m.mid(1).toInt(), 0);
        else
            emit worker.PopupMsgSignals(char(m.mid(1).toInt()), "text");
    }
    emit worker.ProcessFinishSignals();

    SerialRequest request;
    request.WriteRequest = writeRequest;
    request.ReplyReceived = replied;
    request.SerialLength = serial.size();
    // The number must fit SerialBuffer, since nothing here checks its size. The rows use four
    // bytes at most.
    std::memcpy(request.SerialBuffer, serial.constData(), size_t(serial.size()));
    // The verdict joins two sources: the failed flag the log gathered from the messages, and the
    // request fields the worker would have left.
    QCOMPARE(job_ok(JobKind(kind), log.summary().failed, request), ok);
    // A stopped job never succeeds.
    QVERIFY(!job_ok(JobKind(kind), true, request));
}

void TestRunLog::serialNumberText_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("text");

    QTest::newRow("as sent") << QByteArray("SN-4711") << 7 << "SN-4711";
    QTest::newRow("up to the length") << QByteArray("SN-4711") << 3 << "SN-";
    // The size is given because the constructor would otherwise stop at the embedded zero, and the
    // row would no longer hold bytes behind it.
    QTest::newRow("up to the first zero") << QByteArray("AB\0CD", 5) << 5 << "AB";
    QTest::newRow("no bytes") << QByteArray("SN") << 0 << "";
    // The buffer is full and has no zero byte, so only a limit at the buffer's size can stop the
    // reading.
    QTest::newRow("length past the buffer") << QByteArray(kSerialBufferSize, 'x') << 99
                                            << QString(kSerialBufferSize, 'x');
    // A negative length counts as no bytes and must not be turned into a huge unsigned size.
    QTest::newRow("negative length") << QByteArray("SN") << -1 << "";
    // The length counts bytes, not characters: four bytes here make three characters.
    QTest::newRow("UTF-8") << QByteArray("\xc3\x84-1") << 4 << QString::fromUtf8("\xc3\x84-1");
}

void TestRunLog::serialNumberText()
{
    QFETCH(QByteArray, buffer);
    QFETCH(int, length);
    QFETCH(QString, text);
    SerialRequest request;
    // A row's buffer may be as large as SerialBuffer but no larger, as it is copied whole. The
    // length is set on its own, so it can disagree with the content.
    std::memcpy(request.SerialBuffer, buffer.constData(), size_t(buffer.size()));
    request.SerialLength = length;
    QCOMPARE(serial_number_of(request), text);
}

void TestRunLog::imageIdentity_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("sha256");
    // The digest of no input is a fixed, well-known value, so this row does not lean on the hash
    // class that computes the other row's expectation.
    QTest::newRow("empty") << QByteArray() << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    // Larger than one read piece, so the pieces must add up.
    QTest::newRow("200 KiB of 0x5A") << QByteArray(200 * 1024, 'Z')
                                     << QString::fromLatin1(
                                            QCryptographicHash::hash(QByteArray(200 * 1024, 'Z'),
                                                                     QCryptographicHash::Sha256)
                                                .toHex());
}

void TestRunLog::imageIdentity()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, sha256);
    QTemporaryDir dir;
    const QString path = dir.filePath("i.bin");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
    // Closing flushes the content. Without it identify_image() could read a file that is still
    // short.
    f.close();
    const ImageIdentity id = identify_image(ChipDSP, path);
    QVERIFY(id.readable);
    QCOMPARE(id.size, qint64(content.size()));
    QCOMPARE(QString::fromLatin1(id.sha256), sha256);
    // The readable form of ChipDSP is "ISP", so the enum's name and the text in the log differ.
    QCOMPARE(image_line(id), QString("ISP: %1, %2 bytes, SHA-256 %3").arg(path).arg(content.size()).arg(sha256));

    // An empty path gets its own reason instead of a system error. The path's place in the line
    // stays empty, which explains the two colons in a row.
    const ImageIdentity none = identify_image(ChipCM, QString());
    QVERIFY(!none.readable);
    QCOMPARE(image_line(none), QString("CM: : cannot be read (no file chosen)"));
}

void TestRunLog::unwritableLogKeepsGoing()
{
    QTemporaryDir dir;
    // A file where the folder should be: no log can be made there, even as root.
    QFile blocker(dir.filePath("logs"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    VirtualClock clock;
    GUI_Message worker;
    RunLog log(clock);
    log.begin(dir.filePath("logs/run.log"), "torvane-flash", "p", JobKind::Download, {});
    log.attach(worker);
    emit worker.ChipIDSignal(ChipDone);
    emit worker.ProcessFinishSignals();
    log.finish(true, {});
    // Only the file is lost. The lines and the summary are still kept in memory, so the job's
    // result can be shown even though nothing was written.
    QVERIFY(!log.writable());
    QVERIFY(log.lines().contains("Result: OK"));
    QVERIFY(log.summary().finished);
}

void TestRunLog::trimKeepsNewest()
{
    QTemporaryDir dir;
    QStringList names;
    // The number is padded with zeros to six digits, so sorting by name is the same as sorting by
    // number: names[0] is "run-20260101-000000-000.log" and counts as the oldest.
    for (int i = 0; i < kKeptRunLogs + 5; ++i)
        names << QString("run-20260101-%1-000.log").arg(i, 6, 10, QChar('0'));
    // Created newest first, so file times disagree with the names' order.
    for (int i = names.size() - 1; i >= 0; --i) {
        QFile f(dir.filePath(names[i]));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // Neither of these may be counted or removed. The second begins like a run log and differs
    // only in the rest of its name.
    for (const char *other : {"notes.txt", "run-keep.txt"}) {
        QFile f(dir.filePath(other));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // Only a name comes back and no file is made. A file with this name would take one of the kept
    // places, and names[5] would then be trimmed below.
    const QString fresh = new_run_log_path(dir.path());
    QVERIFY(fresh.startsWith(dir.filePath("run-2")) && fresh.endsWith(".log"));

    trim_run_logs(dir.path(), kKeptRunLogs);
    const QStringList left = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    // Five logs too many means names[0] to names[4] go. The kept logs and the two other files
    // remain.
    QCOMPARE(left.size(), kKeptRunLogs + 2);
    // The pair names[4] and names[5] marks the exact border, so a trim that is off by one, or that
    // goes by file time, fails here.
    QVERIFY(!left.contains(names[4]));
    QVERIFY(left.contains(names[5]));
    QVERIFY(left.contains(names.last()));
    QVERIFY(left.contains("notes.txt") && left.contains("run-keep.txt"));
}

// What the worker thread pays for one logged console text; figures in docs/performance.md.
void TestRunLog::recordingCostPerEntry()
{
    constexpr int kEntries = 100000;
    QTemporaryDir dir;
    GUI_Message worker;
    // The real clock is used because actual cost is measured, and virtual time would not reflect
    // it.
    RunLog log(real_clock());
    log.begin(dir.filePath("run.log"), "torvane-flash", "p", JobKind::Download, {});
    log.attach(worker);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < kEntries; ++i)
        emit worker.StatusSignal(Progress, i % 100);
    // Nanoseconds become microseconds and are then spread over the entries. The figure is only
    // reported, since a limit would make the test depend on the machine.
    const double usPerEntry = double(timer.nsecsElapsed()) / 1000.0 / kEntries;
    log.finish(true, {});
    qInfo("run log: %.2f us per worker message on the sending thread", usPerEntry);
    // Each message makes one entry, even when its percentage was seen before. The other eight
    // lines are the header and the closing Duration and Result, with no image or processor lines
    // because none were given or announced.
    QCOMPARE(log.lines().size(), kEntries + 6 + 2);
}

// Feeds the meter times in milliseconds by hand, so each figure can be worked out on paper. A
// result of -1 means not known yet.
void TestRunLog::progressFigures()
{
    ProgressMeter m;
    m.start(1000, 25600);
    QCOMPARE(m.left_ms(1000), int64_t(-1));
    QCOMPARE(m.bytes_per_second(1000), -1.0);
    m.progress(3000, 0); // the wait for the processor is not part of the rate
    m.progress(5000, 25);
    // Elapsed time counts from start() at 1000, while the rate counts from the first percentage at
    // 3000. The two therefore cover different spans.
    QCOMPARE(m.elapsed_ms(5000), int64_t(4000));
    QCOMPARE(m.bytes_per_second(5000), 3200.0); // 6400 bytes in 2 s
    // 25 percent took 2000 ms, so the remaining 75 percent takes 6000 ms.
    QCOMPARE(m.left_ms(5000), int64_t(6000));
    // With no new percentage the estimate still counts down with the clock. Below, it stops at
    // zero when the job takes longer than expected.
    QCOMPARE(m.left_ms(6000), int64_t(5000));
    QCOMPARE(m.left_ms(20000), int64_t(0));
    // A percentage that falls back (the next memory block) starts a new stretch.
    m.progress(7000, 10);
    // The new stretch has a single point so far, which gives no speed, so the time left is unknown
    // again.
    QCOMPARE(m.left_ms(7000), int64_t(-1));
    m.progress(8000, 20);
    // Only the new stretch counts: 10 percent in 1000 ms leaves 80 percent, or 8000 ms.
    QCOMPARE(m.left_ms(8000), int64_t(8000));
    m.progress(9000, 100);
    QCOMPARE(m.left_ms(9000), int64_t(0));
}

void TestRunLog::progressText_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("percent");
    QTest::addColumn<qint64>("elapsed");
    QTest::addColumn<qint64>("left");
    QTest::addColumn<double>("rate");
    QTest::addColumn<QString>("text");
    // The times are wrapped in qint64 because QTest demands the exact type of the column. The -1
    // values mean unknown and print as dashes.
    QTest::newRow("start") << "Master" << 0 << qint64(0) << qint64(-1) << -1.0
                           << "Master   0% [--------------------]  0:00 elapsed --:-- left -- B/s";
    // At 45 percent nine of the twenty cells are filled. 12400 ms is cut to 0:12, and 11520 bytes
    // per second becomes 11.5 kB/s, with 1000 bytes to the kilobyte.
    QTest::newRow("middle") << "CM" << 45 << qint64(12400) << qint64(15000) << 11520.0
                            << "CM      45% [#########-----------]  0:12 elapsed  0:15 left 11.5 kB/s";
    // 754000 ms is 754 s, or 12 min 34 s. The rate of 960.4 stays in bytes and loses its fraction.
    QTest::newRow("slow, long") << "ISP" << 100 << qint64(754000) << qint64(0) << 960.4
                                << "ISP    100% [####################] 12:34 elapsed  0:00 left 960 B/s";
}

void TestRunLog::progressText()
{
    QFETCH(QString, name);
    QFETCH(int, percent);
    QFETCH(qint64, elapsed);
    QFETCH(qint64, left);
    QFETCH(double, rate);
    QFETCH(QString, text);
    QCOMPARE(progress_text(name, percent, elapsed, left, rate), text);
}

void TestRunLog::stationLinesStayWhole_data()
{
    QTest::addColumn<int>("devices");
    QTest::addColumn<int>("columns");
    QTest::newRow("two devices") << 2 << 200;
    // Only the live lines are cut, to 23 characters at this width. Lines that were kept or written
    // by the threads are still expected whole.
    QTest::newRow("three devices, a narrow terminal cuts the live lines") << 3 << 24;
}

// Lines from several threads on both streams, some in pieces, while every
// slot's line changes and some are kept: on the screen every line is whole,
// once, in its writer's order, above the devices' last texts in slot order, and
// the cursor ends at the start of a fresh line.
void TestRunLog::stationLinesStayWhole()
{
#ifdef _WIN32
    QSKIP("the live lines need a POSIX terminal");
#else
    QFETCH(int, devices);
    QFETCH(int, columns);
    constexpr int kLines = 150;
    // Holds the expected rows for every writer. Only the thread that runs the body changes it, so
    // it needs no lock.
    QMap<QString, QStringList> sent; // by the head of its lines
    QStringList last;
    bool started = false;
    const QByteArray got = on_pty(columns, [&] {
        TerminalLine lines;
        started = lines.start(devices);
        // A return here leaves only the body and not the test, so the outcome is carried out in
        // `started` and checked afterwards. No writer thread exists yet that would have to be
        // joined.
        if (!started)
            return;
        std::vector<std::thread> writers;
        for (int w = 0; w < devices; ++w) {
            const QString head = QStringLiteral("[w%1]").arg(w);
            for (int i = 0; i < kLines; ++i)
                sent[head] << QStringLiteral("%1 line %2 of the device's texts").arg(head).arg(i);
            // The first writer on stdout, some lines in two writes; the others
            // share stderr.
            writers.emplace_back([w, texts = sent[head]] {
                // `texts` is this thread's own copy, because the loop further down goes on adding
                // to `sent` while the writers run.
                for (int i = 0; i < texts.size(); ++i) {
                    const QByteArray line = texts[i].toUtf8() + '\n';
                    if (w == 0 && i % 3 == 0) {
                        // Nine bytes are "[w0] line", so the first write stops in the middle of a
                        // line. The pause gives the other writers and the live lines time to get
                        // in between.
                        put(STDOUT_FILENO, line.left(9));
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        put(STDOUT_FILENO, line.mid(9));
                    } else {
                        // One write per line matters here: with three devices two threads share
                        // stderr, and a line sent in pieces could be mixed with the other thread's
                        // text.
                        put(w == 0 ? STDOUT_FILENO : STDERR_FILENO, line);
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                }
            });
        }
        for (int step = 0; step < kLines; ++step) {
            const int slot = step % devices;
            const QString head = QStringLiteral("[s%1]").arg(slot);
            const QString text = QStringLiteral("%1 CM %2% [####------]").arg(head).arg(step);
            lines.show(slot, text);
            if (step % 7 == 0) {
                // keep() follows the show() of the same slot directly, so the text it must
                // preserve is the one just shown. With 150 steps this happens 22 times.
                lines.keep(slot);
                sent[head] << text;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        for (int slot = 0; slot < devices; ++slot) {
            // These texts are shown but not kept, so they must be what remains in the live area
            // after stop().
            last << QStringLiteral("[s%1] Result: OK, all processors programmed").arg(slot);
            lines.show(slot, last.last());
        }
        // All writers must be done before stop(), or their late lines would no longer be placed
        // above the live area.
        for (std::thread &t : writers)
            t.join();
        lines.stop();
    });
    QVERIFY(started);

    // Replays the terminal's bytes into rows, so the checks concern what a viewer would see and
    // not which control sequences were sent.
    ScreenModel screen;
    screen.feed(got);
    QVERIFY2(screen.bad.isEmpty(), qPrintable(screen.bad));
    QVERIFY(screen.at_fresh_line());
    // The last row is the fresh line where the cursor stands, so it is left out.
    QStringList rows = screen.rows.mid(0, screen.rows.size() - 1);
    QVERIFY(rows.size() >= devices);
    // The live texts are taken off the bottom, so the slots are visited from last to first. At 24
    // columns "[s0] Result: OK, all pr" is what remains of a text, one column short of the edge.
    for (int slot = devices - 1; slot >= 0; --slot)
        QCOMPARE(rows.takeLast(), last[slot].left(columns - 1));
    int count = 0;
    for (auto it = sent.cbegin(); it != sent.cend(); ++it) {
        QStringList mine;
        for (const QString &row : rows)
            if (row.startsWith(it.key()))
                mine << row;
        // Comparing the lists finds lost, doubled and reordered lines of one writer in a single
        // step.
        QCOMPARE(mine, it.value());
        count += it.value().size();
    }
    // A torn piece without its head would escape the filter above, so the totals must match too.
    // For two devices that is 2 x 150 written lines plus 22 kept ones, 322 in all.
    QCOMPARE(rows.size(), count); // nothing torn off, nothing blank
#endif
}

void TestRunLog::lineSplitter_data()
{
    QTest::addColumn<bool>("returns"); // a carriage return ends a line too
    QTest::addColumn<QStringList>("pieces");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("rest");
    const QStringList countdown{"Waiting (20s)...\n", "\rWaiting (19s)...", "\rWaiting (18s)...", "\n"};
    // Text is held across calls until its newline comes, and what follows the last newline stays
    // as the rest.
    QTest::newRow("a line in pieces") << false << QStringList{"rec", "eived 0xfc ", "(good).\nnext"}
                                      << QStringList{"received 0xfc (good)."} << "next";
    QTest::newRow("empty lines are lines") << false << QStringList{"\nerase_blk: 0x0\n\n"}
                                           << QStringList{"", "erase_blk: 0x0", ""} << "";
    // When only newlines end lines, the carriage returns stay inside the text, and the redraws
    // form one long line.
    QTest::newRow("a countdown, newlines only") << false << countdown
                                                << QStringList{"Waiting (20s)...", "\rWaiting (19s)...\rWaiting (18s)..."}
                                                << "";
    // The return at the start of the first redraw ends a line with nothing in it, hence the empty
    // entry. Each later return ends the redraw before it, and the final newline ends the last one.
    QTest::newRow("a countdown, one line per redraw")
        << true << countdown << QStringList{"Waiting (20s)...", "", "Waiting (19s)...", "Waiting (18s)..."} << "";
    QTest::newRow("a redraw waits for its end") << true << QStringList{"\rW 0x4A00 63%"} << QStringList{""}
                                                << "W 0x4A00 63%";
}

void TestRunLog::lineSplitter()
{
    QFETCH(bool, returns);
    QFETCH(QStringList, pieces);
    QFETCH(QStringList, lines);
    QFETCH(QString, rest);
    LineSplitter splitter(returns ? LineSplitter::Ends::NewlineOrReturn : LineSplitter::Ends::Newline);
    QStringList got;
    for (const QString &piece : pieces) {
        const QByteArray bytes = piece.toUtf8();
        // The callback gets a pointer and a length without the line end, so the text is copied
        // into a string at once.
        splitter.feed(bytes.constData(), size_t(bytes.size()),
                      [&](const char *text, int len) { got << QString::fromUtf8(text, len); });
    }
    QCOMPARE(got, lines);
    QCOMPARE(splitter.has_rest(), !rest.isEmpty());
    // take_rest() hands the unfinished text over and empties the splitter, so has_rest() has to be
    // asked before it and must be false after it.
    QCOMPARE(QString::fromUtf8(splitter.take_rest()), rest);
    QVERIFY(!splitter.has_rest());
}

void TestRunLog::stationSummary_data()
{
    QTest::addColumn<QStringList>("ends"); // name, "OK" or the reason
    QTest::addColumn<QString>("summary");
    QTest::newRow("one failed")
        << QStringList{"ttyA", "OK", "ttyB", "Error receiving reset ACK - TIMEOUT", "ttyC", "OK", "ttyD", "OK"}
        << "4 devices: 3 OK, 1 FAIL (ttyB: Error receiving reset ACK - TIMEOUT)";
    // Every failed device is named, joined by "; ". A reason may hold colons itself and is passed
    // on unchanged.
    QTest::newRow("every failed one, in port order")
        << QStringList{"A1", "CM download failed: code 9: the loader refused a block", "B2", "OK", "C3",
                       "stopped (Control+C)"}
        << "3 devices: 1 OK, 2 FAIL (A1: CM download failed: code 9: the loader refused a block; "
           "C3: stopped (Control+C))";
    QTest::newRow("all OK") << QStringList{"ttyA", "OK", "ttyB", "OK"} << "2 devices: 2 OK, 0 FAIL";
}

void TestRunLog::stationSummary()
{
    QFETCH(QStringList, ends);
    QFETCH(QString, summary);
    QVector<DeviceEnd> devices;
    // The list is read in pairs, so {"ttyA", "OK"} makes one device. A device that is OK gets an
    // empty reason.
    for (int i = 0; i + 1 < ends.size(); i += 2) {
        const bool ok = ends[i + 1] == "OK";
        devices.push_back({ends[i], ok, ok ? QString() : ends[i + 1]});
    }
    QCOMPARE(station_summary(devices), summary);
}

void TestRunLog::portSlot_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("slot");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("slotOk");
    // Without a slot the name is empty, and an empty name does not pass slot_name_ok(). The false
    // in this row therefore does not mean a bad port.
    QTest::newRow("a name") << "ttyUSB0" << "" << "ttyUSB0" << false;
    QTest::newRow("a path") << "/dev/ttyS1" << "" << "/dev/ttyS1" << false;
    QTest::newRow("a slot and a by-id path")
        << "A1=/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0" << "A1"
        << "/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0" << true;
    QTest::newRow("a slot and a name") << "bay-2.left=ttyUSB3" << "bay-2.left" << "ttyUSB3" << true;
    // A slash before the "=" shows that the "=" belongs to a path. In the by-id row the slashes
    // come after it, so the part before it is a slot.
    QTest::newRow("'=' inside a path is the path's") << "/tmp/a=b/tty" << "" << "/tmp/a=b/tty" << false;
    // With nothing before the "=" the value is not split, and the sign stays part of the path.
    QTest::newRow("no slot before '='") << "=ttyUSB0" << "" << "=ttyUSB0" << false;
    // Splitting and judging are separate steps: the slot is still cut off as written, and only
    // slot_name_ok() refuses it. Dots and dashes pass, as "bay-2.left" shows, but spaces and
    // brackets do not.
    QTest::newRow("a slot that cannot stand in a prefix") << "A 1=ttyUSB0" << "A 1" << "ttyUSB0" << false;
    QTest::newRow("a slot with a bracket") << "A]=ttyUSB0" << "A]" << "ttyUSB0" << false;
}

void TestRunLog::portSlot()
{
    QFETCH(QString, value);
    QFETCH(QString, slot);
    QFETCH(QString, path);
    QFETCH(bool, slotOk);
    const PortArg port = parse_port_arg(value);
    QCOMPARE(port.slot, slot);
    QCOMPARE(port.path, path);
    QCOMPARE(slot_name_ok(port.slot), slotOk);
}

QTEST_GUILESS_MAIN(TestRunLog)
#include "test_run_log.moc"
