#pragma once
// What a test cannot click: modal alerts and the end of the process. Production code calls these
// instead of QMessageBox and exit(); tests install handlers that record what happened.
#include <QString>
#include <functional>

namespace seams {

using AlertHandler = std::function<void(const QString &title, const QString &text)>;
using ExitHandler = std::function<void(int status)>;

// A modal alert with one "OK" button; returns when the user pressed it (or the handler returned).
void showAlert(const QString &title, const QString &text);
void setAlertHandler(AlertHandler handler);

// Ends the process with the status (after flushing); a test handler records it instead.
void exitProcess(int status);
void setExitHandler(ExitHandler handler);

} // namespace seams
