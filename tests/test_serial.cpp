#include <QtTest>
class TestSerial : public QObject { Q_OBJECT private slots: void placeholder() {} };
QTEST_GUILESS_MAIN(TestSerial)
#include "test_serial.moc"
