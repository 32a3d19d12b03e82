// The gateway simulator's parsers of outside input: the client's management channel data (line
// splitting and the greeting answer), and the administrator's services file and script steps.
// The first byte picks the parser.
#include "tools/gateway-sim/LineSplitter.h"
#include "tools/gateway-sim/ManagementChannel.h"
#include "tools/gateway-sim/Script.h"
#include "tools/gateway-sim/Services.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string error;
    switch (data[0] % 3) {
    case 0: {
        // Management data in chunks of varying size, as the channel delivers it.
        gwsim::LineSplitter splitter;
        size_t pos = 0, chunk = 1;
        while (pos < input.size()) {
            size_t n = std::min(chunk, input.size() - pos);
            splitter.feed(input.data() + pos, n, [](const std::string &line) {
                gwsim::isValidHelloAnswer(line, 1000);
                gwsim::isValidHelloAnswer(line, 1001);
            });
            pos += n;
            chunk = chunk * 3 % 17 + 1;
        }
        break;
    }
    case 1:
        if (auto list = gwsim::ServiceList::parse(input, error))
            for (const auto &service : list->services())
                gwsim::encodeServiceEntry(service);
        break;
    default: {
        std::vector<gwsim::ScriptStep> steps;
        gwsim::parseScriptLine(input, "\r\n", steps, error);
        break;
    }
    }
    return 0;
}
