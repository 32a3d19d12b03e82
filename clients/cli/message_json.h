#pragma once
// The JSON objects pelmora-cli prints, one per line. Texts from the gateway may hold any bytes:
// invalid UTF-8 is replaced, never an error.
#include "common/sshhandler.h"

#include <nlohmann/json.hpp>
#include <string>

namespace cli {

// {"msg":type,"name":"SSHHANDLER_…" or null,"text":text or null}
nlohmann::ordered_json messageJson(const sshhandler_callback_passover_struct &message);
// One service of the list, with the fields a script needs to reach it.
nlohmann::ordered_json serviceJson(const sshhandler_service &service);
// Every service of the backend's list, in list order.
nlohmann::ordered_json serviceListJson();
// {"x","y","w","h","encoding"} of a handed-over rectangle.
nlohmann::ordered_json rectJson(const sshhandler_vnc_rect &rect);
nlohmann::ordered_json openedJson(const std::string &service, unsigned port);
// {"event":"snapshot","service","file","width","height"}: the PNG file is written.
nlohmann::ordered_json snapshotJson(const std::string &service, const std::string &file, int width, int height);
nlohmann::ordered_json exitJson(int status);
nlohmann::ordered_json errorJson(const std::string &text);

// One line of output text (no line feed).
std::string toLine(const nlohmann::ordered_json &object);

// True for the messages that send the desktop application back to its connect window.
bool endsSession(uint32_t type);

} // namespace cli
