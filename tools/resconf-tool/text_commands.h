#pragma once
// import and export: a resconf file to and from its text forms (see text_form.h).
#include "tools/resconf-tool/command_line.h"

#include <ostream>

namespace resconf_tool {

// Writes o.file from the text file o.otherFile (.json: JSON, .ini: INI). Nothing is written when
// any value is refused (all of them are reported); an unchanged file is left alone.
int importText(const Options &o, std::ostream &out, std::ostream &err);
// Prints o.file as INI (o.json: JSON); refuses files whose text form would not import to the
// same bytes, naming every entry at fault.
int exportText(const Options &o, std::ostream &out, std::ostream &err);

} // namespace resconf_tool
