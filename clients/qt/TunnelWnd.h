#pragma once
// The service window (placeholder until the window lands).
#include <QObject>

class TunnelWnd : public QObject {
    Q_OBJECT
public:
    static TunnelWnd *sharedTunnelWnd();
    // Builds the window from the backend's service list.
    void initWithTunnel();
    // Closes the window without ending the program; safe when none is open.
    void killWindow();
};
