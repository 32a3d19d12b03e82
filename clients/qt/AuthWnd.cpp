#include "clients/qt/AuthWnd.h"

AuthWnd *AuthWnd::sharedAuthWnd() {
    static AuthWnd instance;
    return &instance;
}

void AuthWnd::initWithAuthType(int, const char *) {}

void AuthWnd::killWindow() {}
