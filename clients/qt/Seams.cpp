#include "clients/qt/Seams.h"

#include "clients/core/launch_files.h"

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
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText); // texts from the gateway are shown literally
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
