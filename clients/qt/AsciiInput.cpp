#include "clients/qt/AsciiInput.h"

bool isPrintableAscii(const QString &text) {
    for (QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    return true;
}

QValidator::State AsciiValidator::validate(QString &input, int &pos) const {
    if (!isPrintableAscii(input))
        return Invalid;
    if (m_upperCase)
        input = input.toUpper();
    if (pos > input.size())
        pos = static_cast<int>(input.size());
    return Acceptable;
}
