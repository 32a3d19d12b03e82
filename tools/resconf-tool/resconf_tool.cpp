#include "tools/resconf-tool/resconf_tool.h"

#include "clients/core/resconf.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sys/stat.h>

namespace resconf_tool {
namespace {

const char *usage = "usage: resconf-tool show [--json] [--show-secrets] FILE\n"
                    "       resconf-tool new [--allow-password] FILE NAME=VALUE...\n"
                    "       resconf-tool set [--allow-password] FILE NAME=VALUE...\n"
                    "Texts and loglevel are written as 's', flags as 'b' (1/0, on/off, yes/no, true/false).\n";

const char *mask = "********";

struct Options {
    std::string command;
    bool json = false;
    bool showSecrets = false;
    bool allowPassword = false;
    std::string file;
    std::vector<std::string> assignments;
};

// Parses the command line; an error text when it is not one of the three forms.
std::optional<std::string> parseOptions(const std::vector<std::string> &args, Options &o) {
    if (args.empty())
        return "no command given";
    o.command = args[0];
    if (o.command != "show" && o.command != "new" && o.command != "set")
        return "unknown command \"" + o.command + "\"";
    bool writes = o.command != "show";
    size_t i = 1;
    for (; i < args.size() && args[i].starts_with("--"); ++i) {
        const std::string &a = args[i];
        if (a == "--json" && !writes)
            o.json = true;
        else if (a == "--show-secrets" && !writes)
            o.showSecrets = true;
        else if (a == "--allow-password" && writes)
            o.allowPassword = true;
        else
            return "unknown option " + a + " for " + o.command;
    }
    if (i == args.size())
        return "no FILE given";
    o.file = args[i++];
    o.assignments.assign(args.begin() + static_cast<long>(i), args.end());
    if (!writes && !o.assignments.empty())
        return "show takes one FILE";
    if (writes && o.assignments.empty())
        return o.command + " needs at least one NAME=VALUE";
    return std::nullopt;
}

// Bytes as they may go to a terminal: printable ASCII as is, everything else as \xNN.
std::string printable(const std::string &bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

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
    if (f->kind == resconf_field_kind::flag && e.type == RESCONF_TYPE_TEXT)
        return "not a flag, ignored";
    return "";
}

struct Loaded {
    std::vector<resconf_entry> entries;
    bool truncated = false;
};

std::optional<std::string> loadFile(const std::string &path, Loaded &loaded) {
    std::vector<unsigned char> image;
    int got = resconf_read_image(path.c_str(), image);
    if (got != 1) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0)
            return "cannot read " + path + ": no such file";
        return "cannot read " + path + ": not a readable configuration file";
    }
    resconf_scramble(resconf_key(), RESCONF_KEY_LENGTH, image.data(), image.size());
    loaded.entries = resconf_parse_entries(image.data(), image.size(), &loaded.truncated);
    return std::nullopt;
}

int show(const Options &o, std::ostream &out, std::ostream &err) {
    Loaded loaded;
    if (auto error = loadFile(o.file, loaded)) {
        err << "resconf-tool: " << *error << "\n";
        return EXIT_BAD_INPUT;
    }
    auto hidden = [&](const resconf_entry &e) { return resconf_is_secret(e.name) && !o.showSecrets; };
    if (o.json) {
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
        nlohmann::json doc = {{"file", o.file}, {"entries", entries}, {"truncated", loaded.truncated}};
        out << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
        size_t width = 4;
        for (const auto &e : loaded.entries)
            width = std::max(width, printable(e.name).size());
        for (const auto &e : loaded.entries) {
            std::string name = printable(e.name);
            std::string value;
            if (hidden(e))
                value = mask;
            else if (e.type == RESCONF_TYPE_FLAG)
                value = e.value[0] == 1 ? "on" : e.value[0] == 0 ? "off" : "off (byte " + hex(e.value) + ")";
            else if (e.type == RESCONF_TYPE_TEXT)
                value = "\"" + printable(e.value) + "\"";
            else
                value = "0x" + hex(e.value);
            std::string type =
                e.type >= 0x20 && e.type < 0x7f ? std::string(1, e.type) : printable(std::string(1, e.type));
            out << name << std::string(width - name.size() + 2, ' ') << type << "  " << value;
            if (auto n = note(e); !n.empty())
                out << "  (" << n << ")";
            out << "\n";
        }
    }
    if (loaded.truncated)
        err << "resconf-tool: warning: " << o.file << " ends inside an entry; the client ignores the rest\n";
    return EXIT_OK;
}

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

// NAME=VALUE to the entry the client reads for that name.
std::optional<std::string> toEntry(const std::string &assignment, bool allowPassword, resconf_entry &e) {
    auto eq = assignment.find('=');
    if (eq == std::string::npos)
        return "\"" + printable(assignment) + "\" is not NAME=VALUE";
    e.name = assignment.substr(0, eq);
    std::string value = assignment.substr(eq + 1);
    const resconf_field *f = resconf_find_field(e.name);
    if (!f)
        return "unknown name \"" + printable(e.name) + "\"";
    if (resconf_is_secret(e.name) && !allowPassword)
        return "writing " + e.name + " needs --allow-password: the file's scrambling is not encryption";
    switch (f->kind) {
    case resconf_field_kind::text:
        e.type = RESCONF_TYPE_TEXT;
        e.value = value;
        if (value.size() > RESCONF_MAX_FIELD)
            return e.name + " is longer than 255 bytes";
        break;
    case resconf_field_kind::flag: {
        e.type = RESCONF_TYPE_FLAG;
        char byte = 0;
        if (auto error = flagByte(value, byte))
            return e.name + ": " + *error;
        e.value = std::string(1, byte);
        break;
    }
    case resconf_field_kind::loglevel:
        if (value.size() != 1 || value[0] < '0' || value[0] > '4')
            return "loglevel must be 0 to 4";
        e.type = RESCONF_TYPE_TEXT;
        e.value = value;
        break;
    }
    return std::nullopt;
}

// The entries with each new one replacing the first of its name (later ones of that name are
// dropped, since the client would let them win) or appended.
void merge(std::vector<resconf_entry> &entries, const resconf_entry &e) {
    auto first = std::find_if(entries.begin(), entries.end(), [&](const auto &x) { return x.name == e.name; });
    if (first == entries.end()) {
        entries.push_back(e);
        return;
    }
    *first = e;
    entries.erase(std::remove_if(first + 1, entries.end(), [&](const auto &x) { return x.name == e.name; }),
                  entries.end());
}

int write(const Options &o, std::ostream &out, std::ostream &err) {
    Loaded loaded;
    struct stat st {};
    bool exists = stat(o.file.c_str(), &st) == 0;
    if (o.command == "new" && exists) {
        err << "resconf-tool: " << o.file << " exists; change it with set\n";
        return EXIT_BAD_INPUT;
    }
    if (o.command == "set") {
        if (auto error = loadFile(o.file, loaded)) {
            err << "resconf-tool: " << *error << "\n";
            return EXIT_BAD_INPUT;
        }
        if (loaded.truncated) {
            err << "resconf-tool: " << o.file << " ends inside an entry; refusing to rewrite it\n";
            return EXIT_BAD_INPUT;
        }
    }
    bool secret = std::any_of(loaded.entries.begin(), loaded.entries.end(),
                              [](const auto &e) { return resconf_is_secret(e.name); });
    for (const auto &a : o.assignments) {
        resconf_entry e;
        if (auto error = toEntry(a, o.allowPassword, e)) {
            err << "resconf-tool: " << *error << "\n";
            return EXIT_BAD_INPUT;
        }
        secret = secret || resconf_is_secret(e.name);
        merge(loaded.entries, e);
    }
    std::vector<unsigned char> image;
    std::string error;
    if (resconf_serialize_entries(loaded.entries, image, &error) != 0) {
        err << "resconf-tool: " << error << "\n";
        return EXIT_BAD_INPUT;
    }
    // The client reads a shipped file as any user; one that holds a password stays private.
    if (resconf_write_file(o.file, image, &error, secret ? 0600 : 0644) != 0) {
        err << "resconf-tool: " << error << "\n";
        return EXIT_WRITE_FAILED;
    }
    if (secret)
        err << "resconf-tool: warning: " << o.file
            << " now holds a password. Its scrambling is not encryption: anyone who can read the file can "
               "read the password.\n";
    out << "wrote " << o.file << " (" << loaded.entries.size() << " entries)\n";
    return EXIT_OK;
}

} // namespace

int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        out << usage;
        return EXIT_OK;
    }
    Options o;
    if (auto error = parseOptions(args, o)) {
        err << "resconf-tool: " << *error << "\n" << usage;
        return EXIT_BAD_INPUT;
    }
    return o.command == "show" ? show(o, out, err) : write(o, out, err);
}

} // namespace resconf_tool
