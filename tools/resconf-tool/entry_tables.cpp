#include "tools/resconf-tool/entry_tables.h"

#include "clients/core/config/resconf.h"
#include "tools/resconf-tool/resconf_tool.h"
#include "tools/resconf-tool/values.h"

#include <algorithm>

namespace resconf_tool {
namespace {

struct Row {
    std::string name, type, defaultValue, meaning;
};

std::vector<Row> rows() {
    std::vector<Row> all;
    for (const auto &f : resconf_fields()) {
        std::string value = resconf_default_value(f);
        all.push_back({f.name, ruleDescription(f.rule), value.empty() ? "none" : value, f.meaning});
    }
    return all;
}

// roff takes a leading '.' or '\'' as a request and '\' as an escape; '-' is a hyphen unless escaped.
std::string roff(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\''))
        out.insert(0, "\\&");
    return out;
}

void printText(std::ostream &out) {
    const auto all = rows();
    size_t name = 4, type = 4, value = 7;
    for (const auto &r : all) {
        name = std::max(name, r.name.size());
        type = std::max(type, r.type.size());
        value = std::max(value, r.defaultValue.size());
    }
    auto pad = [](const std::string &s, size_t width) { return s + std::string(width - s.size() + 2, ' '); };
    out << pad("name", name) << pad("type", type) << pad("default", value) << "meaning\n";
    for (const auto &r : all)
        out << pad(r.name, name) << pad(r.type, type) << pad(r.defaultValue, value) << r.meaning << "\n";
}

// Three columns, so that the table fits a terminal of 80 columns; the type leads the meaning.
void printMan(std::ostream &out) {
    out << ".na\n.TS\ntab(|);\nlB lB lB\nlB l lx.\nname|default|type: meaning\n_\n";
    for (const auto &r : rows())
        out << roff(r.name) << "|" << roff(r.defaultValue) << "|T{\n"
            << roff(r.type) << ": " << roff(r.meaning) << "\nT}\n";
    out << ".TE\n.ad\n";
}

void printMarkdown(std::ostream &out) {
    out << "| name | type | default | meaning |\n|---|---|---|---|\n";
    for (const auto &r : rows())
        out << "| `" << r.name << "` | " << r.type << " | " << r.defaultValue << " | " << r.meaning << " |\n";
}

} // namespace

int listEntries(const std::string &format, std::ostream &out) {
    if (format == "names") {
        for (const auto &f : resconf_fields())
            out << f.name << "\n";
    } else if (format == "man") {
        printMan(out);
    } else if (format == "markdown") {
        printMarkdown(out);
    } else {
        printText(out);
    }
    return EXIT_OK;
}

} // namespace resconf_tool
