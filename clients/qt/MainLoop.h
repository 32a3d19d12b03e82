#pragma once
// The process's main thread: application set-up, start-up from the configuration, the bridge for
// backend messages and their dispatcher. Operations only; there is no instance.
#include "common/sshhandler.h"

#include <functional>

class QWidget;

namespace MainLoop {

// Sets up the application, starts from the configuration and runs the event loop; never returns
// (the process ends by an explicit exit).
[[noreturn]] void MainLoop(int &argc, char **argv);

// The set-up after the application object exists: the message bridge, the credential store and
// the menu (<Resources>/MainMenu.ui). Main thread; called once.
void setUpApplication();

// Loads the administrator's resconf (/etc/pelmora/resconf, else <Resources>/resconf) with the
// user's saved settings over it; opens the connect window, or starts the backend at once. 1 when
// either happened; 0 after the missing-file alert (the menu window then stays open) or without
// start data.
int StartSSHWithDefaults();

// A new start data record from resconf_settings, its callback set to MainLoopBackendCallback.
sshhandler_start_data_struct *CreateStartData();

// Starts a backend on the record and remembers it as the current run, whose messages are the
// ones dispatched. Result of sshhandler_create.
int startBackend(sshhandler_start_data_struct *startData);

// What startBackend calls: sshhandler_create, or a test's recorder (none restores it).
using BackendStarter = std::function<int(sshhandler_start_data_struct *startData)>;
void setBackendStarter(BackendStarter starter);

// Stops an earlier backend that still runs: posts quit and waits up to timeoutMs for its
// management thread to end. True when none runs any more.
bool stopRunningBackend(int timeoutMs);

// The dispatcher: handles one message on the main thread and releases it. Returns true.
bool SSHHandler(sshhandler_callback_passover_struct *message);

// The menu window shown while the process has no other window; none when the menu did not load.
QWidget *menuWindow();

} // namespace MainLoop

// The start data's callback (any backend thread): only posts the record to the main thread.
int MainLoopBackendCallback(sshhandler_callback_passover_struct *message);
