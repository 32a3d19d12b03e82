#pragma once
// Values from the gateway go into line-based files (the .rdp files, the ICA file) that several
// readers parse, each with its own idea of a line end: GLib's reader ends a line at U+2029, others
// at CR, VT, FF or U+0085. A value holding any such character could add entries of its own
// choosing (another address, a gateway to connect through), so it is refused, not cleaned.
#include <string_view>

// True when the text is valid UTF-8 and holds no C0 control (tab, CR, LF and NUL included), no
// DEL and none of U+0085, U+2028, U+2029.
bool isSingleLineText(std::string_view text);
