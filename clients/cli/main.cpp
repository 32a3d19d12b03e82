// pelmora-cli [--log FILE] RESCONF: the headless front end.
#include "clients/cli/cli_app.h"

#include <cstdio>

int main(int argc, char **argv) {
    std::string error;
    auto options = cli::parseArguments(argc, argv, &error);
    if (!options) {
        fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    cli::run(*options);
}
