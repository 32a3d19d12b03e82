#include "clients/qt/Seams.h"

#include <QMessageBox>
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

void setAlertHandler(AlertHandler handler) { alertHandler = std::move(handler); }

void exitProcess(int status) {
    if (exitHandler) {
        exitHandler(status);
        return;
    }
    std::exit(status);
}

void setExitHandler(ExitHandler handler) { exitHandler = std::move(handler); }

} // namespace seams
