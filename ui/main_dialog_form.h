// The window's 21 widgets, built by hand in the order that is also the Tab order.
#pragma once

// Holds pointers to the dialog's widgets, so that window code can reach each one directly. They
// have no value until setupUi has run, and the dialog, as parent, owns what they point to.
class QCheckBox;
class PortComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;

class Ui_MainDialog {
public:
    QLabel *CM_Label;
    QLineEdit *CM_lineEdit;
    QCheckBox *CM_checkBox;
    QPushButton *CM_pushButton;
    QLabel *Processing_label;
    PortComboBox *ComPort_comboBox;
    QLabel *ComPort_label;
    QPushButton *Process_pushButton;
    QLineEdit *Info_lineEdit;
    QLabel *Master_Label;
    QCheckBox *Master_checkBox;
    QPushButton *Master_pushButton;
    QLineEdit *Master_lineEdit;
    QCheckBox *DSP_checkBox;
    QLineEdit *DSP_lineEdit;
    QPushButton *DSP_pushButton;
    QLabel *DSP_Label;
    QLabel *Serail_Label;
    QLineEdit *Serial_lineEdit;
    QPushButton *Serial_Read_pushButton;
    QPushButton *Serial_Write_pushButton;

    // Call once per dialog: a second call would add another full set of widgets over the first.
    void setupUi(QDialog *MainDialog);
    void retranslateUi(QDialog *MainDialog);
};
