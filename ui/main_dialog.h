// The program's one window: download controls, result display, settings and
// the hidden serial-number panel.
#pragma once

#include <QDialog>

#include <cstdint>
#include <memory>

#include "worker/cancel.h"
#include "worker/job_records.h"
#include "worker/master_thread.h"

class QCheckBox;
class QCloseEvent;
class QKeyEvent;
class QLineEdit;
class QPushButton;
class QSettings;
class Ui_MainDialog;

namespace torvane {
class RunLog;
}

class TestWindow;
class TestWindowRun;

class MainDialog : public QDialog {
    Q_OBJECT
public:
    explicit MainDialog(QWidget *parent = nullptr);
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

    void fill_port_list();
    void apply_row(QLineEdit *lineEdit, QPushButton *browse, QCheckBox *checkBox, bool &enable,
                   bool selected);
    void browse(QLineEdit *lineEdit, QString &path);
    void lock_controls();
    void show_serial_panel(bool show);
    void save_settings();
    // One log file per job in the logs folder beside Save.ini.
    void start_job_logged();
    void finish_run_log();
    // The question a close asks while a job runs; true: stop the job and close.
    bool confirm_stop();

    Ui_MainDialog *ui;
    // Before the worker, which uses them until its last job has ended. The
    // clock is made on this thread, so the window's own reads never leap.
    torvane::CancelFlag stopFlag;
    torvane::CancellableClock jobClock{torvane::real_clock(), stopFlag};
    torvane::MasterThread worker;
    // Stop was chosen at a close: the job's end closes the window.
    bool stopRequested = false;
    torvane::JobSettings JobSettings;
    torvane::SerialRequest SerialRequest;
    QSettings *settings = nullptr;
    bool settingsRefused = false; // Save.ini holds what no setting of ours is
    // False until a download starts: a result must never come from no download.
    bool DownloadOk = false;
    bool ChipSeen = false;
    uint8_t KeyBits = 0;
    bool SerialPanelShown = false;
    // The dot trail of the status line; lives as long as the one window does.
    int LastState = 255;
    int DotCount = 0;
    std::unique_ptr<torvane::RunLog> runLog;
};
