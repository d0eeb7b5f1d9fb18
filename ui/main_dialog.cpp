#include "main_dialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStringList>
#include <QSysInfo>
#include <QUuid>

#include <cstring>

#include "main_dialog_form.h"
#include "port_combo_box.h"
#include "bundle/bundle.h"
#include "runlog/run_log.h"
#include "serial/console.h"
#include "serial/port_io.h"
#include "serial/serial.h"
#include "session/job_record.h"
#include "worker/control_frame.h"
#include "worker/port_list.h"

using namespace torvane;

namespace {

const char kVersion[] = "0.33";
const char kTitlePrefix[] = "Torvane_Download_AP version ";

constexpr int kJobBaud = kOpenBaud;
constexpr int kWidth = 686;
constexpr int kHeightPanelHidden = 310;
constexpr int kHeightPanelShown = 380;
constexpr int kInfoYPanelHidden = 270;
constexpr int kInfoYPanelShown = 340;
constexpr int kDotTrailLength = 120;

enum : uint8_t { kKeyControl = 1, kKeyAlt = 2, kKeyShift = 4, kKeyChord = 7 };

const char kToolName[] = "Torvane_Download_AP";
// What the window's records and log say of a job its operator stopped.
const char kStoppedByOperator[] = "stopped by operator";
// The port opener's answer before the worker has tried it.
constexpr int kPortNotTried = 1;
// A job's end on record once the operator has stopped it: the window is closing.
constexpr int kRecordEndStoppedWaitMs = 1000;

const char kHighlightStyle[] = "QLabel { background-color : yellow;}";
const char kNormalStyle[] = "QLabel { background-color : none;}";

// Qt turns an INI value of the form @Variant(...) or @DateTime(...) into an
// object read from a binary stream, and a crafted one makes it allocate
// without bound. This file never holds such values, so one that seems to is
// not used. The check undoes quotes, line joins and escapes the way the INI
// reader may, so no spelling of those words gets past it.
bool holds_stream_value(const QByteArray &ini)
{
    QByteArray plain;
    plain.reserve(ini.size());
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    const auto digit = [](char c) { return uint(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
    for (int i = 0; i < ini.size(); ++i) {
        const char c = ini[i];
        if (c == '"')
            continue;
        if (c != '\\' || i + 1 >= ini.size()) {
            plain += c;
            continue;
        }
        const char e = ini[++i];
        if (e == '\n' || e == '\r') {
            if (e == '\r' && i + 1 < ini.size() && ini[i + 1] == '\n')
                ++i;
        } else if (e == 'x' || e == 'X' || (e >= '0' && e <= '7')) {
            const bool isHex = e == 'x' || e == 'X';
            uint value = isHex ? 0 : uint(e - '0');
            while (i + 1 < ini.size() && (isHex ? hex(ini[i + 1]) : (ini[i + 1] >= '0' && ini[i + 1] <= '7'))) {
                const char d = ini[++i];
                value = value * (isHex ? 16 : 8) + digit(d);
                value &= 0xFFFF;
            }
            plain += value < 0x80 ? char(value) : '?';
        } else {
            plain += e;
        }
    }
    return plain.contains("Variant(") || plain.contains("DateTime(");
}

// The box a phase shows for an image it cannot even read; none for one it refuses.
const char *image_box_text(const ImageFault &fault)
{
    if (fault.path.isEmpty()) {
        switch (fault.chip) {
        case ChipMaster: return "Master file path not found!";
        case ChipCM: return "CM file path not found!";
        default: return "DSP file path not found!";
        }
    }
    QFile file(fault.path);
    return file.open(QIODevice::ReadOnly) ? nullptr : "File open error!";
}

QStringList port_names()
{
    QStringList names;
    const auto ports = available_ports();
    for (const PortEntry &port : ports)
        names << port.name;
    return names;
}

} // namespace

MainDialog::MainDialog(QWidget *parent, torvane::Clock &jobTime)
    : QDialog(parent), ui(new Ui_MainDialog), jobClock(jobTime, stopFlag)
{
    JobSettings.MasterPath.clear();
    JobSettings.CMPath.clear();
    JobSettings.DSPPath.clear();

    ui->setupUi(this);
    setWindowTitle(QLatin1String(kTitlePrefix) + QLatin1String(kVersion));

    const QString settingsPath = QDir::currentPath() + QStringLiteral("/Save.ini");
    {
        QFile file(settingsPath);
        settingsRefused = file.open(QIODevice::ReadOnly) && holds_stream_value(file.readAll());
        if (settingsRefused)
            qWarning("Save.ini not used: it holds a value that is not a setting of this tool");
    }
    settings = new QSettings(settingsPath, QSettings::IniFormat);
    QString password; // the CM boot ROM password: read when present, never written back
    if (!settingsRefused) {
        settings->beginGroup(QStringLiteral("ENABLE_STATE"));
        JobSettings.MasterEnable = settings->value(QStringLiteral("MASTER")).toBool();
        JobSettings.CMEnable = settings->value(QStringLiteral("CM")).toBool();
        JobSettings.DSPEnable = settings->value(QStringLiteral("DSP")).toBool();
        settings->endGroup();
        password = settings->value(QStringLiteral("CM/BOOT_PASSWORD")).toString();
        settings->beginGroup(QStringLiteral("FILE_PATH"));
        JobSettings.MasterPath = settings->value(QStringLiteral("MASTER")).toString();
        JobSettings.CMPath = settings->value(QStringLiteral("CM")).toString();
        JobSettings.DSPPath = settings->value(QStringLiteral("DSP")).toString();
        settings->endGroup();
        recordsStore = settings->value(QStringLiteral("RECORDS/STORE")).toString().trimmed();
        settings->beginGroup(QStringLiteral("BUNDLE"));
        bundleFile = settings->value(QStringLiteral("FILE")).toString().trimmed();
        bundleKey = settings->value(QStringLiteral("TRUSTED_KEY")).toString().trimmed();
        bundleRequired = settings->value(QStringLiteral("REQUIRED")).toBool();
        settings->endGroup();
    }

    setFixedSize(size());

    apply_row(ui->Master_lineEdit, ui->Master_pushButton, ui->Master_checkBox, JobSettings.MasterEnable,
              JobSettings.MasterEnable);
    apply_row(ui->CM_lineEdit, ui->CM_pushButton, ui->CM_checkBox, JobSettings.CMEnable, JobSettings.CMEnable);
    apply_row(ui->DSP_lineEdit, ui->DSP_pushButton, ui->DSP_checkBox, JobSettings.DSPEnable, JobSettings.DSPEnable);

    uint8_t bootPassword[kBootPasswordBytes];
    if (!password.isEmpty() && parse_boot_password(password.toLatin1(), bootPassword))
        worker.set_boot_password(bootPassword);

    ui->Master_lineEdit->setText(JobSettings.MasterPath);
    ui->CM_lineEdit->setText(JobSettings.CMPath);
    ui->DSP_lineEdit->setText(JobSettings.DSPPath);

    fill_port_list();
    ui->ComPort_comboBox->beforePopup = [this] { fill_port_list(); };

    // As torvane-flash's Control+C: a stopped job still runs its tail, which
    // returns the device to its application and closes the port. What the
    // open answered tells the operator why a port could not be had.
    worker.set_clock(&jobClock);
    worker.set_port_opener(
        [this, inner = cancellable_opener(stopFlag, [this](const std::string &name, int baud, PortIo **out) {
             return openPort(name, baud, out);
         })](const std::string &name, int baud, PortIo **out) {
            const int rc = inner(name, baud, out);
            openResult.store(rc);
            return rc;
        });

    connect(&worker, SIGNAL(ProcessFinishSignals()), this, SLOT(ProcessFinishSolt()));
    connect(&worker, SIGNAL(PopupMsgSignals(char,const char*)), this, SLOT(PopUpMessage(char,const char*)));
    connect(&worker, SIGNAL(ChipIDSignal(int)), this, SLOT(ChipIDSolt(int)));
    connect(&worker, SIGNAL(StatusSignal(int,int)), this, SLOT(StatusSolt(int,int)));

    show_serial_panel(false);

    KeyBits = 0;
    SerialPanelShown = false;
    SerialRequest.ReadRequest = false;
    SerialRequest.WriteRequest = false;
    SerialRequest.SerialLength = 0;
}

MainDialog::~MainDialog()
{
    // The worker reads and writes the records through pointers: they must not
    // go while a job still runs (a close stops it first, but be sure).
    worker.wait();
    conclude_job();
    if (recorder)
        recorder->close();
    save_settings();
    delete ui;
    JobSettings.MasterPath.clear();
    JobSettings.CMPath.clear();
    JobSettings.DSPPath.clear();
    delete settings;
}

void MainDialog::save_settings()
{
    JobSettings.MasterEnable = ui->Master_checkBox->checkState() != Qt::Unchecked;
    JobSettings.CMEnable = ui->CM_checkBox->checkState() != Qt::Unchecked;
    JobSettings.DSPEnable = ui->DSP_checkBox->checkState() != Qt::Unchecked;
    // A file left unread is left as it is: writing merges with what it holds.
    if (settingsRefused)
        return;

    settings->beginGroup(QStringLiteral("ENABLE_STATE"));
    settings->setValue(QStringLiteral("MASTER"), JobSettings.MasterEnable);
    settings->setValue(QStringLiteral("CM"), JobSettings.CMEnable);
    settings->setValue(QStringLiteral("DSP"), JobSettings.DSPEnable);
    settings->endGroup();

    // An unticked row keeps the path of an earlier run in the file.
    settings->beginGroup(QStringLiteral("FILE_PATH"));
    if (JobSettings.MasterEnable)
        settings->setValue(QStringLiteral("MASTER"), JobSettings.MasterPath);
    if (JobSettings.CMEnable)
        settings->setValue(QStringLiteral("CM"), JobSettings.CMPath);
    if (JobSettings.DSPEnable)
        settings->setValue(QStringLiteral("DSP"), JobSettings.DSPPath);
    settings->endGroup();
    settings->sync();
}

void MainDialog::fill_port_list()
{
    QComboBox *box = ui->ComPort_comboBox;
    const QStringList names = port_names();
    QStringList shown;
    for (int i = 0; i < box->count(); ++i)
        shown << box->itemText(i);
    if (shown == names)
        return;
    // The port chosen stays chosen while it is there.
    const QString chosen = box->currentText();
    box->clear();
    box->addItems(names);
    const int keep = names.indexOf(chosen);
    box->setCurrentIndex(keep >= 0 ? keep : 0);
}

void MainDialog::show_serial_panel(bool show)
{
    ui->Serial_lineEdit->setVisible(show);
    ui->Serial_Read_pushButton->setVisible(show);
    ui->Serial_Write_pushButton->setVisible(show);
    ui->Serail_Label->setVisible(show);
    ui->Info_lineEdit->setGeometry(40, show ? kInfoYPanelShown : kInfoYPanelHidden, 621, 20);
    setFixedSize(kWidth, show ? kHeightPanelShown : kHeightPanelHidden);
    SerialPanelShown = show;
}

void MainDialog::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Control: KeyBits |= kKeyControl; break;
    case Qt::Key_Alt: KeyBits |= kKeyAlt; break;
    case Qt::Key_Shift: KeyBits |= kKeyShift; break;
    default: break;
    }
    if (KeyBits == kKeyChord)
        show_serial_panel(!SerialPanelShown);
    // Not passed on: the dialog's own handling would close the window on Escape.
}

void MainDialog::keyReleaseEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Control: KeyBits &= uint8_t(~kKeyControl); break;
    case Qt::Key_Alt: KeyBits &= uint8_t(~kKeyAlt); break;
    case Qt::Key_Shift: KeyBits &= uint8_t(~kKeyShift); break;
    default: break;
    }
}

void MainDialog::closeEvent(QCloseEvent *event)
{
    // Tearing the window down would take the job's records from under the
    // worker: a close while a job runs stops it, and the job's end closes.
    if (worker.isRunning()) {
        event->ignore();
        if (stopRequested || !confirm_stop())
            return;
        if (worker.isRunning()) { // it may have ended while the box was open
            stopRequested = true;
            stopFlag.cancel(); // no "Ready" nor "Download OK!!" for a job that was stopped
            return;
        }
        event->accept();
    }
    QDialog::closeEvent(event);
}

bool MainDialog::confirm_stop()
{
    QMessageBox box(QMessageBox::Question, tr("Warning"), tr("A job is running. Stop it and close the window?"),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    closeQuestion = &box;
    const int answer = box.exec();
    closeQuestion = nullptr;
    return answer == QMessageBox::Yes;
}

void MainDialog::dismiss_close_question()
{
    if (closeQuestion)
        closeQuestion->done(QMessageBox::No);
}

void MainDialog::apply_row(QLineEdit *lineEdit, QPushButton *browse, QCheckBox *checkBox, bool &enable,
                           bool selected)
{
    lineEdit->setEnabled(selected);
    browse->setEnabled(selected);
    checkBox->setChecked(selected);
    enable = selected;
}

void MainDialog::on_Master_checkBox_stateChanged(int state)
{
    apply_row(ui->Master_lineEdit, ui->Master_pushButton, ui->Master_checkBox, JobSettings.MasterEnable,
              state != 0);
}

void MainDialog::on_CM_checkBox_stateChanged(int state)
{
    apply_row(ui->CM_lineEdit, ui->CM_pushButton, ui->CM_checkBox, JobSettings.CMEnable, state != 0);
}

void MainDialog::on_DSP_checkBox_stateChanged(int state)
{
    apply_row(ui->DSP_lineEdit, ui->DSP_pushButton, ui->DSP_checkBox, JobSettings.DSPEnable, state != 0);
}

void MainDialog::browse(QLineEdit *lineEdit, QString &path)
{
    // An empty path gives an empty folder part, which QDir takes as the current folder.
    const QString startDir = QDir(QFileInfo(lineEdit->text()).path()).absolutePath();
    const QString name = QFileDialog::getOpenFileName(this, tr("Select File"), startDir, tr("Binary Files(*.bin)"));
    if (name.isEmpty())
        return;
    lineEdit->clear();
    lineEdit->setText(name);
    path = lineEdit->text();
}

void MainDialog::on_Master_pushButton_clicked() { browse(ui->Master_lineEdit, JobSettings.MasterPath); }
void MainDialog::on_CM_pushButton_clicked() { browse(ui->CM_lineEdit, JobSettings.CMPath); }
void MainDialog::on_DSP_pushButton_clicked() { browse(ui->DSP_lineEdit, JobSettings.DSPPath); }

void MainDialog::lock_controls()
{
    ui->Master_pushButton->setEnabled(false);
    ui->CM_pushButton->setEnabled(false);
    ui->DSP_pushButton->setEnabled(false);
    ui->Master_checkBox->setEnabled(false);
    ui->CM_checkBox->setEnabled(false);
    ui->DSP_checkBox->setEnabled(false);
    ui->ComPort_comboBox->setEnabled(false);
    ui->Process_pushButton->setEnabled(false);
    ui->Serial_lineEdit->setEnabled(false);
    ui->Serial_Read_pushButton->setEnabled(false);
    ui->Serial_Write_pushButton->setEnabled(false);
}

void MainDialog::on_Process_pushButton_clicked()
{
    // A download from the click on: a bundle refused before its job is one.
    session = std::make_unique<JobSession>(JobSetup(), stopFlag, nullptr);
    lock_controls();
    if (take_images())
        start_job_logged();
}

bool MainDialog::take_images()
{
    jobRelease = ReleaseFacts();
    bundleDir.reset();
    if (bundleFile.isEmpty() || bundleKey.isEmpty()) {
        if (!bundleFile.isEmpty()) {
            refuse_download(tr("bundle %1: no trusted key to check it against (Save.ini [BUNDLE] TRUSTED_KEY)")
                                .arg(bundleFile));
            return false;
        }
        if (bundleRequired) {
            refuse_download(tr("this station takes signed release bundles only (Save.ini [BUNDLE] REQUIRED): "
                               "loose image files refused"));
            return false;
        }
        JobSettings.MasterPath = ui->Master_lineEdit->text();
        JobSettings.CMPath = ui->CM_lineEdit->text();
        JobSettings.DSPPath = ui->DSP_lineEdit->text();
        return true;
    }
    // Checked whole at every job, as torvane-flash does: a bundle replaced
    // on its share between two jobs is never taken on an earlier check.
    bundleDir = std::make_unique<QTemporaryDir>();
    torvane::JobSettings taken;
    BundleManifest manifest;
    QString why;
    if (!take_bundle(bundleFile, bundleKey, *bundleDir, &taken, &manifest, &why)) {
        bundleDir.reset();
        refuse_download(tr("bundle %1: %2").arg(bundleFile, why));
        return false;
    }
    jobRelease.name = manifest.name;
    jobRelease.version = manifest.version;
    jobRelease.bundle = QFileInfo(bundleFile).absoluteFilePath();
    // The rows ticked choose; a processor the bundle lacks is not programmed.
    const struct {
        bool &take;
        bool ticked;
        const QString &path;
        QLineEdit *shown;
        int chip;
    } rows[] = {{taken.MasterEnable, JobSettings.MasterEnable, taken.MasterPath, ui->Master_lineEdit, ChipMaster},
                {taken.CMEnable, JobSettings.CMEnable, taken.CMPath, ui->CM_lineEdit, ChipCM},
                {taken.DSPEnable, JobSettings.DSPEnable, taken.DSPPath, ui->DSP_lineEdit, ChipDSP}};
    for (const auto &row : rows) {
        row.shown->setText(row.path.isEmpty() ? QString() : bundle_image_name(jobRelease.bundle, row.chip));
        row.take = row.take && row.ticked;
    }
    bundleJob = taken;
    return true;
}

void MainDialog::refuse_download(const QString &line)
{
    openResult.store(kPortNotTried);
    session->refuse();
    say(line);
    PopUpMessage(PopupError, "File open error!");
    ui->Processing_label->setText(tr(session->state_word()));
    ProcessFinishSolt();
    ui->Info_lineEdit->setText(line);
}

void MainDialog::on_Serial_Read_pushButton_clicked()
{
    lock_controls();
    ui->Info_lineEdit->clear();
    ui->Serial_lineEdit->clear();
    SerialRequest.ReadRequest = true;
    SerialRequest.WriteRequest = false;
    start_job_logged();
}

void MainDialog::on_Serial_Write_pushButton_clicked()
{
    lock_controls();
    ui->Info_lineEdit->clear();
    const QByteArray bytes = ui->Serial_lineEdit->text().toLocal8Bit();
    if (bytes.size() > kSerialMaxLength) {
        ui->Info_lineEdit->setText(tr("Serial number Error"));
        ui->Serial_lineEdit->clear();
        ui->Serial_lineEdit->setEnabled(true);
        ui->Serial_Read_pushButton->setEnabled(true);
        ui->Serial_Write_pushButton->setEnabled(true);
        return;
    }
    SerialRequest.SerialLength = bytes.size();
    std::memcpy(SerialRequest.SerialBuffer, bytes.constData(), size_t(bytes.size()));
    SerialRequest.ReadRequest = false;
    SerialRequest.WriteRequest = true;
    start_job_logged();
}

void MainDialog::start_job_logged()
{
    const QString port = ui->ComPort_comboBox->currentText();
    const JobKind kind = job_kind(SerialRequest);
    if (kind != JobKind::Download)
        jobRelease = ReleaseFacts();
    torvane::JobSettings *job = jobRelease.known() ? &bundleJob : &JobSettings;
    JobSetup setup;
    setup.kind = kind;
    setup.port = port;
    setup.runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    setup.operatorName = login_name();
    setup.station = QSysInfo::machineHostName();
    setup.release = jobRelease;
    setup.images = kind == JobKind::Download ? job_images(*job, jobRelease) : QVector<ImageIdentity>();
    setup.toWrite = kind == JobKind::WriteSerial ? serial_number_or_null(SerialRequest) : QString();
    setup.stoppedReason = QString::fromLatin1(kStoppedByOperator);
    openResult.store(kPortNotTried);

    // No job without its record: a store that cannot take it stops the job
    // here, before the log and before any byte. The job's end reads as a
    // failure, never as the last download's result.
    QString why;
    const bool recorded = !recordsStore.isEmpty();
    const bool opened = !recorded || open_records(&why);
    session = std::make_unique<JobSession>(setup, stopFlag, recorded && opened ? recorder.get() : nullptr);
    if (!opened || !session->begin_record(&why)) {
        session->refuse();
        SerialRequest.ReadRequest = false;
        SerialRequest.WriteRequest = false;
        ProcessFinishSolt();
        // The store by its shown name: the address may hold a user name.
        ui->Info_lineEdit->setText(tr("Job not started: records %1: %2").arg(recordsShown, why));
        return;
    }

    const QString dir = QFileInfo(settings->fileName()).absolutePath() + QStringLiteral("/logs");
    QDir().mkpath(dir); // a folder that cannot be made shows as a log that cannot be written
    session->open_log(new_run_log_path(dir), QLatin1String(kToolName), worker,
                  kind == JobKind::WriteSerial ? serial_number_of(SerialRequest).toUtf8() : QByteArray());
    session->log().capture_console();
    trim_run_logs(dir, kKeptRunLogs);

    SerialHooks hooks;
    if (session->on_record() && kind == JobKind::WriteSerial)
        hooks.chooseNumber = [this](const torvane::SerialRequest *, torvane::SerialRequest &request) { return number_on_record(request); };
    worker.set_serial_hooks(std::move(hooks));

    // Every ticked image checked as its phase will check it, before the port:
    // a bad file found after the Master was programmed leaves a device half done.
    if (kind == JobKind::Download) {
        const QVector<ImageFault> faults = image_faults(*job);
        if (!faults.isEmpty()) {
            refuse_images(faults);
            return;
        }
    }
    worker.start_job(port, kJobBaud, job, &SerialRequest);
}

bool MainDialog::open_records(QString *why)
{
    if (recorder)
        return true;
    // The window waits on its own thread: a store on the station's disk
    // answers in milliseconds, and every wait is bounded.
    const CancelFlag never;
    Recorder::Answer answer;
    RecordsAddress address;
    recordsShown = tr("of Save.ini");
    if (parse_records_address(recordsStore, &address, why) != RecordsStatus::Ok)
        return false;
    recordsShown = address.shown;
    recorder = std::make_unique<Recorder>(QLatin1String(kToolName));
    switch (recorder->open(address, never, &answer)) {
    case Recorder::Wait::Answered:
        if (answer.status == RecordsStatus::Ok)
            return true;
        *why = answer.why;
        recorder.reset();
        return false;
    case Recorder::Wait::TimedOut:
    case Recorder::Wait::Stopped:
        *why = tr("no answer in %1 s").arg(kRecordsOpenWaitMs / 1000);
        // Its thread still waits on the store and cannot be joined: it is
        // left to the process's end, and the next job tries anew.
        (void)recorder.release();
        return false;
    }
    return false;
}

bool MainDialog::number_on_record(torvane::SerialRequest &request)
{
    const JobSession::NumberChoice choice =
        session->choose_number(nullptr, serial_number_of(request), false, kRecordsCallWaitMs);
    if (!choice.ok)
        say(choice.line);
    return choice.ok;
}

void MainDialog::say(const QString &line)
{
    session->say(line);
    console_printf(ConsoleErr, "%s: %s\n", kToolName, line.toLocal8Bit().constData());
    console_flush(ConsoleErr);
}

void MainDialog::refuse_images(const QVector<ImageFault> &faults)
{
    session->refuse();
    QStringList lines;
    for (const ImageFault &fault : faults) {
        const QString line =
            QStringLiteral("%1 image %2: %3").arg(QLatin1String(processor_name(fault.chip)), fault.path, fault.reason);
        lines << line;
        say(line); // into the run log, as the core's error lines go
    }
    // The box of the first bad image's phase, where the run would have stopped.
    if (const char *text = image_box_text(faults.first()))
        PopUpMessage(PopupError, text);
    ui->Processing_label->setText(tr(session->state_word()));
    ProcessFinishSolt();
    // After the job's end, unless a record that failed said more.
    if (ui->Info_lineEdit->text().isEmpty())
        ui->Info_lineEdit->setText(lines.join(QStringLiteral("; ")));
}

void MainDialog::conclude_job()
{
    if (!session->logging())
        return;
    const JobSummary summary = session->log().summary();
    // Not from the request: the worker clears WriteRequest when the port fails.
    const JobKind kind = session->setup().kind;
    const bool ok = session->ok(SerialRequest);
    const qint64 durationMs = session->log().elapsed_ms();
    const QString logPath = session->log().writable() ? session->log().path() : QString();
    // A download of the window writes no number.
    session->finish_log(ok, kind == JobKind::Download ? QString() : serial_number_of(SerialRequest), false);

    QString why;
    if (session->on_record() && !record_end(ok, summary, durationMs, logPath, &why)) {
        // No programmed device without its record.
        const bool programmed = ok && kind != JobKind::ReadSerial;
        ui->Info_lineEdit->setText(tr("records: %1 not on record in %2: %3")
                                       .arg(programmed ? tr("the device is programmed but its job is") : tr("the job is"),
                                            recorder->store(), why));
        ui->Processing_label->setText(tr("Fail"));
    } else if (!ok && !session->unopened() && !(kind == JobKind::WriteSerial && SerialRequest.WriteRequest)) {
        ui->Info_lineEdit->setText(failure_text(session->reason(summary, ok, worker.line_gone())));
    }
}

bool MainDialog::record_end(bool ok, const JobSummary &summary, qint64 durationMs, const QString &logPath,
                            QString *why)
{
    const JobKind kind = session->setup().kind;
    JobEndFacts facts;
    facts.summary = summary;
    facts.durationMs = durationMs;
    if (kind == JobKind::ReadSerial)
        facts.serialNumber = ok ? serial_number_of(SerialRequest) : QString();
    else if (kind == JobKind::WriteSerial)
        facts.serialNumber = session->setup().toWrite;
    // The worker's read-back belongs to this job only when it ran.
    if (!session->unopened() && worker.heardBack.ReplyReceived)
        facts.serialAfter = serial_number_or_null(worker.heardBack);
    facts.logPath = logPath;
    const int ticket = session->finish_record(facts, ok, worker.line_gone());
    const CancelFlag never;
    Recorder::Answer answer;
    const int waitMs = session->stopped() ? kRecordEndStoppedWaitMs : kRecordsCallWaitMs;
    switch (recorder->wait(ticket, waitMs, never, &answer)) {
    case Recorder::Wait::Answered:
        if (answer.status == RecordsStatus::Ok)
            return true;
        *why = answer.why;
        return false;
    case Recorder::Wait::TimedOut:
    case Recorder::Wait::Stopped: break;
    }
    *why = tr("the store did not answer in %1 s").arg(waitMs / 1000);
    return false;
}

QString MainDialog::failure_text(const QString &reason) const
{
    if (session->stopped())
        return reason;
    const int rc = openResult.load();
    if (rc != kPortNotTried && rc != PORT_OK) {
        const QString port = session->setup().port;
        if (port.isEmpty())
            return tr("No port chosen");
        return tr("Cannot open port %1: %2").arg(port, QString::fromLatin1(open_error_text(rc)));
    }
    return reason;
}

void MainDialog::StatusSolt(int state, int Status)
{
    if (state == LastState) {
        DotCount = (DotCount + 1) % kDotTrailLength;
    } else {
        LastState = state;
        DotCount = 0;
    }
    const QString trail(DotCount, QLatin1Char('.'));

    session->status(state);
    switch (state) {
    case Progress:
        ui->Processing_label->setText(QString::number(Status) + QLatin1Char('%'));
        ui->Info_lineEdit->setText(tr("Processing") + trail);
        if (Status == 100) {
            ui->Processing_label->setText(tr("Ready"));
            ui->Info_lineEdit->clear();
        }
        break;
    case Erasing:
        ui->Info_lineEdit->setText(tr("Erasing") + trail);
        break;
    case WaitReady:
        ui->Info_lineEdit->setText(tr(wait_ready_text(Status)));
        break;
    default:
        break;
    }
}

void MainDialog::ChipIDSolt(int id)
{
    if (id == ChipDone) // the box that may follow must not land on a stale question
        dismiss_close_question();
    ui->Master_Label->setStyleSheet(QLatin1String(kNormalStyle));
    ui->CM_Label->setStyleSheet(QLatin1String(kNormalStyle));
    ui->DSP_Label->setStyleSheet(QLatin1String(kNormalStyle));

    session->chip(id);
    switch (id) {
    case ChipMaster: ui->Master_Label->setStyleSheet(QLatin1String(kHighlightStyle)); break;
    case ChipCM: ui->CM_Label->setStyleSheet(QLatin1String(kHighlightStyle)); break;
    case ChipDSP: ui->DSP_Label->setStyleSheet(QLatin1String(kHighlightStyle)); break;
    default: break;
    }

    ui->Processing_label->setText(tr(session->state_word()));
    if (session->download_ok_due(id))
        PopUpMessage(PopupInformation, kDownloadOkText);
    ui->Info_lineEdit->clear();
}

void MainDialog::PopUpMessage(char type, const char *text)
{
    // Before the box: the end of the run arrives while it is open, and a
    // download that could not even open its port must not end on "Ready".
    session->popup(type);
    QMessageBox::information(this, tr(popup_title(type)), tr(text ? text : ""), QMessageBox::Ok,
                             QMessageBox::NoButton);
}

void MainDialog::ProcessFinishSolt()
{
    dismiss_close_question();
    worker.wait();

    if (SerialRequest.ReadRequest) {
        SerialRequest.ReadRequest = false;
        ui->Serial_lineEdit->setText(serial_number_of(SerialRequest));
    }
    if (SerialRequest.WriteRequest) {
        const bool written = serial_number_written(SerialRequest);
        ui->Info_lineEdit->setText(tr(write_serial_text(written)));
    }
    // After the lines above, which a record that failed overrides.
    conclude_job();
    SerialRequest.WriteRequest = false;
    bundleDir.reset(); // the worker has ended: nothing reads its copies now

    if (JobSettings.MasterEnable)
        ui->Master_pushButton->setEnabled(true);
    if (JobSettings.CMEnable)
        ui->CM_pushButton->setEnabled(true);
    if (JobSettings.DSPEnable)
        ui->DSP_pushButton->setEnabled(true);
    ui->Master_checkBox->setEnabled(true);
    ui->CM_checkBox->setEnabled(true);
    ui->DSP_checkBox->setEnabled(true);
    ui->ComPort_comboBox->setEnabled(true);
    ui->Process_pushButton->setEnabled(true);
    ui->Serial_lineEdit->setEnabled(true);
    ui->Serial_Read_pushButton->setEnabled(true);
    ui->Serial_Write_pushButton->setEnabled(true);
    if (stopRequested)
        close();
}
