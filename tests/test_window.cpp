// The window without a device: the form, the key chord, the display slots,
// the controls and the settings file.
#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSerialPortInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <cstring>
#include <functional>

#include "ui/main_dialog.h"
#include "window_fixture.h"

using namespace torvane;

namespace {

// Compared character by character with styleSheet() in display(), so spacing and punctuation
// count. A label that was never styled returns an empty string, which is a third state, distinct
// from kNormal.
const char kHighlight[] = "QLabel { background-color : yellow;}";
const char kNormal[] = "QLabel { background-color : none;}";



// Makes the parent folders first, because opening for writing does not create them. Existing
// content is replaced. A relative path lands in the current folder, which initTestCase() sets to
// tmp. A failure ends the run through qFatal, since a QVERIFY here would only leave this helper
// and let the test go on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// Sent to the dialog itself, with no modifier flags even for Ctrl, Alt and Shift, so the window
// can learn which keys are held only from the press and release events. A pressed key stays held
// until release() is called for it.
void press(MainDialog &dlg, int key) { QTest::keyPress(&dlg, Qt::Key(key), Qt::NoModifier); }
void release(MainDialog &dlg, int key) { QTest::keyRelease(&dlg, Qt::Key(key), Qt::NoModifier); }

} // namespace

// Each test builds its own MainDialog, drives it through clicks, keys or signals emitted on its
// worker, and then compares widgets and the settings record. What the tests share is outside the
// dialog: the current folder, Save.ini in it, and TORVANE_EXTRA_PORTS. A test that changes one of
// these has to leave it as the next test expects.
class TestWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void form_data();
    void form();
    void titleAndSize();
    void portList();
    void portListReadWhenOpened();
    void panelCharactersHaveAFont();
    void chord_data();
    void chord();
    void escapeKeepsWindowOpen();
    void display_data();
    void display();
    void rowTick_data();
    void rowTick();
    void browse_data();
    void browse();
    void serialResult_data();
    void serialResult();
    void serialWriteRefused_data();
    void serialWriteRefused();
    void settingsRoundTrip();
    void settingsForeignValue_data();
    void settingsForeignValue();
    void settingsStreamValue_data();
    void settingsStreamValue();

private:
    // Drives the worker's signals the way a job would, through the real connections.
    void play(MainDialog &dlg, const QString &sequence);
    QString choose(MainDialog &dlg, const char *row, const QString &pick, QString *startDir = nullptr);

    // Holds Save.ini and the firmware files of the tests, and is deleted with the test object.
    QTemporaryDir tmp;
    Utf8Locale utf8;
};

// Qt Test runs this once before the other tests. If a check fails here, none of them run.
void TestWindow::initTestCase()
{
    QVERIFY(tmp.isValid());
    // Makes relative names such as the "Save.ini" in rowTick() resolve inside tmp, so a run does
    // not touch a settings file in the folder it was started from.
    QVERIFY(QDir::setCurrent(tmp.path()));
    // A value inherited from the shell would add ports to the first list that portList() compares
    // with Qt's own.
    qunsetenv("TORVANE_EXTRA_PORTS");
}

// Runs before each test and before each data row. A dialog writes Save.ini when it is destroyed,
// so without the removal one row's ticks and paths would be loaded by the next.
void TestWindow::init()
{
    QFile::remove(tmp.filePath("Save.ini"));
}

// The row tag is the widget's object name, which form() uses for the lookup. Geometry is in dialog
// coordinates. A pointSize of 0 also means that the weight is not compared.
void TestWindow::form_data()
{
    QTest::addColumn<QString>("cls");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<int>("pointSize"); // 0: the font is not set
    QTest::addColumn<int>("weight");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("hidden");
    // Words separated by spaces, each turned into one check by form(). An unknown word fails the
    // row.
    QTest::addColumn<QString>("settings");

    const QString ro = "readonly";
    // The enumerators are used because the numbers differ between major Qt versions: bold is 75 in
    // Qt 5 and 700 in Qt 6.
    const int bold = QFont::Bold, normal = QFont::Normal;
    QTest::newRow("CM_Label") << "QLabel" << QRect(80, 70, 81, 21) << 14 << bold << "CM" << false << "";
    QTest::newRow("CM_lineEdit") << "QLineEdit" << QRect(170, 70, 381, 31) << 10 << normal << "" << false << ro;
    QTest::newRow("CM_checkBox") << "QCheckBox" << QRect(30, 70, 41, 16) << 0 << 0 << "" << false << "unchecked";
    QTest::newRow("CM_pushButton") << "QPushButton" << QRect(580, 70, 81, 31) << 0 << 0 << "Browse" << false << "";
    QTest::newRow("Processing_label") << "QLabel" << QRect(70, 190, 141, 51) << 26 << bold << "Ready" << false << "";
    QTest::newRow("ComPort_comboBox") << "QComboBox" << QRect(350, 200, 91, 21) << 0 << 0 << "" << false
                                      << "noteditable";
    QTest::newRow("ComPort_label") << "QLabel" << QRect(260, 200, 71, 21) << 12 << normal << "ComPort" << false << "";
    QTest::newRow("Process_pushButton") << "QPushButton" << QRect(520, 170, 141, 81) << 22 << normal << "Process"
                                        << false << "";
    QTest::newRow("Info_lineEdit") << "QLineEdit" << QRect(40, 270, 621, 20) << 12 << normal << "" << false
                                   << "readonly nodrag";
    QTest::newRow("Master_Label") << "QLabel" << QRect(80, 20, 71, 21) << 14 << bold << "Master" << false << "";
    QTest::newRow("Master_checkBox") << "QCheckBox" << QRect(30, 30, 41, 16) << 0 << 0 << "" << false << "unchecked";
    QTest::newRow("Master_pushButton") << "QPushButton" << QRect(580, 20, 81, 31) << 0 << 0 << "Browse" << false
                                       << "";
    QTest::newRow("Master_lineEdit") << "QLineEdit" << QRect(170, 20, 381, 31) << 10 << normal << "" << false << ro;
    QTest::newRow("DSP_checkBox") << "QCheckBox" << QRect(30, 120, 41, 16) << 0 << 0 << "" << false << "unchecked";
    QTest::newRow("DSP_lineEdit") << "QLineEdit" << QRect(170, 120, 381, 31) << 10 << normal << "" << false << ro;
    QTest::newRow("DSP_pushButton") << "QPushButton" << QRect(580, 120, 81, 31) << 0 << 0 << "Browse" << false << "";
    // The object name says DSP while the text on screen is ISP; both are pinned here.
    QTest::newRow("DSP_Label") << "QLabel" << QRect(80, 120, 81, 21) << 14 << bold << "ISP" << false << "";
    // The tag keeps the spelling of the object name, as the lookup by name depends on it; chord()
    // uses the same one. The four widgets from here on start hidden. The serial edit ends at 290 +
    // 31 = 321, below the 310 pixel window, so it fits only once the key chord has made the window
    // taller.
    QTest::newRow("Serail_Label") << "QLabel" << QRect(50, 290, 81, 21) << 14 << bold << QString::fromUtf8("機器序號")
                                  << true << "";
    QTest::newRow("Serial_lineEdit") << "QLineEdit" << QRect(140, 290, 311, 31) << 12 << normal << "" << true
                                     << "editable";
    QTest::newRow("Serial_Read_pushButton") << "QPushButton" << QRect(480, 290, 81, 31) << 0 << 0
                                            << QString::fromUtf8("讀取") << true << "";
    QTest::newRow("Serial_Write_pushButton") << "QPushButton" << QRect(580, 290, 81, 31) << 0 << 0
                                             << QString::fromUtf8("寫入") << true << "";
}

void TestWindow::form()
{
    QFETCH(QString, cls);
    QFETCH(QRect, geometry);
    QFETCH(int, pointSize);
    QFETCH(int, weight);
    QFETCH(QString, text);
    QFETCH(bool, hidden);
    QFETCH(QString, settings);
    const QString name = QString::fromLatin1(QTest::currentDataTag());

    // The row's place in the table is its place in creation and Tab order.
    static const QStringList order = {
        "CM_Label", "CM_lineEdit", "CM_checkBox", "CM_pushButton", "Processing_label", "ComPort_comboBox",
        "ComPort_label", "Process_pushButton", "Info_lineEdit", "Master_Label", "Master_checkBox",
        "Master_pushButton", "Master_lineEdit", "DSP_checkBox", "DSP_lineEdit", "DSP_pushButton", "DSP_Label",
        "Serail_Label", "Serial_lineEdit", "Serial_Read_pushButton", "Serial_Write_pushButton"};
    // Gives -1 for a table row whose name was not added to the list above, so the two cannot drift
    // apart unnoticed. CM_checkBox, for example, has to be at index 2 in both the child list and
    // the focus chain.
    const int row = order.indexOf(name);
    QVERIFY(row >= 0);

    MainDialog dlg;
    QWidget *w = dlg.findChild<QWidget *>(name);
    QVERIFY(w);
    // The dialog must be the direct parent, as geometry() is relative to the parent and the
    // table's numbers would otherwise mean other places.
    QCOMPARE(w->parentWidget(), static_cast<QWidget *>(&dlg));
    // An exact match: a subclass with its own Q_OBJECT would report its own name and fail, even if
    // it behaves the same.
    QCOMPARE(QString(w->metaObject()->className()), cls);
    QCOMPARE(w->geometry(), geometry);
    // isHidden() reports an explicit hide. isVisible() would be false for every widget here, since
    // the dialog is not shown.
    QCOMPARE(w->isHidden(), hidden);

    // Qt sets this attribute when a widget is given a font of its own, so it tells a default font
    // from one set explicitly to the same values.
    if (pointSize == 0) {
        QVERIFY2(!w->testAttribute(Qt::WA_SetFont), "font should be left to the default");
    } else {
        QCOMPARE(w->font().family(), QString("Arial"));
        QCOMPARE(w->font().pointSize(), pointSize);
        QCOMPARE(int(w->font().weight()), weight);
    }

    // Check boxes take the button branch and must have an empty text. The combo box matches no
    // branch, so its text column is not compared.
    if (auto *label = qobject_cast<QLabel *>(w))
        QCOMPARE(label->text(), text);
    else if (auto *button = qobject_cast<QAbstractButton *>(w))
        QCOMPARE(button->text(), text);
    else if (auto *edit = qobject_cast<QLineEdit *>(w))
        QCOMPARE(edit->text(), text);

    // The casts below are dereferenced without a test, so a word may be used only in rows whose
    // class supports it, such as "unchecked" for a QCheckBox.
    for (const QString &s : settings.split(' ', Qt::SkipEmptyParts)) {
        if (s == "readonly")
            QVERIFY(qobject_cast<QLineEdit *>(w)->isReadOnly());
        else if (s == "editable")
            QVERIFY(!qobject_cast<QLineEdit *>(w)->isReadOnly());
        else if (s == "nodrag")
            QVERIFY(!qobject_cast<QLineEdit *>(w)->dragEnabled());
        else if (s == "unchecked")
            QCOMPARE(qobject_cast<QCheckBox *>(w)->checkState(), Qt::Unchecked);
        else if (s == "noteditable")
            QVERIFY(!qobject_cast<QComboBox *>(w)->isEditable());
        else
            QFAIL(qPrintable("unknown setting " + s));
    }

    // children() lists objects in creation order, though raise() and lower() would also move them.
    // Children whose names are not in the list are skipped, so helper objects do not shift the
    // indexes.
    QList<QWidget *> created;
    for (QObject *o : dlg.children())
        if (o->isWidgetType() && order.contains(o->objectName()))
            created << static_cast<QWidget *>(o);
    // Finds a listed widget that is missing or was created twice, which the index check of a
    // single row could miss.
    QCOMPARE(created.size(), order.size());
    QCOMPARE(created.indexOf(w), row);

    // The focus chain is a ring, so the walk ends when it is back at the dialog. It also holds
    // labels and the inner parts of composite widgets; the name filter keeps the former and drops
    // the latter.
    QList<QWidget *> tabChain;
    for (QWidget *f = dlg.nextInFocusChain(); f != &dlg; f = f->nextInFocusChain())
        if (order.contains(f->objectName()))
            tabChain << f;
    QCOMPARE(tabChain.indexOf(w), row);
}

void TestWindow::titleAndSize()
{
    MainDialog dlg;
    QCOMPARE(dlg.objectName(), QString("MainDialog"));
    QCOMPARE(QString(dlg.metaObject()->className()), QString("MainDialog"));
    QCOMPARE(dlg.windowTitle(), QString("Torvane_Download_AP version 0.33"));
    // Equal minimum and maximum sizes are what fix the window's size. After show() the real size
    // is compared too, since a layout or window system could still change it.
    QCOMPARE(dlg.minimumSize(), QSize(686, 310));
    QCOMPARE(dlg.maximumSize(), QSize(686, 310));
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QCOMPARE(dlg.size(), QSize(686, 310));
}

void TestWindow::portList()
{
    // The ports of the machine running the test are not known in advance, so the expected list is
    // taken from Qt instead of being written down.
    QStringList qtPorts;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        qtPorts << info.portName();
    const auto items = [](MainDialog &dlg) {
        QStringList out;
        auto *box = child<QComboBox>(dlg, "ComPort_comboBox");
        for (int i = 0; i < box->count(); ++i)
            out << box->itemText(i);
        return out;
    };
    {
        MainDialog dlg;
        QCOMPARE(items(dlg), qtPorts);
        // An empty combo box has index -1; otherwise the first port is preselected.
        QCOMPARE(child<QComboBox>(dlg, "ComPort_comboBox")->currentIndex(), qtPorts.isEmpty() ? -1 : 0);
    }
    // The double and the trailing colon make empty entries, which must be dropped: this value
    // yields two ports, not four.
    qputenv("TORVANE_EXTRA_PORTS", "/tmp/sim/ttyA::/tmp/sim/ttyB:");
    MainDialog dlg;
    // Removed as soon as the constructor has read it. A failing QCOMPARE returns from the test at
    // once and would otherwise leave the variable set for the tests that follow.
    qunsetenv("TORVANE_EXTRA_PORTS");
    QCOMPARE(items(dlg), qtPorts + QStringList({"/tmp/sim/ttyA", "/tmp/sim/ttyB"}));
    // At least the two added names are in the list here, so first() is valid even on a machine
    // with no ports.
    QCOMPARE(child<QComboBox>(dlg, "ComPort_comboBox")->currentText(), items(dlg).first());
}

// An adapter plugged in after the start is in the list the next time it is
// opened, one unplugged is gone, and the port chosen stays chosen.
void TestWindow::portListReadWhenOpened()
{
    qunsetenv("TORVANE_EXTRA_PORTS");
    MainDialog dlg;
    dlg.show();
    auto *box = child<QComboBox>(dlg, "ComPort_comboBox");
    // The number of real ports. Added names come after them, so with none present ttyA gets index
    // 0 and ttyB index 1.
    const int qtPorts = box->count();
    // Calls the combo box directly, so the reread on opening is tested without a mouse click.
    const auto open = [box] {
        box->showPopup();
        box->hidePopup();
    };
    qputenv("TORVANE_EXTRA_PORTS", "/tmp/sim/ttyA:/tmp/sim/ttyB");
    QCOMPARE(box->count(), qtPorts); // nothing read until the list opens
    open();
    QCOMPARE(box->count(), qtPorts + 2);
    QCOMPARE(box->itemText(qtPorts + 1), QString("/tmp/sim/ttyB"));
    box->setCurrentIndex(qtPorts + 1);
    // Dropping ttyA moves ttyB from index qtPorts + 1 to qtPorts. The selection must follow the
    // name and not the old index, which is now past the end.
    qputenv("TORVANE_EXTRA_PORTS", "/tmp/sim/ttyB");
    open();
    QCOMPARE(box->count(), qtPorts + 1);
    QCOMPARE(box->currentText(), QString("/tmp/sim/ttyB"));
    // Now ttyB is gone as well. Index 0 is then the first real port, or ttyC on a machine without
    // any.
    qputenv("TORVANE_EXTRA_PORTS", "/tmp/sim/ttyC");
    open();
    qunsetenv("TORVANE_EXTRA_PORTS");
    QCOMPARE(box->itemText(qtPorts), QString("/tmp/sim/ttyC"));
    QCOMPARE(box->currentIndex(), 0); // the port chosen is gone: the first
}

// The serial-number panel's labels are Chinese: some installed font must
// draw each of their characters, or the operator sees boxes.
void TestWindow::panelCharactersHaveAFont()
{
    // The characters of the label and the two button texts in form_data(). A text changed there
    // has to be changed here too, or its new characters go unchecked.
    const QString text = QString::fromUtf8("機器序號讀取寫入");
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // In Qt 6 the QFontDatabase functions are static and creating an object is deprecated, hence
    // the two spellings.
    const QStringList families = QFontDatabase().families(QFontDatabase::TraditionalChinese);
#else
    const QStringList families = QFontDatabase::families(QFontDatabase::TraditionalChinese);
#endif
    QStringList missing;
    // Each character here fits in one QChar. It passes if any one family has it, so different
    // characters may come from different fonts. With no matching family at all, all of them are
    // reported missing.
    for (const QChar c : text) {
        bool drawn = false;
        for (const QString &family : families)
            drawn = drawn || QFontMetrics(QFont(family)).inFont(c);
        if (!drawn)
            missing << c;
    }
    QVERIFY2(missing.isEmpty(), qPrintable("no installed font draws " + missing.join(' ')
                                           + " (scripts/deps installs fonts-wqy-microhei)"));
}

// All six orders of three keys, as the chord must not depend on which key goes down first. The
// place also matters to chord(), which lets go of the second key in the middle of the test.
void TestWindow::chord_data()
{
    QTest::addColumn<int>("k1");
    QTest::addColumn<int>("k2");
    QTest::addColumn<int>("k3");
    const int c = Qt::Key_Control, a = Qt::Key_Alt, s = Qt::Key_Shift;
    QTest::newRow("ctrl alt shift") << c << a << s;
    QTest::newRow("ctrl shift alt") << c << s << a;
    QTest::newRow("alt ctrl shift") << a << c << s;
    QTest::newRow("alt shift ctrl") << a << s << c;
    QTest::newRow("shift alt ctrl") << s << a << c;
    QTest::newRow("shift ctrl alt") << s << c << a;
}

void TestWindow::chord()
{
    QFETCH(int, k1);
    QFETCH(int, k2);
    QFETCH(int, k3);

    MainDialog dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    // True only if the four panel widgets, the place of the info line and both size limits all
    // agree with the wanted state. So panelShown(false) is a full check of the closed layout and
    // not the negation of panelShown(true): a half-opened window fails both.
    const auto panelShown = [&dlg](bool shown) {
        const char *panel[] = {"Serail_Label", "Serial_lineEdit", "Serial_Read_pushButton",
                               "Serial_Write_pushButton"};
        for (const char *name : panel)
            if (child<QWidget>(dlg, name)->isHidden() == shown)
                return false;
        // Opening adds 70 pixels to the height, 310 to 380, and moves the info line down by the
        // same 70, from 270 to 340.
        const QSize size(686, shown ? 380 : 310);
        return child<QLineEdit>(dlg, "Info_lineEdit")->geometry() == QRect(40, shown ? 340 : 270, 621, 20)
               && dlg.minimumSize() == size && dlg.maximumSize() == size;
    };

    // Two held keys must not be enough; the third one toggles the panel.
    press(dlg, k1);
    press(dlg, k2);
    QVERIFY(panelShown(false));
    press(dlg, k3);
    QVERIFY(panelShown(true));
    // An auto-repeat of a held key and any other key toggle again.
    press(dlg, k3);
    QVERIFY(panelShown(false));
    press(dlg, Qt::Key_A);
    QVERIFY(panelShown(true));
    // With only two chord keys held, another key must leave the panel as it is. Pressing k2 again
    // completes the chord and toggles once more, from open to closed.
    release(dlg, k2);
    press(dlg, Qt::Key_A);
    QVERIFY(panelShown(true));
    press(dlg, k2);
    QVERIFY(panelShown(false));
    // After all three are released, pressing two must do nothing. This fails if the release of k1
    // was not recorded, as the chord would then look complete.
    release(dlg, k1);
    release(dlg, k2);
    release(dlg, k3);
    press(dlg, k2);
    press(dlg, k3);
    QVERIFY(panelShown(false));
}

// A plain QDialog calls reject() on Escape and hides. Its result is then 0, the same as before any
// result was set, so the visibility check is the one that tells the difference.
void TestWindow::escapeKeepsWindowOpen()
{
    MainDialog dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QTest::keyClick(&dlg, Qt::Key_Escape);
    // From a focused button the key reaches the dialog too.
    QTest::keyClick(child<QPushButton>(dlg, "Process_pushButton"), Qt::Key_Escape);
    QVERIFY(dlg.isVisible());
    QCOMPARE(dlg.result(), 0);
}

// Each token is a letter, its numbers separated by commas, and an optional repeat count.
// "S2,7*120" gives head "S2,7", args 2 and 7, and 120 emissions. S needs two numbers, C and M one,
// D none.
void TestWindow::play(MainDialog &dlg, const QString &sequence)
{
    for (const QString &token : sequence.split(' ', Qt::SkipEmptyParts)) {
        const QString head = token.section('*', 0, 0);
        const int times = token.contains('*') ? token.section('*', 1).toInt() : 1;
        const QStringList args = head.mid(1).split(',');
        for (int i = 0; i < times; ++i) {
            switch (head[0].toLatin1()) {
            case 'D': // what a Process click leaves in the result flags
                // Replaces the previous session, so a second D in a sequence starts with fresh
                // result flags. The setup is a default one, as no job is run.
                dlg.session = std::make_unique<torvane::JobSession>(torvane::JobSetup(), dlg.stopFlag, nullptr);
                break;
            // Emitted from the test's own thread while the worker is not running. display()
            // compares right after play() with no event loop of its own in between, so the slots
            // have to do their work inside the emit.
            case 'S': emit dlg.worker.StatusSignal(args[0].toInt(), args[1].toInt()); break;
            case 'C': emit dlg.worker.ChipIDSignal(args[0].toInt()); break;
            case 'M': emit dlg.worker.PopupMsgSignals(char(args[0].toInt()), "File open error!"); break;
            // A mistyped token stops the run, as skipping it would let a row pass without testing
            // its sequence.
            default: qFatal("bad token %s", qPrintable(token));
            }
        }
    }
}

// As the rows show, S carries a state and a value: 2 is progress in percent, 3 failed, 4 erasing,
// 6 waiting, where the value is the chip. C names the chip being worked on: 0 Master, 2 CM, 3 DSP,
// and 4 means done. M is the kind of message box: 0 error, 1 warning, 2 information.
void TestWindow::display_data()
{
    QTest::addColumn<QString>("sequence");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("info");
    QTest::addColumn<QString>("styles"); // Master, CM, DSP: - none set, n normal, y highlight
    QTest::addColumn<QStringList>("boxes");

    const QStringList none;
    const QString dots119(119, '.');
    QTest::newRow("first progress") << "D S2,45" << "45%" << "Processing" << "---" << none;
    // The first signal of a state shows the bare word and each repeat adds a dot, so three signals
    // give two dots.
    QTest::newRow("progress grows the trail") << "D S2,45 S2,46 S2,47" << "47%" << "Processing.." << "---" << none;
    // At 100 both texts are reset, so the label never shows "100%".
    QTest::newRow("progress 100") << "D S2,45 S2,100" << "Ready" << "" << "---" << none;
    // 120 signals are one bare word plus 119 dots, the longest trail. The 121st starts again
    // without dots, as the next row checks.
    QTest::newRow("trail of 119 dots") << "S2,7*120" << "7%" << "Processing" + dots119 << "---" << none;
    QTest::newRow("trail wraps at 120") << "S2,7*121" << "7%" << "Processing" << "---" << none;
    // The label keeps "7%" because erasing changes only the info line. The five earlier progress
    // signals do not count towards the new word's dots.
    QTest::newRow("new state restarts the trail") << "S2,7*5 S4,0 S4,0" << "7%" << "Erasing." << "---" << none;
    // Neither the end of a download nor a new session resets the trail: the third erasing signal
    // shows two dots, although the second download has sent only one.
    QTest::newRow("a new download continues the trail")
        << "D S4,0 S4,0 C4 D S4,0" << "Ready" << "Erasing.." << "nnn" << none;
    // A failure is only remembered at this point. It shows as "Fail" at the next chip signal, as
    // in the "failed then done" and "failed shows on the next chip" rows.
    QTest::newRow("failed changes no text") << "D S2,30 S3,0" << "30%" << "Processing" << "---" << none;
    QTest::newRow("unknown state shows nothing") << "S7,0 S7,0" << "Ready" << "" << "---" << none;
    QTest::newRow("wait master") << "S6,0" << "Ready" << "Wait for Master Ready..." << "---" << none;
    QTest::newRow("wait CM") << "S6,2" << "Ready" << "Wait for CM Ready..." << "---" << none;
    QTest::newRow("wait DSP") << "S6,3" << "Ready" << "Wait for DSP Ready..." << "---" << none;
    // Chip 1 has no processor to wait for, so the text falls through to the error wording.
    QTest::newRow("wait for no processor") << "S6,1" << "Ready" << "AP Error..." << "---" << none;
    QTest::newRow("master phase") << "D C0 S6,0" << "Ready" << "Wait for Master Ready..." << "ynn" << none;
    // Moving on to the next chip resets the texts and moves the highlight, but opens no box; that
    // waits for C4.
    QTest::newRow("CM after master") << "D C0 S6,0 S2,100 C2" << "Ready" << "" << "nyn" << none;
    QTest::newRow("DSP phase") << "D C3 S2,5" << "5%" << "Processing" << "nny" << none;
    // The success box needs a session, at least one processor phase and no failure. "no phase then
    // done" below is the same ending without a phase, and opens none.
    QTest::newRow("one processor succeeds")
        << "D C3 S6,3 S2,98 S2,99 C4" << "Ready" << "" << "nnn" << QStringList{"Information|Download OK!!"};
    QTest::newRow("failed then done") << "D C0 S6,0 S3,0 C4" << "Fail" << "" << "nnn" << none;
    QTest::newRow("failed shows on the next chip") << "D C2 S3,0 S3,0 C3" << "Fail" << "" << "nny" << none;
    QTest::newRow("no phase then done") << "D C4" << "Ready" << "" << "nnn" << none;
    QTest::newRow("chip id 1") << "D C0 S2,30 C1" << "Ready" << "" << "nnn" << none;
    // With no D there is no session whose result could be good, so the end counts as failed.
    QTest::newRow("done before any download") << "C4" << "Fail" << "" << "nnn" << none;
    QTest::newRow("popup error") << "M0" << "Ready" << "" << "---" << QStringList{"Error|File open error!"};
    // An error box fails the download as a Failed state does; the other boxes leave it as it was.
    QTest::newRow("error box then done") << "D M0 C4" << "Fail" << "" << "nnn" << QStringList{"Error|File open error!"};
    QTest::newRow("warning box then done")
        << "D C3 M1 C4" << "Ready" << "" << "nnn" << QStringList{"Warning|File open error!", "Information|Download OK!!"};
    QTest::newRow("popup warning") << "M1" << "Ready" << "" << "---" << QStringList{"Warning|File open error!"};
    QTest::newRow("popup information") << "M2" << "Ready" << "" << "---"
                                       << QStringList{"Information|File open error!"};
    // A type outside 0 to 2 is shown as an error.
    QTest::newRow("popup type 7") << "M7" << "Ready" << "" << "---" << QStringList{"Error|File open error!"};
}

void TestWindow::display()
{
    QFETCH(QString, sequence);
    QFETCH(QString, label);
    QFETCH(QString, info);
    QFETCH(QString, styles);
    QFETCH(QStringList, boxes);

    MainDialog dlg;
    dlg.show();
    // Has to exist before play(), because a modal message box holds up the emit that opened it
    // until something answers it.
    ModalAnswerer answerer;
    play(dlg, sequence);

    QCOMPARE(child<QLabel>(dlg, "Processing_label")->text(), label);
    QCOMPARE(child<QLineEdit>(dlg, "Info_lineEdit")->text(), info);
    const char *labels[] = {"Master_Label", "CM_Label", "DSP_Label"};
    // The position in the styles string is the index into this array, so both must stay in the
    // order Master, CM, DSP. A "-" expects an empty style sheet, meaning that no chip signal has
    // touched the label.
    for (int i = 0; i < 3; ++i) {
        const QString expected = styles[i] == 'y' ? kHighlight : styles[i] == 'n' ? kNormal : "";
        QCOMPARE(child<QLabel>(dlg, labels[i])->styleSheet(), expected);
    }
    QCOMPARE(answerer.boxes, boxes);
    QCOMPARE(answerer.oddBoxes, QStringList());
}

// The names are the prefixes of the widget names, from which rowTick() builds the three lookups.
void TestWindow::rowTick_data()
{
    QTest::addColumn<QString>("row");
    QTest::newRow("Master") << "Master";
    QTest::newRow("CM") << "CM";
    QTest::newRow("DSP") << "DSP";
}

void TestWindow::rowTick()
{
    QFETCH(QString, row);
    // There is no ENABLE_STATE group, so each row starts unticked although its path is loaded and
    // shown.
    writeFile("Save.ini", "[FILE_PATH]\nMASTER=/fw/m.bin\nCM=/fw/c.bin\nDSP=/fw/d.bin\n");
    MainDialog dlg;
    auto *box = dlg.findChild<QCheckBox *>(row + "_checkBox");
    auto *edit = dlg.findChild<QLineEdit *>(row + "_lineEdit");
    auto *browse = dlg.findChild<QPushButton *>(row + "_pushButton");
    // References into the live settings record, not copies, so the checks after each click see
    // what the dialog has written.
    bool &enable = row == "Master" ? dlg.JobSettings.MasterEnable
                   : row == "CM"   ? dlg.JobSettings.CMEnable
                                   : dlg.JobSettings.DSPEnable;
    QString &path = row == "Master" ? dlg.JobSettings.MasterPath
                    : row == "CM"   ? dlg.JobSettings.CMPath
                                    : dlg.JobSettings.DSPPath;
    const QString saved = edit->text();
    QVERIFY(!saved.isEmpty());

    QVERIFY(!edit->isEnabled() && !browse->isEnabled() && !enable);
    box->click();
    QVERIFY(box->isChecked() && edit->isEnabled() && browse->isEnabled() && enable);
    // Unticking disables the row but must keep the path both on screen and in the record, so that
    // ticking it again brings the same file back.
    box->click();
    QVERIFY(!box->isChecked() && !edit->isEnabled() && !browse->isEnabled() && !enable);
    QCOMPARE(edit->text(), saved);
    QCOMPARE(path, saved);
    box->click();
    QVERIFY(edit->isEnabled() && enable);
    QCOMPARE(path, saved);
}

// Clicks the row's Browse button, answers the file dialog with pick, or cancels if pick is empty,
// and returns the text the row shows afterwards. The row must be ticked first, since clicking a
// disabled button does nothing. A wrong title or filter, or no dialog at all, comes back as an
// "unexpected dialog" text that fails the caller's comparison.
QString TestWindow::choose(MainDialog &dlg, const char *row, const QString &pick, QString *startDir)
{
    ModalAnswerer answerer;
    QStringList seen;
    answerer.handler = [&](QWidget *w) {
        // Returning false leaves any other window to the answerer; true says that this one has
        // been dealt with.
        auto *fd = qobject_cast<QFileDialog *>(w);
        if (!fd)
            return false;
        // Recorded only on the first call, so being called again for the same dialog does not
        // lengthen the list. The folder is read before a name is typed, while it is still the one
        // the dialog opened in.
        if (seen.isEmpty()) {
            seen << fd->windowTitle() << fd->nameFilters().join(';');
            if (startDir)
                *startDir = fd->directory().absolutePath();
        }
        if (pick.isEmpty()) {
            fd->reject();
            return true;
        }
        // Typed as a user would: selectFile() depends on focus and on the folder's background loading.
        auto *nameEdit = fd->findChild<QLineEdit *>("fileNameEdit");
        // The name belongs to the field inside Qt's own file dialog; a native one has no such
        // child.
        if (!nameEdit)
            qFatal("no file name field in the file dialog");
        nameEdit->setText(pick);
        // QFileDialog makes accept() protected, while it is public in QDialog. The call is
        // virtual, so the file dialog's own version still runs.
        static_cast<QDialog *>(fd)->accept();
        return true;
    };
    // click() returns only after the modal dialog has closed, so seen is complete on the next
    // line. The built name is a temporary that lives until the end of this statement, so it cannot
    // be moved out as a bare pointer.
    child<QPushButton>(dlg, qPrintable(QString(row) + "_pushButton"))->click();
    if (seen != QStringList{"Select File", "Binary Files(*.bin)"})
        return "unexpected dialog: " + seen.join('|');
    return child<QLineEdit>(dlg, qPrintable(QString(row) + "_lineEdit"))->text();
}

void TestWindow::browse_data()
{
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("current");   // relative to the test folder; empty: none
    QTest::addColumn<QString>("startDir");  // relative to the test folder
    QTest::addColumn<bool>("accept");

    QTest::newRow("Master picks") << "Master" << "fw/m.bin" << "fw" << true;
    QTest::newRow("CM picks") << "CM" << "fw/sub/c.bin" << "fw/sub" << true;
    // With no current file the dialog must open in the current folder, which is tmp itself, hence
    // the empty startDir.
    QTest::newRow("DSP picks from nothing") << "DSP" << "" << "" << true;
    QTest::newRow("CM cancel") << "CM" << "fw/c.bin" << "fw" << false;
    QTest::newRow("Master cancel from nothing") << "Master" << "" << "" << false;
}

void TestWindow::browse()
{
    QFETCH(QString, row);
    QFETCH(QString, current);
    QFETCH(QString, startDir);
    QFETCH(bool, accept);

    const QString picked = tmp.filePath("fw/new.bin");
    // Creates the picked file and, with it, the fw folder. Together with fw/sub, all start folders
    // of the table then exist; the current files themselves need not.
    writeFile(picked, "x");
    QDir().mkpath(tmp.filePath("fw/sub"));
    const QString currentPath = current.isEmpty() ? QString() : tmp.filePath(current);
    // Keys in the settings file are in capitals, while widget names use "Master".
    const QString key = row == "Master" ? "MASTER" : row.toUpper();
    {
        // The inner scope matters: QSettings writes its values out when destroyed, and the dialog
        // below has to find them in the file. The row is seeded as enabled because its Browse
        // button would not react otherwise.
        QSettings seed(tmp.filePath("Save.ini"), QSettings::IniFormat);
        seed.setValue("ENABLE_STATE/" + key, true);
        seed.setValue("FILE_PATH/" + key, currentPath);
    }

    MainDialog dlg;
    dlg.show();
    QString dir;
    const QString shown = choose(dlg, qPrintable(row), accept ? picked : QString(), &dir);
    QCOMPARE(dir, QDir(tmp.path() + "/" + startDir).absolutePath());
    // Cancelling must leave the old path in place, including an empty one.
    QCOMPARE(shown, accept ? picked : currentPath);
    const QString &path = row == "Master" ? dlg.JobSettings.MasterPath
                          : row == "CM"   ? dlg.JobSettings.CMPath
                                          : dlg.JobSettings.DSPPath;
    QCOMPARE(path, shown);
}

// For a read, length is the number of bytes received. For a write it is used as the verdict: 1 is
// success and 0 failure, and success also needs replied.
void TestWindow::serialResult_data()
{
    QTest::addColumn<bool>("read");
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("replied"); // to the read, or to the write's read-back
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("info");

    QTest::newRow("read ABC") << true << QByteArray("ABC") << 3 << true << "ABC" << "";
    // The size is given explicitly because the constructor would otherwise stop at the embedded
    // zero and drop "CD".
    QTest::newRow("read stops at zero") << true << QByteArray("AB\0CD", 5) << 5 << true << "AB" << "";
    QTest::newRow("read stops at length") << true << QByteArray("ABCDEF") << 2 << true << "AB" << "";
    // Sixteen bytes with no terminating zero: the text must end by count alone. The next row
    // claims 99 bytes and must still give only these sixteen.
    QTest::newRow("read of 16 bytes, no zero") << true << QByteArray("0123456789ABCDEF") << 16 << true
                                               << "0123456789ABCDEF" << "";
    QTest::newRow("read with a bad length") << true << QByteArray("0123456789ABCDEF") << 99 << true
                                            << "0123456789ABCDEF" << "";
    // Three bytes that form the single character U+5E8F, so decoding byte by byte would show three
    // wrong ones.
    QTest::newRow("read as UTF-8") << true << QByteArray("\xe5\xba\x8f") << 3 << true << QString::fromUtf8("序") << "";
    QTest::newRow("write confirmed") << false << QByteArray("A") << 1 << true << "typed" << "Write serial success";
    QTest::newRow("write failed") << false << QByteArray("A") << 0 << true << "typed" << "Write serial fail";
    QTest::newRow("write said yes, nothing read back") << false << QByteArray("A") << 1 << false << "typed"
                                                        << "Write serial fail";
}

void TestWindow::serialResult()
{
    QFETCH(bool, read);
    QFETCH(QByteArray, buffer);
    QFETCH(int, length);
    QFETCH(bool, replied);
    QFETCH(QString, serial);
    QFETCH(QString, info);

    MainDialog dlg;
    // A marker text: a read must replace it, while a write, successful or not, must leave it.
    child<QLineEdit>(dlg, "Serial_lineEdit")->setText("typed");
    // What the worker leaves in the record at the end of a serial-number job.
    dlg.SerialRequest.ReadRequest = read;
    dlg.SerialRequest.WriteRequest = !read;
    dlg.SerialRequest.ReplyReceived = replied;
    dlg.SerialRequest.SerialLength = length;
    // Copies without a bound, so a new row's bytes must fit in SerialBuffer. Bytes beyond the
    // copied ones keep what the constructor left there.
    std::memcpy(dlg.SerialRequest.SerialBuffer, buffer.constData(), size_t(buffer.size()));
    emit dlg.worker.ProcessFinishSignals();

    QCOMPARE(child<QLineEdit>(dlg, "Serial_lineEdit")->text(), serial);
    QCOMPARE(child<QLineEdit>(dlg, "Info_lineEdit")->text(), info);
    // Both requests must be cleared, or the end of a later job would be taken for another
    // serial-number result.
    QVERIFY(!dlg.SerialRequest.ReadRequest && !dlg.SerialRequest.WriteRequest);
}

// The limit counts UTF-8 bytes and not characters: the second text has only 7 characters but 7 x 2
// = 14 bytes, and is refused like the 13 bytes of the first.
void TestWindow::serialWriteRefused_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("13 ASCII") << "ABCDEFGHIJKLM";
    QTest::newRow("7 two-byte characters") << QString::fromUtf8("ééééééé");
}

void TestWindow::serialWriteRefused()
{
    QFETCH(QString, text);
    MainDialog dlg;
    auto *serial = child<QLineEdit>(dlg, "Serial_lineEdit");
    serial->setText(text);
    // A marker value: a refusal must happen before the new length is stored, so 5 has to survive.
    dlg.SerialRequest.SerialLength = 5;
    child<QPushButton>(dlg, "Serial_Write_pushButton")->click();

    QVERIFY(!dlg.worker.isRunning());
    QCOMPARE(child<QLineEdit>(dlg, "Info_lineEdit")->text(), QString("Serial number Error"));
    QCOMPARE(serial->text(), QString());
    QCOMPARE(dlg.SerialRequest.SerialLength, 5);
    QVERIFY(!dlg.SerialRequest.WriteRequest);
    // After a refusal the serial controls stay usable for another try, while the download controls
    // are disabled. The widget name is passed as the message, since the line alone would not tell
    // which pass of the loop failed.
    for (const char *name : {"Serial_lineEdit", "Serial_Read_pushButton", "Serial_Write_pushButton"})
        QVERIFY2(child<QWidget>(dlg, name)->isEnabled(), name);
    for (const char *name : {"Master_pushButton", "CM_pushButton", "DSP_pushButton", "Master_checkBox",
                             "CM_checkBox", "DSP_checkBox", "ComPort_comboBox", "Process_pushButton"})
        QVERIFY2(!child<QWidget>(dlg, name)->isEnabled(), name);
}

// Follows one file through several windows: written by the first, read and changed by the second,
// read again by the last. Each inner scope closes its window or QSettings before the next step
// looks at the file.
void TestWindow::settingsRoundTrip()
{
    const QString ini = tmp.filePath("Save.ini");
    const QString cm = tmp.filePath("fw/cm.bin");
    writeFile(cm, "x");
    {
        MainDialog dlg;
        dlg.show();
        for (const char *row : {"Master", "CM", "DSP"}) {
            QVERIFY(!child<QCheckBox>(dlg, qPrintable(QString(row) + "_checkBox"))->isChecked());
            QVERIFY(child<QLineEdit>(dlg, qPrintable(QString(row) + "_lineEdit"))->text().isEmpty());
        }
        // Ticked first because the Browse button used by choose() is disabled until then.
        child<QCheckBox>(dlg, "CM_checkBox")->click();
        QCOMPARE(choose(dlg, "CM", cm), cm);
        // Nothing is saved while the window is open; the file appears when the dialog is destroyed
        // at the end of this block.
        QVERIFY(!QFile::exists(ini));
    }
    QFile file(ini);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    file.close();
    // Read as raw text because QSettings would hide how the values are spelt. The keys are in
    // alphabetical order, which is how QSettings writes them, not in the order of the rows.
    QVERIFY2(text.contains("[ENABLE_STATE]\nCM=true\nDSP=false\nMASTER=false\n"), text.constData());
    {
        QSettings saved(ini, QSettings::IniFormat);
        saved.beginGroup("FILE_PATH");
        // Rows that are not ticked get an enable state but no path key.
        QCOMPARE(saved.childKeys(), QStringList{"CM"});
        QCOMPARE(saved.value("CM").toString(), cm);
    }
    {
        MainDialog dlg;
        QVERIFY(child<QCheckBox>(dlg, "CM_checkBox")->isChecked());
        QVERIFY(child<QLineEdit>(dlg, "CM_lineEdit")->isEnabled());
        QCOMPARE(child<QLineEdit>(dlg, "CM_lineEdit")->text(), cm);
        QCOMPARE(dlg.JobSettings.CMPath, cm);
        child<QCheckBox>(dlg, "CM_checkBox")->click();
        // Set while unticked: must not reach the file.
        dlg.JobSettings.CMPath = "/elsewhere/other.bin";
    }
    {
        // The tick is saved as false, yet the path key still holds the earlier file: saving an
        // unticked row neither updates nor removes it.
        QSettings saved(ini, QSettings::IniFormat);
        QCOMPARE(saved.value("ENABLE_STATE/CM").toBool(), false);
        QCOMPARE(saved.value("FILE_PATH/CM").toString(), cm);
    }
    MainDialog dlg;
    QVERIFY(!child<QCheckBox>(dlg, "CM_checkBox")->isChecked());
    QVERIFY(!child<QLineEdit>(dlg, "CM_lineEdit")->isEnabled());
    QVERIFY(!child<QPushButton>(dlg, "CM_pushButton")->isEnabled());
    QCOMPARE(child<QLineEdit>(dlg, "CM_lineEdit")->text(), cm);
}

// Values a hand-edited file might hold. QSettings reads "a, b" as a list of strings and
// "@Invalid()" as an invalid value; both must count as unticked, like the empty text, zero and any
// spelling of false.
void TestWindow::settingsForeignValue_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("ticked");
    QTest::newRow("true") << QByteArray("true") << true;
    QTest::newRow("empty") << QByteArray("") << false;
    QTest::newRow("zero") << QByteArray("0") << false;
    QTest::newRow("FALSE") << QByteArray("FALSE") << false;
    QTest::newRow("a list") << QByteArray("a, b") << false;
    QTest::newRow("invalid") << QByteArray("@Invalid()") << false;
}

void TestWindow::settingsForeignValue()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, ticked);
    writeFile(tmp.filePath("Save.ini"), "[ENABLE_STATE]\nDSP=" + value + "\n[FILE_PATH]\nDSP=/fw/d.bin\n");
    MainDialog dlg;
    QCOMPARE(child<QCheckBox>(dlg, "DSP_checkBox")->isChecked(), ticked);
    QCOMPARE(child<QPushButton>(dlg, "DSP_pushButton")->isEnabled(), ticked);
    QCOMPARE(dlg.JobSettings.DSPEnable, ticked);
    // The path is loaded whatever the tick turned out to be.
    QCOMPARE(child<QLineEdit>(dlg, "DSP_lineEdit")->text(), QString("/fw/d.bin"));
}

void TestWindow::settingsStreamValue_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("used");
    // Qt would read these as objects from a binary stream; a crafted one
    // makes it allocate without bound.
    QTest::newRow("a variant that asks for 2^64 bytes")
        << QByteArray("@Variant(\\0\\0\\0\\x\tf\\0\\0\\0\\x5QSize)") << false;
    // QSettings joins adjoining quoted pieces, so this value reads as "@Variant(" although the raw
    // bytes never contain that word in one run.
    QTest::newRow("quoted in pieces") << QByteArray("\"@Var\"\"iant(\\0\\0\\0\\x7f)\"") << false;
    // \x40, \x56 and \x61 are "@", "V" and "a", which makes "@Variant" again. In the next row
    // octal 126 is 64 + 16 + 6 = 86, also "V". A search of the raw text would find neither.
    QTest::newRow("spelt in escapes") << QByteArray("\\x40\\x56\\x61riant(\\0)") << false;
    QTest::newRow("octal escapes") << QByteArray("@\\126ariant(\\0)") << false;
    QTest::newRow("a date") << QByteArray("@DateTime(\\0\\0)") << false;
    // The counterpart: escapes alone must not get a file refused. \xfc and \x61 are "ü" and "a",
    // which gives the path compared in settingsStreamValue().
    QTest::newRow("a path with escaped letters") << QByteArray("/fw/J\\xfc\\x61rgen.bin") << true;
}

// Such a file is not used and not rewritten; the window starts as without one.
void TestWindow::settingsStreamValue()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, used);
    const QString ini = tmp.filePath("Save.ini");
    // The value under test is in the CM keys, while the checks look at the plain DSP keys. If DSP
    // comes up unticked and empty, the whole file was ignored and not just the one entry.
    const QByteArray text = "[ENABLE_STATE]\nDSP=true\nCM=" + value + "\n[FILE_PATH]\nDSP=/fw/d.bin\nCM=" + value + "\n";
    writeFile(ini, text);
    {
        // The block closes the window before the file is read back, as closing is when it would be
        // written.
        MainDialog dlg;
        QCOMPARE(child<QCheckBox>(dlg, "DSP_checkBox")->isChecked(), used);
        QCOMPARE(child<QLineEdit>(dlg, "DSP_lineEdit")->text(), used ? QString("/fw/d.bin") : QString());
        if (used)
            QCOMPARE(dlg.JobSettings.CMPath, QString::fromUtf8("/fw/J\u00FCargen.bin"));
    }
    QFile file(ini);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The bytes must be identical if the file was refused, and must differ if it was used, since
    // the closing window then saves it again in its own form.
    QCOMPARE(file.readAll() == text, !used);
}

// Supplies main() with an application object, which widgets need. The moc include after it is
// required because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestWindow)
#include "test_window.moc"
