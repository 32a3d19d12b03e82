#include "clients/qt/TunnelWnd.h"

TunnelWnd *TunnelWnd::sharedTunnelWnd() {
    static TunnelWnd instance;
    return &instance;
}

void TunnelWnd::initWithTunnel() {}

void TunnelWnd::killWindow() {}
