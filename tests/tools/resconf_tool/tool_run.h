#pragma once
// resconf-tool run in process, its two output streams kept apart.
#include "tools/resconf-tool/resconf_tool.h"

#include <sstream>
#include <string>
#include <vector>

namespace resconf_test {

struct ToolResult {
    int status;
    std::string out, err;
    std::vector<std::string> lines() const {
        std::vector<std::string> all;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            all.push_back(line);
        return all;
    }
};

// Every argument "FILE" stands for file.
inline ToolResult runTool(std::vector<std::string> args, const std::string &file) {
    for (auto &a : args)
        if (a == "FILE")
            a = file;
    std::ostringstream out, err;
    int status = resconf_tool::run(args, out, err);
    return {status, out.str(), err.str()};
}

} // namespace resconf_test
