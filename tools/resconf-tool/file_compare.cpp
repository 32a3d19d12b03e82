#include "tools/resconf-tool/file_compare.h"

#include "tools/resconf-tool/config_file.h"
#include "tools/resconf-tool/entry_display.h"
#include "tools/resconf-tool/printable.h"
#include "tools/resconf-tool/resconf_tool.h"

#include <algorithm>
#include <map>

namespace resconf_tool {
namespace {

struct Side {
    std::vector<std::string> order;                 // names by their first appearance
    std::map<std::string, resconf_entry> effective; // the entry the client takes, per name
};

Side sideOf(const std::vector<resconf_entry> &entries) {
    Side side;
    for (const auto &e : entries) {
        if (!side.effective.count(e.name))
            side.order.push_back(e.name);
        side.effective[e.name] = e;
    }
    return side;
}

} // namespace

int diff(const Options &o, std::ostream &out, std::ostream &err) {
    std::vector<Side> sides;
    for (const std::string *path : {&o.file, &o.otherFile}) {
        auto loaded = loadIntact(*path, err);
        if (!loaded)
            return EXIT_BAD_INPUT;
        sides.push_back(sideOf(loaded->entries));
    }
    std::vector<std::string> names = sides[0].order;
    for (const auto &name : sides[1].order)
        if (!sides[0].effective.count(name))
            names.push_back(name);

    struct Row {
        char mark;
        std::string name, left, right;
    };
    std::vector<Row> rows;
    size_t nameWidth = 4, leftWidth = printable(o.file).size();
    bool differ = false;
    for (const auto &name : names) {
        auto a = sides[0].effective.find(name), b = sides[1].effective.find(name);
        const bool inA = a != sides[0].effective.end(), inB = b != sides[1].effective.end();
        Row row{' ', printable(name), inA ? shownValue(a->second, o.showSecrets) : "",
                inB ? shownValue(b->second, o.showSecrets) : ""};
        if (inA && inB && !(a->second == b->second))
            row.mark = '|';
        else if (!inB)
            row.mark = '<';
        else if (!inA)
            row.mark = '>';
        // Masked passwords that differ still say so.
        if (row.mark == '|' && row.left == row.right)
            row.right += " (differs)";
        differ = differ || row.mark != ' ';
        nameWidth = std::max(nameWidth, row.name.size());
        leftWidth = std::max(leftWidth, row.left.size());
        rows.push_back(std::move(row));
    }
    auto pad = [](const std::string &s, size_t width) { return s + std::string(width - s.size(), ' '); };
    out << "  " << pad("name", nameWidth) << "  " << pad(printable(o.file), leftWidth) << "    "
        << printable(o.otherFile) << "\n";
    for (const auto &r : rows)
        out << "  " << pad(r.name, nameWidth) << "  " << pad(r.left, leftWidth) << "  " << r.mark << " " << r.right
            << "\n";
    return differ ? EXIT_FAILED : EXIT_OK;
}

} // namespace resconf_tool
