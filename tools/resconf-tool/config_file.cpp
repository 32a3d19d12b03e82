#include "tools/resconf-tool/config_file.h"

#include "tools/resconf-tool/resconf_tool.h"

#include <algorithm>
#include <cctype>
#include <sys/stat.h>

namespace resconf_tool {
namespace {

// Bytes an entry takes in the image: its header, its name and the value bytes the reader consumed.
size_t entrySize(const resconf_entry &e) {
    return 3 + e.name.size() + e.value.size();
}

// Explains why the parser stopped at offset, which must not lie beyond the end of plain or the
// subtraction below would wrap. index counts from 0, the message from 1.
std::string describeStop(const std::vector<unsigned char> &plain, size_t offset, size_t index) {
    std::string where = "loading stopped at byte " + std::to_string(offset) + " of " + std::to_string(plain.size()) +
                        ", in entry " + std::to_string(index + 1);
    size_t left = plain.size() - offset;
    // This test has to come before the header bytes are read, as they might lie past the end.
    if (left < 3)
        return where + ": only " + std::to_string(left) + " byte(s) left, less than an entry's 3-byte header";
    char type = static_cast<char>(plain[offset + 2]);
    // The header is name length, value length and type. A flag counts as one value byte whatever
    // its length byte says; a text with name length 4 and value length 20 needs 3 + 4 + 20 = 27
    // bytes.
    size_t needs = 3 + plain[offset] + (type == RESCONF_TYPE_FLAG ? 1 : plain[offset + 1]);
    return where + ": its header (name length " + std::to_string(plain[offset]) + ", value length " +
           std::to_string(plain[offset + 1]) + ") needs " + std::to_string(needs) + " bytes, " + std::to_string(left) +
           " are left. The file is cut short, damaged, or scrambled with another key; the "
           "client ignores everything from there on";
}

// Whether the image starts like a resconf file: empty, or a first entry with a known type and a
// name of letters, digits and '_' that fits in the file. Anything else (a text file, a file
// scrambled with another key) would only decode to garbage.
bool startsLikeResconf(const std::vector<unsigned char> &plain) {
    if (plain.empty())
        return true;
    if (plain.size() < 3)
        return false;
    size_t nameLength = plain[0];
    char type = static_cast<char>(plain[2]);
    if (nameLength == 0 || 3 + nameLength > plain.size())
        return false;
    if (type != RESCONF_TYPE_TEXT && type != RESCONF_TYPE_FLAG && type != RESCONF_TYPE_BINARY)
        return false;
    return std::all_of(plain.begin() + 3, plain.begin() + 3 + static_cast<long>(nameLength),
                       [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

} // namespace

std::optional<LoadedFile> loadConfigFile(const std::string &path, std::string &error) {
    std::vector<unsigned char> image;
    if (resconf_read_image(path.c_str(), image) != 1) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0)
            error = "cannot read " + path + ": no such file";
        else
            error = "cannot read " + path + ": not a readable configuration file";
        return std::nullopt;
    }
    resconf_scramble(resconf_key(), RESCONF_KEY_LENGTH, image.data(), image.size());
    if (!startsLikeResconf(image)) {
        error = path + " is not a resconf file: its first bytes decode to no entry (is it a text file, or one "
                       "scrambled with another build's key?)";
        return std::nullopt;
    }
    LoadedFile loaded;
    loaded.size = image.size();
    bool truncated = false;
    loaded.entries = resconf_parse_entries(image.data(), image.size(), &truncated);
    if (truncated) {
        size_t offset = 0;
        for (const auto &e : loaded.entries)
            offset += entrySize(e);
        loaded.damage = describeStop(image, offset, loaded.entries.size());
    }
    return loaded;
}

std::optional<LoadedFile> loadIntact(const std::string &path, std::ostream &err) {
    std::string error;
    auto loaded = loadConfigFile(path, error);
    if (!loaded) {
        err << "resconf-tool: " << error << "\n";
        return std::nullopt;
    }
    if (loaded->damage) {
        err << "resconf-tool: " << path << " does not load: " << *loaded->damage << "\n";
        return std::nullopt;
    }
    return loaded;
}

void warnAboutPackageVersion(const std::string &path, std::ostream &err) {
    struct stat st {};
    const std::string packaged = path + ".dpkg-dist";
    if (stat(packaged.c_str(), &st) != 0)
        return;
    err << "resconf-tool: warning: " << packaged << " is the package's newer version, which does not apply while "
        << path << " holds local changes: compare them with \"resconf-tool diff " << path << " " << packaged
        << "\", then take the new file or carry the changes over, and remove " << packaged << "\n";
}

// The new entry takes the place of the first one with its name, which keeps the file's order, and
// later duplicates go. An unknown name is appended.
void replaceEntry(std::vector<resconf_entry> &entries, const resconf_entry &entry) {
    auto same = [&](const auto &x) { return x.name == entry.name; };
    auto first = std::find_if(entries.begin(), entries.end(), same);
    if (first == entries.end()) {
        entries.push_back(entry);
        return;
    }
    *first = entry;
    // Starts after first, since the entry just written matches the name too.
    entries.erase(std::remove_if(first + 1, entries.end(), same), entries.end());
}

void removeEntries(std::vector<resconf_entry> &entries, const std::string &name) {
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const auto &x) { return x.name == name; }),
                  entries.end());
}

int saveConfigFile(const std::string &path, const std::vector<resconf_entry> &entries, std::ostream &err) {
    // The name alone decides, whatever the value. One secret entry is enough to ask for mode 0600
    // and to bring up the warning after a successful write.
    bool secret = std::any_of(entries.begin(), entries.end(), [](const auto &e) { return resconf_is_secret(e.name); });
    std::vector<unsigned char> image;
    std::string error;
    // Serializing first means that entries which cannot be stored are refused before the file is
    // touched.
    if (resconf_serialize_entries(entries, image, &error) != 0) {
        err << "resconf-tool: " << error << "\n";
        return EXIT_BAD_INPUT;
    }
    if (resconf_write_file(path, image, &error, secret ? 0600 : 0644) != 0) {
        err << "resconf-tool: " << error << "\n";
        return EXIT_FAILED;
    }
    if (secret)
        err << "resconf-tool: warning: " << path
            << " now holds a password. Its scrambling is not encryption: anyone who can read the file can "
               "read the password.\n";
    return EXIT_OK;
}

// Applies the entries in list order. If no record could be created the result is null, so callers
// must check it.
RecordPtr recordOf(const std::vector<resconf_entry> &entries) {
    RecordPtr record(resconf_new_record());
    if (record)
        for (const auto &e : entries)
            resconf_apply_entry(*record, e);
    return record;
}

} // namespace resconf_tool
