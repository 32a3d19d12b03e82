/*
 * Turns one command line into one exit status, handling show, new and set here and passing the
 * other commands on. run parses the arguments into options and hands them to a command function,
 * which prints results to out and messages to err; nothing is kept between calls. show loads a
 * file and lists it as text or JSON. write builds the entry list in memory, checks the
 * assignments, applies them, and only then saves the list in one call.
 */
#include "tools/resconf-tool/resconf_tool.h"

#include "clients/core/config/bundle.h"
#include "clients/core/config/resconf.h"
#include "tools/resconf-tool/assignment.h"
#include "tools/resconf-tool/command_line.h"
#include "tools/resconf-tool/config_file.h"
#include "tools/resconf-tool/entry_display.h"
#include "tools/resconf-tool/entry_tables.h"
#include "tools/resconf-tool/file_compare.h"
#include "tools/resconf-tool/gateway_commands.h"
#include "tools/resconf-tool/printable.h"
#include "tools/resconf-tool/text_commands.h"
#include "tools/resconf-tool/values.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sys/stat.h>

namespace resconf_tool {
namespace {

// The secret test comes first, so a masked entry never reaches the branches that copy its value:
// it gets a null value plus "masked", which tells it from an empty text. A value that is neither
// flag nor text goes under "value_hex" instead of "value", so a reader can tell hex digits from a
// text that looks like them.
void printJson(const Options &o, const LoadedFile &loaded, std::ostream &out) {
    auto hidden = [&](const resconf_entry &e) { return resconf_is_secret(e.name) && !o.showSecrets; };
    nlohmann::json entries = nlohmann::json::array();
    for (const auto &e : loaded.entries) {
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
    // A text from the file may hold bytes that are not UTF-8. With the default error handler dump
    // would throw on them; replace puts U+FFFD in their place, so the listing still appears.
    out << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

// Two passes: the first finds the widest name, the second pads to it. Names are measured as
// printed, since an escaped byte takes four columns; measured raw, width could be smaller than
// name.size() and the unsigned subtraction would wrap. With width 8, a three-letter name gets 8 -
// 3 + 2 = 7 blanks.
void printText(const Options &o, const LoadedFile &loaded, std::ostream &out) {
    size_t width = 4;
    for (const auto &e : loaded.entries)
        width = std::max(width, printable(e.name).size());
    for (const auto &e : loaded.entries) {
        std::string name = printable(e.name);
        std::string value = shownValue(e, o.showSecrets);
        std::string type = printable(std::string(1, e.type));
        out << name << std::string(width - name.size() + 2, ' ') << type << "  " << value;
        if (auto n = note(e); !n.empty())
            out << "  (" << n << ")";
        out << "\n";
    }
}

// A damaged file gives both a listing on out and EXIT_FAILED, so a script has to look at the
// status and not only at the output. A file that cannot be loaded at all prints nothing to out.
int show(const Options &o, std::ostream &out, std::ostream &err) {
    std::string error;
    auto loaded = loadConfigFile(o.file, error);
    if (!loaded) {
        err << "resconf-tool: " << error << "\n";
        return EXIT_FAILED;
    }
    warnAboutPackageVersion(o.file, err);
    // What did load is listed even from a damaged file: it shows how far the file makes sense.
    if (o.json)
        printJson(o, *loaded, out);
    else
        printText(o, *loaded, out);
    if (loaded->damage) {
        err << "resconf-tool: " << o.file << " does not load: " << *loaded->damage << "\n";
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

// Serves new and set, which differ only in the starting list: empty for new, the file's entries
// for set. Refusals before the save return EXIT_BAD_INPUT; a failed save returns the status
// saveConfigFile gave.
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
        if (loaded->damage) {
            err << "resconf-tool: " << o.file << " does not load (" << *loaded->damage << "); refusing to rewrite it\n";
            return EXIT_BAD_INPUT;
        }
        entries = std::move(loaded->entries);
    }
    // Every value is checked before anything is written: a bad value leaves the file as it was,
    // and every bad value is reported, not only the first.
    std::vector<Change> changes;
    bool refused = false;
    for (const auto &a : o.assignments) {
        Change change;
        if (auto error = toChange(a, o.allowPassword, change)) {
            err << "resconf-tool: " << *error << "\n";
            refused = true;
        }
        // A refused change is pushed as well, but the list is dropped at the test after the loop,
        // so it is never applied.
        changes.push_back(std::move(change));
    }
    if (refused)
        return EXIT_BAD_INPUT;
    // Changes are applied in command-line order, so a later assignment to the same name works on
    // the result of the earlier one.
    for (const auto &change : changes) {
        if (change.remove)
            removeEntries(entries, change.entry.name);
        else
            replaceEntry(entries, change.entry);
        // A caution does not stop the write. A removal has no value to warn about, hence the empty
        // optional for it.
        if (auto caution = change.remove ? std::nullopt : cautionFor(change.entry.name, change.entry.value))
            err << "resconf-tool: warning: " << *caution << "\n";
    }
    if (int status = saveConfigFile(o.file, entries, err); status != EXIT_OK)
        return status;
    // The count is the size of the whole list as saved, not the number of changes.
    out << "wrote " << o.file << " (" << entries.size() << " entries)\n";
    return EXIT_OK;
}

} // namespace

int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    std::string error;
    auto o = parseCommandLine(args, error);
    if (!o) {
        err << "resconf-tool: " << error << " (see resconf-tool --help for the usage)\n";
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
    if (o->command == "import")
        return importText(*o, out, err);
    if (o->command == "export")
        return exportText(*o, out, err);
    if (o->command == "diff")
        return diff(*o, out, err);
    if (o->command == "entries")
        return listEntries(o->format, out);
    // Whatever no test above has taken ends here, so a new command needs its own test before this
    // line or it would be run as a write.
    return write(*o, out, err);
}

} // namespace resconf_tool
