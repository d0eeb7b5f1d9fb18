/*
 * Builds the dialog's widgets in code, at fixed pixel positions with no layout manager. setupUi
 * creates each widget through make, styles it with arial, has retranslateUi fill in the texts, and
 * finally lets Qt join signals to the dialog's slots by object name. The dialog is the parent of
 * every widget, so it deletes them, and the members of Ui_MainDialog merely point at them.
 */
#include "main_dialog_form.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>

#include "port_combo_box.h"

namespace {

// Qt's own names: Qt 5 counts weights 0-99 (bold 75), Qt 6 1-1000 (bold 700).
constexpr int kBold = QFont::Bold;
constexpr int kNormal = QFont::Normal;
// Lies outside both weight scales, so it can't be mistaken for a real weight.
constexpr int kWeightUnset = -1;

// Qt 6's setWeight takes the enum and Qt 5's an int; the cast to QFont::Weight suits both. With
// kWeightUnset the weight isn't marked as set, so the widget goes on inheriting it from its
// parent.
QFont arial(int pointSize, int weight)
{
    QFont font;
    font.setFamily(QStringLiteral("Arial"));
    font.setPointSize(pointSize);
    // The Master path's font leaves the weight to the default, unlike its neighbours.
    if (weight != kWeightUnset)
        font.setWeight(QFont::Weight(weight));
    return font;
}

// W needs a constructor taking the parent alone. The object name must equal the name used in the
// dialog's on_<name>_<signal> slots, since the connection is made through it.
template <typename W>
W *make(QDialog *parent, const char *name, int x, int y, int w, int h)
{
    W *widget = new W(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(QRect(x, y, w, h));
    return widget;
}

} // namespace

void Ui_MainDialog::setupUi(QDialog *MainDialog)
{
    // A name the caller has already given the dialog is kept.
    if (MainDialog->objectName().isEmpty())
        MainDialog->setObjectName(QStringLiteral("MainDialog"));
    MainDialog->setEnabled(true);
    MainDialog->resize(686, 380);
    MainDialog->setAutoFillBackground(false);
    MainDialog->setSizeGripEnabled(false);

    // The three image rows start at y = 20, 70 and 120. With 31-pixel fields, that leaves 19
    // pixels between rows; a taller field needs the rows below moved by hand.
    CM_Label = make<QLabel>(MainDialog, "CM_Label", 80, 70, 81, 21);
    CM_Label->setFont(arial(14, kBold));
    CM_lineEdit = make<QLineEdit>(MainDialog, "CM_lineEdit", 170, 70, 381, 31);
    CM_lineEdit->setFont(arial(10, kNormal));
    CM_lineEdit->setReadOnly(true);
    CM_checkBox = make<QCheckBox>(MainDialog, "CM_checkBox", 30, 70, 41, 16);
    CM_checkBox->setChecked(false);
    CM_pushButton = make<QPushButton>(MainDialog, "CM_pushButton", 580, 70, 81, 31);
    Processing_label = make<QLabel>(MainDialog, "Processing_label", 70, 190, 141, 51);
    Processing_label->setFont(arial(26, kBold));
    // Made as a PortComboBox, not a plain QComboBox, so that its beforePopup hook can refresh the
    // ports.
    ComPort_comboBox = make<PortComboBox>(MainDialog, "ComPort_comboBox", 350, 200, 91, 21);
    ComPort_comboBox->setEditable(false);
    ComPort_label = make<QLabel>(MainDialog, "ComPort_label", 260, 200, 71, 21);
    ComPort_label->setFont(arial(12, kNormal));
    Process_pushButton = make<QPushButton>(MainDialog, "Process_pushButton", 520, 170, 141, 81);
    Process_pushButton->setFont(arial(22, kNormal));
    Info_lineEdit = make<QLineEdit>(MainDialog, "Info_lineEdit", 40, 340, 621, 20);
    Info_lineEdit->setFont(arial(12, kNormal));
    Info_lineEdit->setReadOnly(true);
    Info_lineEdit->setDragEnabled(false);
    Master_Label = make<QLabel>(MainDialog, "Master_Label", 80, 20, 71, 21);
    Master_Label->setFont(arial(14, kBold));
    Master_checkBox = make<QCheckBox>(MainDialog, "Master_checkBox", 30, 30, 41, 16);
    Master_checkBox->setChecked(false);
    Master_pushButton = make<QPushButton>(MainDialog, "Master_pushButton", 580, 20, 81, 31);
    Master_lineEdit = make<QLineEdit>(MainDialog, "Master_lineEdit", 170, 20, 381, 31);
    Master_lineEdit->setFont(arial(10, kWeightUnset));
    Master_lineEdit->setReadOnly(true);
    DSP_checkBox = make<QCheckBox>(MainDialog, "DSP_checkBox", 30, 120, 41, 16);
    DSP_checkBox->setChecked(false);
    DSP_lineEdit = make<QLineEdit>(MainDialog, "DSP_lineEdit", 170, 120, 381, 31);
    DSP_lineEdit->setFont(arial(10, kNormal));
    DSP_lineEdit->setReadOnly(true);
    DSP_pushButton = make<QPushButton>(MainDialog, "DSP_pushButton", 580, 120, 81, 31);
    DSP_Label = make<QLabel>(MainDialog, "DSP_Label", 80, 120, 81, 21);
    DSP_Label->setFont(arial(14, kBold));
    Serail_Label = make<QLabel>(MainDialog, "Serail_Label", 50, 290, 81, 21);
    Serail_Label->setFont(arial(14, kBold));
    // Left editable, unlike the path and info fields, because the serial number is typed here.
    // Nothing in setupUi hides this row.
    Serial_lineEdit = make<QLineEdit>(MainDialog, "Serial_lineEdit", 140, 290, 311, 31);
    Serial_lineEdit->setFont(arial(12, kNormal));
    Serial_Read_pushButton = make<QPushButton>(MainDialog, "Serial_Read_pushButton", 480, 290, 81, 31);
    Serial_Write_pushButton = make<QPushButton>(MainDialog, "Serial_Write_pushButton", 580, 290, 81, 31);

    retranslateUi(MainDialog);

    // Has to come after all widgets exist and are named: it searches the dialog's children,
    // pairing for example Process_pushButton's clicked() with on_Process_pushButton_clicked(). A
    // mismatched name still compiles, but the button then does nothing.
    QMetaObject::connectSlotsByName(MainDialog);
}

void Ui_MainDialog::retranslateUi(QDialog *MainDialog)
{
    // Without a matching translation, translate returns the source text itself, read as UTF-8.
    const auto tr = [](const char *text) { return QCoreApplication::translate("MainDialog", text, nullptr); };
    MainDialog->setWindowTitle(QString());
    CM_Label->setText(tr("CM"));
    CM_checkBox->setText(QString());
    CM_pushButton->setText(tr("Browse"));
    // Calling retranslateUi again puts "Ready" back, whatever the label showed by then.
    Processing_label->setText(tr("Ready"));
    ComPort_label->setText(tr("ComPort"));
    Process_pushButton->setText(tr("Process"));
    Master_Label->setText(tr("Master"));
    Master_checkBox->setText(QString());
    Master_pushButton->setText(tr("Browse"));
    DSP_checkBox->setText(QString());
    DSP_pushButton->setText(tr("Browse"));
    // The shown text differs from the member's name; slots depend on the object name, so changing
    // the text breaks no connection.
    DSP_Label->setText(tr("ISP"));
    Serail_Label->setText(tr("機器序號"));
    Serial_Read_pushButton->setText(tr("讀取"));
    Serial_Write_pushButton->setText(tr("寫入"));
}
