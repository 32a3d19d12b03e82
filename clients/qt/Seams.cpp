#include "clients/qt/Seams.h"

#include "clients/core/launch_files.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>

namespace seams {
namespace {
AlertHandler alertHandler;
ExitHandler exitHandler;
} // namespace

void showAlert(const QString &title, const QString &text) {
    if (alertHandler) {
        alertHandler(title, text);
        return;
    }
    // The title is the real sentence: it goes into the dialog itself, since window managers may
    // hide a dialog's title (or there is no window manager at all).
    QMessageBox box(QMessageBox::Warning, QApplication::applicationName(), title, QMessageBox::Ok);
    box.setObjectName("alert");
    box.setTextFormat(Qt::PlainText); // texts from the gateway are shown literally
    box.setInformativeText(text);
    // The informative label guesses its format; backend texts such as "<b>" must stay text.
    if (auto *informative = box.findChild<QLabel *>("qt_msgbox_informativelabel"))
        informative->setTextFormat(Qt::PlainText);
    box.exec();
}

void setAlertHandler(AlertHandler handler) {
    alertHandler = std::move(handler);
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
