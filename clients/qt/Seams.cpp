#include "clients/qt/Seams.h"

#include "clients/core/launch/launch_files.h"

#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>

namespace seams {
namespace {
AlertHandler alertHandler;
ExitHandler exitHandler;
ConfirmHandler confirmHandler;
SecretHandler secretHandler;
QString lastAdvice;
} // namespace

std::unique_ptr<QMessageBox> makeAlert(const QString &title, const QString &text, const QString &advice) {
    // The title is the real sentence: it goes into the dialog itself, since window managers may
    // hide a dialog's title (or there is no window manager at all).
    auto box =
        std::make_unique<QMessageBox>(QMessageBox::Warning, QApplication::applicationName(), title, QMessageBox::Ok);
    box->setObjectName("alert");
    box->setTextFormat(Qt::PlainText); // texts from the gateway are shown literally
    box->setInformativeText(advice.isEmpty() ? text : text.isEmpty() ? advice : text + "\n\n" + advice);
    // The informative label guesses its format; backend texts such as "<b>" must stay text.
    if (auto *informative = box->findChild<QLabel *>("qt_msgbox_informativelabel"))
        informative->setTextFormat(Qt::PlainText);
    return box;
}

void showAlert(const QString &title, const QString &text, const QString &advice) {
    lastAdvice = advice;
    if (alertHandler) {
        alertHandler(title, text);
        return;
    }
    makeAlert(title, text, advice)->exec();
}

void setAlertHandler(AlertHandler handler) {
    alertHandler = std::move(handler);
}

QString lastAlertAdvice() {
    return lastAdvice;
}

bool confirm(const QString &title, const QString &text) {
    if (confirmHandler)
        return confirmHandler(title, text);
    QMessageBox box(QMessageBox::Question, QApplication::applicationName(), title, QMessageBox::Yes | QMessageBox::No);
    box.setObjectName("question");
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(text);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void setConfirmHandler(ConfirmHandler handler) {
    confirmHandler = std::move(handler);
}

std::optional<QString> askSecret(const QString &title, const QString &text) {
    if (secretHandler)
        return secretHandler(title, text);
    QInputDialog dialog;
    dialog.setObjectName("secret");
    dialog.setWindowTitle(QApplication::applicationName());
    dialog.setLabelText(title + "\n\n" + text);
    dialog.setTextEchoMode(QLineEdit::Password);
    dialog.setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    QString secret = dialog.textValue();
    dialog.setTextValue(QString()); // the dialog's copy goes at once
    return secret;
}

void setSecretHandler(SecretHandler handler) {
    secretHandler = std::move(handler);
}

void exitProcess(int status) {
    launch_files::removeAll(); // files that may hold passwords do not outlive the application
    if (exitHandler) {
        exitHandler(status);
        return;
    }
    // Backend threads are detached and may still run: static destructors must not run under them.
    std::fflush(nullptr);
    std::_Exit(status);
}

void setExitHandler(ExitHandler handler) {
    exitHandler = std::move(handler);
}

} // namespace seams
