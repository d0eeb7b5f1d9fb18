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

#include <cstring>

#include "main_dialog_form.h"
#include "runlog/run_log.h"
#include "worker/port_list.h"

using namespace torvane;

namespace {

const char kVersion[] = "0.33";
const char kTitlePrefix[] = "Torvane_Download_AP version ";

constexpr int kJobBaud = 9600;
constexpr int kWidth = 686;
constexpr int kHeightPanelHidden = 310;
constexpr int kHeightPanelShown = 380;
constexpr int kInfoYPanelHidden = 270;
constexpr int kInfoYPanelShown = 340;
constexpr int kDotTrailLength = 120;

enum : uint8_t { kKeyControl = 1, kKeyAlt = 2, kKeyShift = 4, kKeyChord = 7 };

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

QStringList port_names()
{
    QStringList names;
    const auto ports = available_ports();
    for (const PortEntry &port : ports)
        names << port.name;
    return names;
}

} // namespace

MainDialog::MainDialog(QWidget *parent) : QDialog(parent), ui(new Ui_MainDialog)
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

    // As torvane-flash's Control+C: a stopped job still runs its tail, which
    // returns the device to its application and closes the port.
    worker.set_clock(&jobClock);
    worker.set_port_opener(cancellable_opener(stopFlag));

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
    finish_run_log();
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
    const QStringList names = port_names();
    for (const QString &name : names)
        ui->ComPort_comboBox->addItem(name);
    ui->ComPort_comboBox->setCurrentIndex(0);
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
            DownloadOk = false; // no "Ready" nor "Download OK!!" for a job that was stopped
            stopFlag.cancel();
            return;
        }
        event->accept();
    }
    QDialog::closeEvent(event);
}

bool MainDialog::confirm_stop()
{
    return QMessageBox::question(this, tr("Warning"), tr("A job is running. Stop it and close the window?"),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
           == QMessageBox::Yes;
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
    DownloadOk = true;
    ChipSeen = false;
    lock_controls();
    JobSettings.MasterPath = ui->Master_lineEdit->text();
    JobSettings.CMPath = ui->CM_lineEdit->text();
    JobSettings.DSPPath = ui->DSP_lineEdit->text();
    start_job_logged();
}

void MainDialog::on_Serial_Read_pushButton_clicked()
{
    lock_controls();
    ui->Info_lineEdit->clear();
    ui->Serial_lineEdit->clear();
    SerialRequest.ReadRequest = true;
    SerialRequest.WriteRequest = false;
    // The worker ends a serial-number job whose port failed like a download;
    // that end must read as a failure, not as the last download's result.
    DownloadOk = false;
    ChipSeen = false;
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
    DownloadOk = false;
    ChipSeen = false;
    start_job_logged();
}

void MainDialog::start_job_logged()
{
    const QString port = ui->ComPort_comboBox->currentText();
    const JobKind kind = job_kind(SerialRequest);
    const QString dir = QFileInfo(settings->fileName()).absolutePath() + QStringLiteral("/logs");
    QDir().mkpath(dir); // a folder that cannot be made shows as a log that cannot be written
    // The plain clock: a stopped job's leaps must not reach the log's stamps.
    runLog = std::make_unique<RunLog>(real_clock());
    runLog->begin(new_run_log_path(dir), QStringLiteral("Torvane_Download_AP"), port, kind,
                  kind == JobKind::Download ? identify_images(JobSettings) : QVector<ImageIdentity>(),
                  kind == JobKind::WriteSerial ? serial_number_of(SerialRequest).toUtf8() : QByteArray());
    runLog->attach(worker);
    runLog->capture_console();
    trim_run_logs(dir, kKeptRunLogs);
    worker.start_job(port, kJobBaud, &JobSettings, &SerialRequest);
}

void MainDialog::finish_run_log()
{
    if (!runLog)
        return;
    // Not from the request: the worker clears WriteRequest when the port fails.
    const JobKind kind = runLog->kind();
    const bool ok = job_ok(kind, runLog->summary().failed || stopRequested, SerialRequest);
    runLog->finish(ok, serial_result_lines(kind, ok, serial_number_of(SerialRequest)));
    runLog.reset();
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

    switch (state) {
    case Progress:
        ui->Processing_label->setText(QString::number(Status) + QLatin1Char('%'));
        ui->Info_lineEdit->setText(tr("Processing") + trail);
        if (Status == 100) {
            ui->Processing_label->setText(tr("Ready"));
            ui->Info_lineEdit->clear();
        }
        break;
    case Failed:
        DownloadOk = false;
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
    ui->Master_Label->setStyleSheet(QLatin1String(kNormalStyle));
    ui->CM_Label->setStyleSheet(QLatin1String(kNormalStyle));
    ui->DSP_Label->setStyleSheet(QLatin1String(kNormalStyle));

    switch (id) {
    case ChipMaster:
        ui->Master_Label->setStyleSheet(QLatin1String(kHighlightStyle));
        ChipSeen = true;
        break;
    case ChipCM:
        ui->CM_Label->setStyleSheet(QLatin1String(kHighlightStyle));
        ChipSeen = true;
        break;
    case ChipDSP:
        ui->DSP_Label->setStyleSheet(QLatin1String(kHighlightStyle));
        ChipSeen = true;
        break;
    default:
        break;
    }

    if (DownloadOk) {
        ui->Processing_label->setText(tr("Ready"));
        if (id == ChipDone && ChipSeen)
            PopUpMessage(PopupInformation, "Download OK!!");
    } else {
        ui->Processing_label->setText(tr("Fail"));
    }
    ui->Info_lineEdit->clear();
}

void MainDialog::PopUpMessage(char type, const char *text)
{
    // Before the box: the end of the run arrives while it is open, and a
    // download that could not even open its port must not end on "Ready".
    if (popup_fails_job(type))
        DownloadOk = false;
    QMessageBox::information(this, tr(popup_title(type)), tr(text ? text : ""), QMessageBox::Ok,
                             QMessageBox::NoButton);
}

void MainDialog::ProcessFinishSolt()
{
    worker.wait();
    finish_run_log();

    if (SerialRequest.ReadRequest) {
        SerialRequest.ReadRequest = false;
        ui->Serial_lineEdit->setText(serial_number_of(SerialRequest));
    }
    if (SerialRequest.WriteRequest) {
        const bool written = serial_number_written(SerialRequest);
        SerialRequest.WriteRequest = false;
        ui->Info_lineEdit->setText(written ? tr("Write serial success") : tr("Write serial fail"));
    }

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
