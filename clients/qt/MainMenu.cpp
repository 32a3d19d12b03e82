/*
 * Loads the menu window from a Qt Designer file and gives it two ways to end the program, the quit
 * action and closing the window. Both run quitApplication, which asks a running backend to quit
 * and then exits.
 */
#include "clients/qt/MainMenu.h"

#include "clients/qt/MainLoop.h"
#include "clients/qt/Seams.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QMessageBox>
#include <QUiLoader>
#include <QWidget>

#include <cstdio>

namespace {

// Ends the program when the user closes the menu window.
class CloseEndsProgram : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        // Spontaneous events come from the window system, so a close() called by the program
        // itself does not end it.
        if (event->type() == QEvent::Close && event->spontaneous())
            quitApplication();
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

void quitApplication() {
    MainLoop::stopRunningBackend(0); // the backend tears down on its own; the process ends now
    seams::exitProcess(0);
}

QWidget *loadMainMenu(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "pelmora: cannot open the menu %s\n", qPrintable(path));
        return nullptr;
    }
    QUiLoader loader;
    QWidget *window = loader.load(&file);
    if (!window) {
        std::fprintf(stderr, "pelmora: cannot load the menu %s: %s\n", qPrintable(path),
                     qPrintable(loader.errorString()));
        return nullptr;
    }
    // An action missing from the interface file is skipped, and the window still loads.
    if (auto *quit = window->findChild<QAction *>("actionQuit"))
        QObject::connect(quit, &QAction::triggered, window, [] { quitApplication(); });
    if (auto *about = window->findChild<QAction *>("actionAbout"))
        QObject::connect(about, &QAction::triggered, window, [window] {
            QMessageBox::about(window, "Pelmora", "Pelmora Client " + QApplication::applicationVersion());
        });
    // The window is the filter's parent and deletes it with itself.
    window->installEventFilter(new CloseEndsProgram(window));
    return window;
}
