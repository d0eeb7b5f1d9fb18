// The program's one window: download controls, result display, settings and
// the hidden serial-number panel.
#pragma once

#include <QDateTime>
#include <QDialog>
#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

#include <atomic>
#include <cstdint>
#include <memory>

#include "runlog/job_outcome.h"
#include "runlog/run_log.h"
#include "session/job_session.h"
#include "session/recorder.h"
#include "worker/cancel.h"
#include "worker/image_check.h"
#include "worker/job_records.h"
#include "worker/master_thread.h"

class QCheckBox;
class QCloseEvent;
class QKeyEvent;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QSettings;
class Ui_MainDialog;

class TestWindow;
class TestWindowRun;
class TestSoak;

class MainDialog : public QDialog {
    Q_OBJECT
public:
    // `jobTime`: the clock the jobs' worker runs on (a test's virtual one).
    explicit MainDialog(QWidget *parent = nullptr, torvane::Clock &jobTime = torvane::real_clock());
    ~MainDialog() override;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private slots:
    void on_Master_pushButton_clicked();
    void on_CM_pushButton_clicked();
    void on_DSP_pushButton_clicked();
    void on_Master_checkBox_stateChanged(int state);
    void on_CM_checkBox_stateChanged(int state);
    void on_DSP_checkBox_stateChanged(int state);
    void on_Process_pushButton_clicked();
    void on_Serial_Read_pushButton_clicked();
    void on_Serial_Write_pushButton_clicked();

public slots:
    void ProcessFinishSolt();
    void PopUpMessage(char type, const char *text);
    void ChipIDSolt(int id);
    void StatusSolt(int state, int Status);

private:
    // The window's suites drive the worker's signals and read the job records.
    friend class ::TestWindow;
    friend class ::TestWindowRun;
    friend class ::TestSoak;

    void fill_port_list();
    void apply_row(QLineEdit *lineEdit, QPushButton *browse, QCheckBox *checkBox, bool &enable,
                   bool selected);
    void browse(QLineEdit *lineEdit, QString &path);
    void lock_controls();
    void show_serial_panel(bool show);
    void save_settings();
    // One log file per job in the logs folder beside Save.ini.
    void start_job_logged();
    // The question a close asks while a job runs; true: stop the job and close.
    bool confirm_stop();
    // A job that ends while the question is open has answered it: No.
    void dismiss_close_question();
    // With records: the store opened, once; false with the reason in `why`.
    bool open_records(QString *why);
    // A line of the window's own on standard error (the run log takes it),
    // kept by the job as a reason.
    void say(const QString &line);
    // Ends a job that never opened its port because an image is bad: the
    // box its phase would show, the reasons in the log and the info line.
    void refuse_images(const QVector<torvane::ImageFault> &faults);
    // The images of a download, from the form or from Save.ini's bundle, into
    // the job; false when they are refused (the job then ended, unopened).
    bool take_images();
    // Ends a download refused before its log and its port: the file error
    // box, "Fail", and `line` in the info line.
    void refuse_download(const QString &line);
    // The job's end (the worker's, or a job refused before its port): its
    // log, its record, and what the info line says.
    void conclude_job();
    // The job's end on record; false with the reason in `why`.
    bool record_end(bool ok, const torvane::JobSummary &summary, qint64 durationMs, const QString &logPath,
                    QString *why);
    // On the worker's thread: the typed number on record before it is sent.
    bool number_on_record(torvane::SerialRequest &request);
    // What the info line says after a job that failed.
    QString failure_text(const QString &reason) const;

    Ui_MainDialog *ui;
    // Before the worker, whose hook writes through it while a job runs.
    std::unique_ptr<torvane::Recorder> recorder;
    // Before the worker, which uses them until its last job has ended. The
    // clock is made on this thread, so the window's own reads never leap.
    torvane::CancelFlag stopFlag;
    torvane::CancellableClock jobClock;
    torvane::MasterThread worker;
    // Stop was chosen at a close: the job's end closes the window.
    bool stopRequested = false;
    torvane::JobSettings JobSettings;
    torvane::SerialRequest SerialRequest;
    QSettings *settings = nullptr;
    bool settingsRefused = false; // Save.ini holds what no setting of ours is
    // The job under way, or the last one: its tally says "Ready" or "Fail".
    // Before the first job there is none, so a result never comes from no download.
    std::unique_ptr<torvane::JobSession> session = std::make_unique<torvane::JobSession>();
    uint8_t KeyBits = 0;
    bool SerialPanelShown = false;
    // The dot trail of the status line; lives as long as the one window does.
    int LastState = 255;
    int DotCount = 0;
    QPointer<QMessageBox> closeQuestion; // while the close question is open

    // Save.ini's [RECORDS] STORE: where every job is put on record; empty: none.
    QString recordsStore;
    QString recordsShown; // how messages name it, without its user or options
    // Save.ini's [BUNDLE]: the signed release the images come from, the key
    // it must hold against, and whether loose image files are refused.
    QString bundleFile;
    QString bundleKey;
    bool bundleRequired = false;
    // A bundle's job: its images, checked, in a folder of this user only
    // that goes when the job has ended. The form's own settings stay as they are.
    torvane::JobSettings bundleJob;
    std::unique_ptr<QTemporaryDir> bundleDir;
    torvane::ReleaseFacts jobRelease; // none: loose files
    // What the port opener answered (PORT_OK, or why it failed); kPortNotTried
    // before the worker tried. Written on the worker's thread.
    std::atomic<int> openResult{0};
    // How the worker opens its port (a test's seam), beneath the stop.
    torvane::PortOpener openPort = torvane::platform_open_port;
};
