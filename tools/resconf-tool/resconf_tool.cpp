/*
 * Parses the command line and runs the command: show, new and set are done here, pin and check
 * elsewhere. show loads the file and prints its entries as text or JSON, with a note on those the
 * client ignores. new and set turn each NAME=VALUE into a Change, and only when all of them are
 * accepted are they applied to the entries in memory and saved in one go. Errors and warnings go
 * to err, results to out, and the return value is the exit status.
 */
#include "tools/resconf-tool/resconf_tool.h"

#include "clients/core/bundle.h"
#include "clients/core/resconf.h"
#include "tools/resconf-tool/command_line.h"
#include "tools/resconf-tool/config_file.h"
#include "tools/resconf-tool/gateway_commands.h"
#include "tools/resconf-tool/printable.h"
#include "tools/resconf-tool/values.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sys/stat.h>

namespace resconf_tool {
namespace {

// A fixed length, so the listing does not give away how long a password is.
const char *mask = "********";

// Two digits a byte: 0x0a 0xff gives "0aff". The unsigned loop variable keeps bytes from 0x80 up
// from being sign-extended.
std::string hex(const std::string &bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// What the client makes of an entry, for a reader who wonders why a value has no effect.
std::string note(const resconf_entry &e) {
    const resconf_field *f = resconf_find_field(e.name);
    if (e.type != RESCONF_TYPE_TEXT && e.type != RESCONF_TYPE_FLAG && e.type != RESCONF_TYPE_BINARY)
        return "unknown type, ignored";
    if (!f)
        return "unknown name, ignored";
    if (f->kind == resconf_field_kind::text && e.type != RESCONF_TYPE_TEXT)
        return "not a text, ignored";
    // A flag field accepts a binary entry too; only a text is turned down.
    if (f->kind == resconf_field_kind::flag && e.type == RESCONF_TYPE_TEXT)
        return "not a flag, ignored";
    return "";
}

void printJson(const Options &o, const LoadedFile &loaded, std::ostream &out) {
    auto hidden = [&](const resconf_entry &e) { return resconf_is_secret(e.name) && !o.showSecrets; };
    nlohmann::json entries = nlohmann::json::array();
    for (const auto &e : loaded.entries) {
        // The type goes in as a string because the library would store a plain char as a number.
        nlohmann::json j = {{"name", e.name}, {"type", std::string(1, e.type)}};
        if (hidden(e))
            j["value"] = nullptr, j["masked"] = true;
        else if (e.type == RESCONF_TYPE_FLAG)
            j["value"] = e.value[0] == 1;
        else if (e.type == RESCONF_TYPE_TEXT)
            j["value"] = e.value;
        else
            j["value_hex"] = hex(e.value);
        if (auto n = note(e); !n.empty())
            j["note"] = n;
        entries.push_back(std::move(j));
    }
    nlohmann::json doc = {{"file", o.file}, {"entries", entries}, {"truncated", loaded.damage.has_value()}};
    if (loaded.damage)
        doc["error"] = *loaded.damage;
    // Texts from a file need not be UTF-8, on which dump() throws by default; replace puts U+FFFD
    // there instead.
    out << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

void printText(const Options &o, const LoadedFile &loaded, std::ostream &out) {
    auto hidden = [&](const resconf_entry &e) { return resconf_is_secret(e.name) && !o.showSecrets; };
    // Measured on the escaped names, as those are printed; this also keeps the unsigned
    // subtraction in the padding from wrapping. With a longest name of 10, one of 4 gets 10 - 4 +
    // 2 = 8 spaces.
    size_t width = 4;
    for (const auto &e : loaded.entries)
        width = std::max(width, printable(e.name).size());
    for (const auto &e : loaded.entries) {
        std::string name = printable(e.name);
        std::string value;
        // Secrecy is decided before the type, so a secret is masked whatever type its entry has. A
        // flag byte of 2 shows as "off (byte 02)", since 1 alone counts as on.
        if (hidden(e))
            value = mask;
        else if (e.type == RESCONF_TYPE_FLAG)
            value = e.value[0] == 1 ? "on" : e.value[0] == 0 ? "off" : "off (byte " + hex(e.value) + ")";
        else if (e.type == RESCONF_TYPE_TEXT)
            value = "\"" + printable(e.value) + "\"";
        else
            value = "0x" + hex(e.value);
        std::string type = printable(std::string(1, e.type));
        out << name << std::string(width - name.size() + 2, ' ') << type << "  " << value;
        if (auto n = note(e); !n.empty())
            out << "  (" << n << ")";
        out << "\n";
    }
}

int show(const Options &o, std::ostream &out, std::ostream &err) {
    std::string error;
    auto loaded = loadConfigFile(o.file, error);
    if (!loaded) {
        err << "resconf-tool: " << error << "\n";
        return EXIT_FAILED;
    }
    // What did load is listed even from a damaged file: it shows how far the file makes sense.
    if (o.json)
        printJson(o, *loaded, out);
    else
        printText(o, *loaded, out);
    // The reason goes to err, so that out stays one whole JSON document with --json.
    if (loaded->damage) {
        err << "resconf-tool: " << o.file << " does not load: " << *loaded->damage << "\n";
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

// Returns the error text, or none with byte set; byte is untouched on error. An empty value is in
// neither list, so NAME= is an error for a flag and does not remove it.
std::optional<std::string> flagByte(const std::string &value, char &byte) {
    static const std::vector<std::string> on = {"1", "on", "yes", "true"}, off = {"0", "off", "no", "false"};
    std::string v = value;
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (std::find(on.begin(), on.end(), v) != on.end())
        byte = 1;
    else if (std::find(off.begin(), off.end(), v) != off.end())
        byte = 0;
    else
        return "bad flag value \"" + printable(value) + "\" (use 1/0, on/off, yes/no or true/false)";
    return std::nullopt;
}

// One NAME=VALUE: the entry the client reads for that name, or (an empty text) its removal.
struct Change {
    resconf_entry entry;
    bool remove = false;
};

// Fills change and returns none, or returns the reason for the refusal; change may be half filled
// then.
std::optional<std::string> toChange(const std::string &assignment, bool allowPassword, Change &change) {
    // The first = splits, so the value may hold more of them: NAME=a=b gives "a=b".
    auto eq = assignment.find('=');
    if (eq == std::string::npos)
        return "\"" + printable(assignment) + "\" is not NAME=VALUE";
    resconf_entry &e = change.entry;
    e.name = assignment.substr(0, eq);
    std::string value = assignment.substr(eq + 1);
    const resconf_field *f = resconf_find_field(e.name);
    if (!f)
        return "unknown name \"" + printable(e.name) + "\"";
    // An empty value passes without the option because it stores no password.
    if (resconf_is_secret(e.name) && !allowPassword && !value.empty())
        return "writing " + e.name + " needs --allow-password: the file's scrambling is not encryption";
    if (f->kind == resconf_field_kind::flag) {
        e.type = RESCONF_TYPE_FLAG;
        char byte = 0;
        if (auto error = flagByte(value, byte))
            return e.name + ": " + *error;
        e.value = std::string(1, byte);
        return std::nullopt;
    }
    e.type = RESCONF_TYPE_TEXT;
    e.value = value;
    if (value.empty()) {
        // The client's own writer leaves empty texts out; an empty entry would reach the backend
        // as an empty host or port.
        change.remove = true;
        return std::nullopt;
    }
    // Flags and removals have returned by now, so length and content are checked for non-empty
    // texts only.
    if (value.size() > RESCONF_MAX_FIELD)
        return e.name + " is longer than 255 bytes";
    if (auto why = checkValue(e.name, value))
        return e.name + " \"" + printable(value) + "\" " + *why;
    return std::nullopt;
}

// new starts from no entries and refuses an existing file; set starts from the file's entries, so
// those not named on the command line are kept.
int write(const Options &o, std::ostream &out, std::ostream &err) {
    std::vector<resconf_entry> entries;
    struct stat st {};
    bool exists = stat(o.file.c_str(), &st) == 0;
    if (o.command == "new" && exists) {
        err << "resconf-tool: " << o.file << " exists; change it with set\n";
        return EXIT_BAD_INPUT;
    }
    if (o.command == "set") {
        std::string error;
        auto loaded = loadConfigFile(o.file, error);
        if (!loaded) {
            err << "resconf-tool: " << error << "\n";
            return EXIT_BAD_INPUT;
        }
        // Only the entries before the damage were read; saving them would cut off the rest.
        if (loaded->damage) {
            err << "resconf-tool: " << o.file << " does not load (" << *loaded->damage << "); refusing to rewrite it\n";
            return EXIT_BAD_INPUT;
        }
        entries = std::move(loaded->entries);
    }
    // Every value is checked before anything is written: one bad value leaves the file as it was.
    std::vector<Change> changes;
    for (const auto &a : o.assignments) {
        Change change;
        if (auto error = toChange(a, o.allowPassword, change)) {
            err << "resconf-tool: " << *error << "\n";
            return EXIT_BAD_INPUT;
        }
        changes.push_back(std::move(change));
    }
    // Applied in the order given, so the last of several changes to one name decides: NAME=a NAME=
    // leaves no entry of that name.
    for (const auto &change : changes) {
        if (change.remove)
            removeEntries(entries, change.entry.name);
        else
            replaceEntry(entries, change.entry);
        // A caution does not stop the command; the value is still saved.
        if (auto caution = change.remove ? std::nullopt : cautionFor(change.entry.name, change.entry.value))
            err << "resconf-tool: warning: " << *caution << "\n";
    }
    if (int status = saveConfigFile(o.file, entries, err); status != EXIT_OK)
        return status;
    out << "wrote " << o.file << " (" << entries.size() << " entries)\n";
    return EXIT_OK;
}

} // namespace

int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    std::string error;
    auto o = parseCommandLine(args, error);
    if (!o) {
        err << "resconf-tool: " << error << "\n" << kUsage;
        return EXIT_BAD_INPUT;
    }
    if (o->command == "help") {
        out << kUsage;
        return EXIT_OK;
    }
    if (o->command == "version") {
        out << "resconf-tool " << bundle::version() << "\n";
        return EXIT_OK;
    }
    if (o->command == "show")
        return show(*o, out, err);
    if (o->command == "pin")
        return pin(*o, out, err);
    if (o->command == "check")
        return check(*o, out, err);
    // Handles both new and set, which it tells apart by o.command.
    return write(*o, out, err);
}

} // namespace resconf_tool
