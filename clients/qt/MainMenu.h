#pragma once
// The menu of the application, from the interface file MainMenu.ui (Qt Designer XML). Linux has no
// global menu bar, so the menu lives in a small window that start-up shows when the process has
// no other window.
#include <QString>

class QWidget;

// Loads the menu window and connects its actions ("actionQuit" ends the program, after asking a
// running backend to quit; "actionAbout" shows the version). Closing it ends the program too.
// None when the file cannot be loaded.
QWidget *loadMainMenu(const QString &path);

// What "Quit" does: posts quit to a running backend and ends the process with status 0.
void quitApplication();
