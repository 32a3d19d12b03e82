#pragma once
// The authentication window (placeholder until the window lands).
#include <QObject>

class AuthWnd : public QObject {
    Q_OBJECT
public:
    static AuthWnd *sharedAuthWnd();
    // type 0: flicker pattern of authData; 1 and 2: a plain response field.
    void initWithAuthType(int type, const char *authData);
    // Closes the window without ending the program; safe when none is open.
    void killWindow();
};
