/*
 * Passes the command line unchanged to MainLoop and does nothing else.
 */
#include "clients/qt/MainLoop.h"

int main(int argc, char **argv) {
    MainLoop::MainLoop(argc, argv);
}
