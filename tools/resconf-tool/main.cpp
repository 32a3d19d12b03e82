/*
 * Starts the SSH library before any command runs, then hands the arguments after the program name
 * to run().
 */
#include "tools/resconf-tool/resconf_tool.h"

#include "common/sshhandler.h"

#include <iostream>

int main(int argc, char **argv) {
    if (sshhandler_library_init() != 0) {
        std::cerr << "resconf-tool: the SSH library does not start\n";
        return resconf_tool::EXIT_FAILED;
    }
    return resconf_tool::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
