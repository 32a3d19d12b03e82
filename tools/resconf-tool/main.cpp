#include "tools/resconf-tool/resconf_tool.h"

#include <iostream>

int main(int argc, char **argv) {
    return resconf_tool::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
