// A terminal as far as torvane-flash's live lines use one: text, CR, LF,
// cursor up (ESC [ n A), erase to the line's end (ESC [ K) and below (ESC [ J).
// No width and no height: a row never wraps and the screen never scrolls off.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace torvane {

struct ScreenModel {
    QStringList rows{QString()};
    int row = 0;
    int col = 0;
    QString bad; // the first byte or sequence it does not know; empty when none

    void feed(const QByteArray &bytes)
    {
        const QString text = QString::fromUtf8(bytes);
        for (int i = 0; i < text.size(); ++i) {
            const QChar c = text[i];
            if (c == '\r') {
                col = 0;
            } else if (c == '\n') {
                if (++row == rows.size())
                    rows << QString();
            } else if (c == '\x1b') {
                int j = i + 1;
                if (j >= text.size() || text[j] != '[') {
                    fail(text.mid(i, 8));
                    return;
                }
                int n = 0;
                bool digits = false;
                while (++j < text.size() && text[j].isDigit()) {
                    n = n * 10 + text[j].digitValue();
                    digits = true;
                }
                if (j >= text.size()) {
                    fail(text.mid(i));
                    return;
                }
                if (text[j] == 'A') {
                    row = qMax(0, row - (digits ? n : 1));
                } else if (text[j] == 'K' && !digits) {
                    rows[row].truncate(col);
                } else if (text[j] == 'J' && !digits) {
                    rows[row].truncate(col);
                    while (rows.size() > row + 1)
                        rows.removeLast();
                } else {
                    fail(text.mid(i, j - i + 1));
                    return;
                }
                i = j;
            } else if (c.unicode() < 0x20) {
                fail(QString(c));
                return;
            } else {
                QString &r = rows[row];
                if (r.size() < col)
                    r += QString(col - r.size(), ' ');
                if (col < r.size())
                    r[col] = c;
                else
                    r += c;
                ++col;
            }
        }
    }
    // At the start of an empty last row: what comes next begins a fresh line.
    bool at_fresh_line() const { return col == 0 && row == rows.size() - 1 && rows[row].isEmpty(); }

private:
    void fail(const QString &what)
    {
        if (bad.isEmpty())
            bad = QString(what).replace(QChar('\x1b'), QStringLiteral("ESC"));
    }
};

} // namespace torvane
