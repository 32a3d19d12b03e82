#pragma once
// What a test cannot click: modal alerts and the end of the process. Production code calls these
// instead of QMessageBox and exit(); tests install handlers that record what happened.
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QMessageBox;

namespace seams {

using AlertHandler = std::function<void(const QString &title, const QString &text)>;
using ExitHandler = std::function<void(int status)>;

// A modal alert with one "OK" button; returns when the user pressed it (or the handler returned).
// advice, when given, is a paragraph of its own below the text: what the user can do.
void showAlert(const QString &title, const QString &text, const QString &advice = {});
void setAlertHandler(AlertHandler handler);
// The alert showAlert runs, not yet shown (for screenshots).
std::unique_ptr<QMessageBox> makeAlert(const QString &title, const QString &text, const QString &advice = {});
// The advice of the alert shown last (tests read it beside the handler's title and text).
QString lastAlertAdvice();

// A modal question with "Yes" and "No" ("No" the default, and Escape); true for "Yes".
using ConfirmHandler = std::function<bool(const QString &title, const QString &text)>;
bool confirm(const QString &title, const QString &text);
void setConfirmHandler(ConfirmHandler handler);

// A modal question for a secret (typed hidden, never kept by the dialog): the text, or none when
// the user cancelled.
using SecretHandler = std::function<std::optional<QString>(const QString &title, const QString &text)>;
std::optional<QString> askSecret(const QString &title, const QString &text);
void setSecretHandler(SecretHandler handler);

// Ends the process with the status (after flushing); a test handler records it instead.
void exitProcess(int status);
void setExitHandler(ExitHandler handler);

} // namespace seams
