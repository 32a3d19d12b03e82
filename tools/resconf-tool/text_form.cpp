/*
 * Reads INI and JSON text into name and value pairs, and writes entries back in either form in
 * their given order. The parsers do not judge whether a value suits its name: they add faults to
 * errors and return what they could read, for the caller to check. The writers need entries for
 * which notExportable returned none; it tests the way back by putting an entry's text through
 * toChange and comparing the result with the entry. quote and unquote are inverses, so text bytes
 * of any value survive the INI form.
 */
#include "tools/resconf-tool/text_form.h"

#include "tools/resconf-tool/assignment.h"
#include "tools/resconf-tool/entry_display.h"
#include "tools/resconf-tool/printable.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <sstream>

namespace resconf_tool {
namespace {

using OrderedJson = nlohmann::ordered_json;

// A carriage return counts as a blank, so lines ending in CRLF parse like the others once getline
// has taken the newline. Blanks inside the text stay: "  a b \r" gives "a b".
std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A double-quoted INI value: \" \\ and \xNN escapes, nothing but blanks or a comment after it.
std::optional<std::string> unquote(const std::string &text, std::string &value) {
    // The caller has already seen the opening quote at index 0, so the scan starts at 1. No result
    // means success; on a fault, value may hold the part decoded so far. For example, "a\"b" ;
    // note gives a"b, and the rest is accepted as a comment.
    value.clear();
    size_t i = 1;
    for (; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] != '\\') {
            value += text[i];
            continue;
        }
        if (i + 1 >= text.size())
            return "ends inside an escape";
        // This steps onto the character after the backslash, so an escaped quote is consumed here
        // and never seen by the loop condition as the closing one.
        char next = text[++i];
        if (next == '"' || next == '\\') {
            value += next;
        } else if (next == 'x' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            // For \x41, i stands on the x and the digits give 4 * 16 + 1 = 65, the letter A.
            // Moving i by 2 leaves it on the last digit, and the loop's own step passes that.
            value += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            return std::string("has an unknown escape \\") + printable(std::string(1, next)) +
                   " (use \\\", \\\\ or \\xNN)";
        }
    }
    // The loop ends either on the closing quote or at the end of the text; only in the second case
    // has i reached the size.
    if (i >= text.size())
        return "has no closing '\"'";
    std::string rest = trim(text.substr(i + 1));
    if (!rest.empty() && rest[0] != '#' && rest[0] != ';')
        return "has text after the closing '\"'";
    return std::nullopt;
}

std::string quote(const std::string &bytes) {
    std::string out = "\"";
    // The byte must be unsigned: as a negative char, 0xe9 would reach the format as ffffffe9
    // instead of e9. Escaping a newline as \x0a also keeps the value on one line, which the
    // line-based parser depends on.
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out + "\"";
}

// Faults for names seen twice, in the order of their second appearance.
void checkDuplicates(const std::vector<TextAssignment> &all, std::vector<std::string> &errors) {
    std::map<std::string, std::string> first;
    for (const auto &a : all) {
        auto [it, fresh] = first.emplace(a.name, a.where);
        if (!fresh)
            errors.push_back(a.where + ": \"" + printable(a.name) + "\" is given again (first at " + it->second +
                             "); give each name once");
    }
}

// The text form of a value, as new takes it: texts as they are, flags as on/off.
std::string valueText(const resconf_entry &e) {
    // A flag whose byte is neither 0 nor 1 also comes out as "off"; notExportable finds it by
    // comparing the entry rebuilt from that word with the original.
    if (e.type == RESCONF_TYPE_FLAG)
        return e.value == std::string(1, '\1') ? "on" : "off";
    return e.value;
}

} // namespace

std::vector<TextAssignment> parseIni(const std::string &text, std::vector<std::string> &errors) {
    std::vector<TextAssignment> all;
    std::istringstream in(text);
    std::string line;
    // Blank and comment lines are counted too, so the numbers in messages match those an editor
    // shows. A faulty line is reported and left out, and reading goes on.
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = "line " + std::to_string(number);
        std::string t = trim(line);
        // Comments are recognized only at the start of a line here. In an unquoted value the sign
        // belongs to the text: NAME = a # b gives "a # b".
        if (t.empty() || t[0] == '#' || t[0] == ';')
            continue;
        if (t[0] == '[') {
            if (t != "[resconf]")
                errors.push_back(where + ": unknown section " + printable(t) + " (only [resconf] may stand here)");
            continue;
        }
        // The first '=' splits the line, so a value may contain more of them: a = b=c gives the
        // name a and the value "b=c".
        auto eq = t.find('=');
        if (eq == std::string::npos) {
            errors.push_back(where + ": \"" + printable(t) + "\" is not NAME = VALUE");
            continue;
        }
        TextAssignment a{trim(t.substr(0, eq)), trim(t.substr(eq + 1)), where};
        // Only a quoted value has its escapes decoded; in an unquoted one a backslash stays as it
        // is. Quotes are also the way to keep blanks at either end, which trim has removed
        // otherwise.
        if (!a.value.empty() && a.value[0] == '"') {
            std::string value;
            if (auto why = unquote(a.value, value)) {
                errors.push_back(where + ": the value of " + printable(a.name) + " " + *why);
                continue;
            }
            a.value = value;
        }
        all.push_back(std::move(a));
    }
    checkDuplicates(all, errors);
    return all;
}

std::vector<TextAssignment> parseJson(const std::string &text, std::vector<std::string> &errors) {
    std::vector<TextAssignment> all;
    std::vector<TextAssignment> keys; // every key of the top object, also repeated ones
    OrderedJson doc;
    try {
        // The finished object holds a repeated name once, so repeats can be seen only while
        // parsing. Depth 1 limits the record to the top object's own keys; returning true keeps
        // each parsed value in the document.
        doc = OrderedJson::parse(text, [&](int depth, OrderedJson::parse_event_t event, OrderedJson &parsed) {
            if (depth == 1 && event == OrderedJson::parse_event_t::key)
                keys.push_back({parsed.get<std::string>(), "", "key \"" + printable(parsed.get<std::string>()) + "\""});
            return true;
        });
    } catch (const OrderedJson::exception &e) {
        errors.push_back(std::string("not JSON: ") + e.what());
        return all;
    }
    if (!doc.is_object()) {
        errors.push_back("the JSON text is not one object of NAME: VALUE pairs");
        return all;
    }
    checkDuplicates(keys, errors);
    for (const auto &[name, value] : doc.items()) {
        // Values are turned into the words the INI form would use: true becomes "on" and 22
        // becomes "22", so the caller can check both forms alike. 22.0 is a floating-point number
        // to the parser and is refused, as are null, arrays and nested objects.
        TextAssignment a{name, "", "key \"" + printable(name) + "\""};
        if (value.is_string())
            a.value = value.get<std::string>();
        else if (value.is_boolean())
            a.value = value.get<bool>() ? "on" : "off";
        else if (value.is_number_integer() || value.is_number_unsigned())
            a.value = value.dump();
        else {
            errors.push_back(a.where + ": a JSON " + value.type_name() +
                             " is no value of an entry (use a string, true/false or a whole number)");
            continue;
        }
        all.push_back(std::move(a));
    }
    return all;
}

std::string toIni(const std::vector<resconf_entry> &entries) {
    std::string out =
        "# resconf entries in file order (resconf-tool export); write them back with\n"
        "# \"resconf-tool import THIS.ini RESCONF\". Texts are quoted, with \\\", \\\\ and \\xNN escapes.\n";
    for (const auto &e : entries) {
        const resconf_field *f = resconf_find_field(e.name);
        out += e.name + " = ";
        // Texts are quoted without exception, since parseIni would trim blanks at the ends of a
        // bare one. Flags and log levels are plain words or digits and need no quotes.
        out += f->kind == resconf_field_kind::text ? quote(e.value) : valueText(e);
        out += "\n";
    }
    return out;
}

std::string toJson(const std::vector<resconf_entry> &entries) {
    // The ordered variant keeps the order of insertion; the library's default object would sort
    // the names and lose the file order.
    OrderedJson doc = OrderedJson::object();
    for (const auto &e : entries) {
        const resconf_field *f = resconf_find_field(e.name);
        if (f->kind == resconf_field_kind::flag)
            doc[e.name] = e.value == std::string(1, '\1');
        else if (f->kind == resconf_field_kind::loglevel)
            doc[e.name] = e.value[0] - '0';
        else
            doc[e.name] = e.value;
    }
    // dump throws on text that is not UTF-8, which is why notExportable has to be asked with json
    // set before this form is chosen.
    return doc.dump(2) + "\n";
}

// The order of the tests matters: the field must be known before its kind is used, and the type
// must fit before valueText reads the value. Only entries before index are searched for the same
// name, so of two equal names the second is reported and the first passes.
std::optional<std::string> notExportable(const std::vector<resconf_entry> &entries, size_t index, bool json) {
    const resconf_entry &e = entries[index];
    const std::string name = printable(e.name);
    for (size_t i = 0; i < index; ++i)
        if (entries[i].name == e.name)
            return name + " stands in the file more than once (the client takes the last; \"resconf-tool set\" "
                          "keeps one)";
    const resconf_field *f = resconf_find_field(e.name);
    if (!f)
        return name + " is no entry the client reads";
    const char wanted = f->kind == resconf_field_kind::flag ? RESCONF_TYPE_FLAG : RESCONF_TYPE_TEXT;
    if (e.type != wanted)
        return name + " has type '" + printable(std::string(1, e.type)) + "', where new writes '" + wanted + "'";
    // Passwords are allowed here because only the form is in question; whether a secret may be
    // printed is decided in exportText.
    Change change;
    if (auto why = toChange(e.name, valueText(e), true, change))
        return *why;
    if (change.remove)
        return name + " is an empty text, which the client's own writer leaves out";
    // Catches what the tests above let through, such as a flag byte of 2, which valueText turns
    // into "off". The value is shown with secrets hidden, so the message cannot reveal a password.
    if (!(change.entry == e))
        return name + " has the type or value " + "'" + printable(std::string(1, e.type)) + "' " +
               shownValue(e, false) + ", which new would not write";
    if (json && e.type == RESCONF_TYPE_TEXT) {
        // Dumping a throwaway value makes the library check the bytes for UTF-8; only the
        // exception matters, not the text.
        try {
            (void)OrderedJson(e.value).dump();
        } catch (const OrderedJson::exception &) {
            return name + " holds bytes that are not UTF-8, which JSON cannot carry: export it as INI";
        }
    }
    return std::nullopt;
}

} // namespace resconf_tool
