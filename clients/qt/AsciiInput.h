#pragma once
// Fields whose text goes to the backend as ASCII refuse every other character as it is typed,
// so nothing the user typed can be lost on the way.
#include <QString>
#include <QValidator>

// True when every character is printable ASCII (0x20 to 0x7e).
bool isPrintableAscii(const QString &text);

// Accepts printable ASCII only; upperCase also shows and hands back the text in upper case
// (token response codes).
class AsciiValidator : public QValidator {
public:
    explicit AsciiValidator(QObject *parent, bool upperCase = false) : QValidator(parent), m_upperCase(upperCase) {}
    State validate(QString &input, int &pos) const override;

private:
    bool m_upperCase;
};
