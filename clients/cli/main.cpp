// pelmora-cli [--log FILE] RESCONF: the headless front end.
#include "clients/cli/cli_app.h"

#include <cstdio>

// Only the run action gets past the switch. cli::run is [[noreturn]], so on that path the exit
// status is decided inside it, never by a return from main.
int main(int argc, char **argv) {
    cli::Command command = cli::parseArguments(argc, argv);
    switch (command.action) {
    case cli::Command::Action::help:
    case cli::Command::Action::version:
        std::fputs(command.text.c_str(), stdout);
        return 0;
    case cli::Command::Action::usage:
        std::fputs(command.text.c_str(), stderr);
        return cli::EXIT_USAGE;
    case cli::Command::Action::run:
        break;
    }
    cli::run(command.options);
}
