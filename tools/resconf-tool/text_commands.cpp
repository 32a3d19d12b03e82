/*
 * Converts between a text file and a resconf file, and refuses as a whole rather than in part.
 * importText picks the parser by the file's ending, passes the assignments through toChange,
 * gathers the faults of both stages in one list and saves only when that list is empty. exportText
 * examines the entries before it prints the first byte, so out receives the full text or nothing.
 */
#include "tools/resconf-tool/text_commands.h"

#include "tools/resconf-tool/assignment.h"
#include "tools/resconf-tool/config_file.h"
#include "tools/resconf-tool/printable.h"
#include "tools/resconf-tool/resconf_tool.h"
#include "tools/resconf-tool/text_form.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>

namespace resconf_tool {
namespace {

// A configuration's text is small; a far larger file is a mistake, not one to read whole.
constexpr std::streamsize maxTextSize = 1 << 20;

// The size test must come first: for a string shorter than the tail the subtraction would wrap.
// The comparison is case-sensitive, so "x.INI" does not match ".ini".
bool endsWith(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::optional<std::string> readText(const std::string &path, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    std::string text;
    // One byte more than the limit is asked for, so a file of exactly 1048576 bytes can be told
    // from a larger one without reading the rest: the larger one yields 1048577.
    text.resize(static_cast<size_t>(maxTextSize) + 1);
    in.read(text.data(), maxTextSize + 1);
    // A file shorter than the buffer sets the eof and fail bits, which is the normal case here;
    // only bad means a read error. gcount then gives the real length.
    if (in.bad()) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    text.resize(static_cast<size_t>(in.gcount()));
    if (static_cast<std::streamsize>(text.size()) > maxTextSize) {
        error = path + " is larger than 1 MiB, far more than a configuration";
        return std::nullopt;
    }
    return text;
}

// Compares the serialized images, not the entry lists. The two calls signal success differently, 1
// for the read and 0 for the serializer. If either fails, as when there is no file yet, the answer
// is false and the caller goes on to save.
bool sameBytes(const std::string &path, const std::vector<resconf_entry> &entries) {
    std::vector<unsigned char> now, wanted;
    if (resconf_read_image(path.c_str(), now) != 1 || resconf_serialize_entries(entries, wanted) != 0)
        return false;
    return now == wanted;
}

} // namespace

int importText(const Options &o, std::ostream &out, std::ostream &err) {
    const bool json = endsWith(o.otherFile, ".json");
    if (!json && !endsWith(o.otherFile, ".ini")) {
        err << "resconf-tool: " << o.otherFile << " must end in .json or .ini, which says its form (see resconf-tool "
            << "--help)\n";
        return EXIT_BAD_INPUT;
    }
    std::string error;
    auto text = readText(o.otherFile, error);
    if (!text) {
        err << "resconf-tool: " << error << "\n";
        return EXIT_BAD_INPUT;
    }
    std::vector<std::string> errors;
    auto assignments = json ? parseJson(*text, errors) : parseIni(*text, errors);
    // The list starts empty, not from the present file, so an import replaces the whole
    // configuration: an entry the text leaves out is gone afterwards. For the same reason a change
    // that means removal adds nothing and needs no further work.
    std::vector<resconf_entry> entries;
    for (const auto &a : assignments) {
        Change change;
        if (auto why = toChange(a.name, a.value, o.allowPassword, change))
            errors.push_back(a.where + ": " + *why);
        else if (!change.remove)
            entries.push_back(change.entry);
    }
    if (!errors.empty()) {
        for (const auto &e : errors)
            err << "resconf-tool: " << o.otherFile << ", " << e << "\n";
        err << "resconf-tool: nothing written\n";
        return EXIT_BAD_INPUT;
    }
    // A file in the way that is not a configuration (a mistyped target) is never replaced.
    if (struct stat st{}; stat(o.file.c_str(), &st) == 0) {
        // A failed load leaves its reason in error, a damaged one in damage; the message below
        // takes whichever applies.
        auto existing = loadConfigFile(o.file, error);
        if (!existing || existing->damage) {
            err << "resconf-tool: " << o.file << " exists and does not load as a resconf file ("
                << (existing ? *existing->damage : error) << "); nothing written\n";
            return EXIT_BAD_INPUT;
        }
    }
    // Left alone when it already holds these bytes, so configuration management sees no change.
    if (sameBytes(o.file, entries)) {
        out << o.file << " unchanged (" << entries.size() << " entries)\n";
        return EXIT_OK;
    }
    if (int status = saveConfigFile(o.file, entries, err); status != EXIT_OK)
        return status;
    out << "wrote " << o.file << " (" << entries.size() << " entries)\n";
    return EXIT_OK;
}

int exportText(const Options &o, std::ostream &out, std::ostream &err) {
    auto loaded = loadIntact(o.file, err);
    if (!loaded)
        return EXIT_FAILED;
    warnAboutPackageVersion(o.file, err);
    bool refused = false;
    // The loop goes on after a refusal so that one run names each entry at fault, counted from 1.
    // The secret test is reached only by an entry that has a text form, so an entry gets at most
    // one message.
    for (size_t i = 0; i < loaded->entries.size(); ++i) {
        const resconf_entry &e = loaded->entries[i];
        if (auto why = notExportable(loaded->entries, i, o.json)) {
            err << "resconf-tool: " << o.file << ", entry " << i + 1 << ": " << *why << "\n";
            refused = true;
        } else if (resconf_is_secret(e.name) && !o.showSecrets) {
            err << "resconf-tool: " << o.file << " holds " << e.name
                << ": export prints it only with --show-secrets (keep such a text file as private as the password)\n";
            refused = true;
        }
    }
    if (refused)
        return EXIT_FAILED;
    // toIni and toJson look up each name and use the result without a null test, so they may run
    // only after the loop above has refused unknown names.
    out << (o.json ? toJson(loaded->entries) : toIni(loaded->entries));
    return EXIT_OK;
}

} // namespace resconf_tool
