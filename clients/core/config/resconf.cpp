#include "clients/core/config/resconf.h"

#include "clients/core/files/private_file.h"
#include "clients/core/user/credential_store.h"
#include "common/util/unique_fd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

resconf_settings_struct *resconf_settings = nullptr;

namespace {

constexpr char scrambleKey[] = PELMORA_SCRAMBLE_KEY;
static_assert(sizeof scrambleKey - 1 == RESCONF_KEY_LENGTH, "PELMORA_SCRAMBLE_KEY must be exactly 10 bytes");

// A configuration file is a few hundred bytes; anything far larger is not one, and reading it
// whole would let a damaged file take any amount of memory.
constexpr off_t maxFileSize = 1 << 20;

struct FieldAccess {
    resconf_field field;
    char *resconf_settings_struct::*text = nullptr;
    uint16_t resconf_settings_struct::*flag = nullptr;
    uint32_t resconf_settings_struct::*number = nullptr;
};

using R = resconf_settings_struct;
using K = resconf_field_kind;

const std::vector<FieldAccess> &fieldTable() {
    using V = resconf_value_rule;
    static const std::vector<FieldAccess> table = {
        {{"user", K::text, V::any_text, "the user name; the connect window's \"username\" row"}, &R::user},
        {{"pass", K::text, V::any_text,
          "the user's password (only with --allow-password; the file is scrambled, not encrypted)"},
         &R::pass},
        {{"host", K::text, V::host, "the gateway's host name or IPv4 address; the \"server\" row"}, &R::host},
        {{"port", K::text, V::port, "the gateway's TCP port; the \"port\" row"}, &R::port},
        {{"auth", K::text, V::auth, "the login method; only kormila (the flicker token) logs in"}, &R::auth},
        {{"key", K::text, V::any_text, "authentication data; the \"auth data\" row (not used to log in)"}, &R::key},
        {{"domain", K::text, V::any_text, "the user's domain; the \"domain\" row"}, &R::domain},
        {{"hash", K::text, V::pin, "the pinned fingerprint of the gateway's host key (MD5 or SHA256 form)"}, &R::hash},
        {{"proxy_server", K::text, V::host, "the HTTP proxy's host; the \"proxy server\" row"}, &R::proxy_server},
        {{"proxy_port", K::text, V::port, "the HTTP proxy's port; the \"proxy port\" row"}, &R::proxy_port},
        {{"proxy_user", K::text, V::any_text, "the proxy user name; the \"proxy username\" row"}, &R::proxy_user},
        {{"proxy_pass", K::text, V::any_text, "the proxy password (only with --allow-password, as pass)"},
         &R::proxy_pass},
        {{"proxy_default_on", K::flag, V::flag, "on: the configured proxy is used"}, nullptr, &R::proxy_default_on},
        {{"show_connect_wnd", K::flag, V::flag, "on: start with the connect window; off: connect at once"},
         nullptr,
         &R::show_connect_wnd},
        {{"show_username_box", K::flag, V::flag, "the connect window shows the user name row"},
         nullptr,
         &R::show_username_box},
        {{"show_servername_box", K::flag, V::flag, "the connect window shows the server row"},
         nullptr,
         &R::show_servername_box},
        {{"show_serverport_box", K::flag, V::flag, "the connect window shows the port row"},
         nullptr,
         &R::show_serverport_box},
        {{"show_domain_box", K::flag, V::flag, "the connect window shows the domain row"},
         nullptr,
         &R::show_domain_box},
        {{"show_password_box", K::flag, V::flag, "the connect window shows the password row"},
         nullptr,
         &R::show_password_box},
        {{"show_auth_radio", K::flag, V::flag, "the connect window shows the auth type row"},
         nullptr,
         &R::show_auth_radio},
        {{"show_auth_data", K::flag, V::flag, "the connect window shows the auth data row"},
         nullptr,
         &R::show_auth_data},
        {{"show_proxy_settings", K::flag, V::flag, "the connect window shows the four proxy rows"},
         nullptr,
         &R::show_proxy_settings},
        {{"show_save_data_check", K::flag, V::flag, "the connect window shows the \"save data\" check box"},
         nullptr,
         &R::show_save_data_check},
        {{"show_save_password_check", K::flag, V::flag, "the connect window shows the \"save password\" check box"},
         nullptr,
         &R::show_save_password_check},
        {{"save_data", K::flag, V::flag, "on: connecting from the connect window saves what was typed"},
         nullptr,
         &R::save_data},
        {{"save_password", K::flag, V::flag, "on: saving keeps the passwords in the desktop's Secret Service"},
         nullptr,
         &R::save_password},
        {{"show_logo_bitmap", K::flag, V::flag, "on: the windows show logo300.png and logo460.png from Resources"},
         nullptr,
         &R::show_logo_bitmap},
        {{"use_logo_transparency", K::flag, V::flag, "kept and written back; nothing else uses it"},
         nullptr,
         &R::use_logo_transparency},
        {{"loglevel", K::loglevel, V::loglevel, "how much the client logs, 0 (nothing) to 4"}},
        {{"keepalive_interval", K::number, V::seconds,
          "seconds between the client's questions to a silent gateway (15 when not set); three unanswered "
          "intervals end the session as lost"},
         nullptr,
         nullptr,
         &R::keepalive_interval},
    };
    return table;
}

const FieldAccess *findAccess(const std::string &name) {
    for (const auto &f : fieldTable())
        if (name == f.field.name)
            return &f;
    return nullptr;
}

// The order the writer emits: differs from the record's order (domain and password boxes come
// before server and port), and readers of earlier files may expect it.
constexpr const char *serializedTexts[] = {"user", "host", "port",         "domain",     "auth",
                                           "key",  "hash", "proxy_server", "proxy_port", "proxy_user"};
constexpr const char *serializedFlags[] = {
    "proxy_default_on",         "show_connect_wnd",    "show_username_box",    "show_domain_box",
    "show_password_box",        "show_servername_box", "show_serverport_box",  "show_auth_radio",
    "show_auth_data",           "show_proxy_settings", "show_save_data_check", "save_data",
    "show_save_password_check", "save_password",       "show_logo_bitmap",     "use_logo_transparency"};

void setError(std::string *error, std::string text) {
    if (error)
        *error = std::move(text);
}

} // namespace

int resconf_read_image(const char *path, std::vector<unsigned char> &out) {
    struct stat st {};
    if (stat(path, &st) != 0)
        return 0;
    if (!S_ISREG(st.st_mode) || st.st_size > maxFileSize)
        return 0;
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return -1;
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = read(fd.get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got == out.size() ? 1 : 0;
}

const unsigned char *resconf_key() {
    return reinterpret_cast<const unsigned char *>(scrambleKey);
}

void resconf_scramble(const unsigned char *key, size_t key_length, unsigned char *data, size_t length) {
    if (!key || key_length == 0 || !data)
        return;
    for (size_t i = 0; i < length; ++i)
        data[i] ^= key[i % key_length];
}

std::vector<resconf_entry> resconf_parse_entries(const unsigned char *plain, size_t length, bool *truncated) {
    std::vector<resconf_entry> entries;
    if (truncated)
        *truncated = false;
    size_t pos = 0;
    while (pos < length) {
        if (length - pos < 3) {
            if (truncated)
                *truncated = true;
            break;
        }
        size_t nameLength = plain[pos];
        size_t valueLength = plain[pos + 1];
        char type = static_cast<char>(plain[pos + 2]);
        // A flag holds exactly one value byte, whatever its value length says.
        size_t consumed = type == RESCONF_TYPE_FLAG ? 1 : valueLength;
        size_t need = 3 + nameLength + consumed;
        if (length - pos < need) {
            if (truncated)
                *truncated = true;
            break;
        }
        const char *name = reinterpret_cast<const char *>(plain + pos + 3);
        const char *value = name + nameLength;
        entries.push_back({std::string(name, nameLength), type, std::string(value, consumed)});
        pos += need;
    }
    return entries;
}

resconf_settings_struct *resconf_new_record() {
    return new (std::nothrow) resconf_settings_struct();
}

void resconf_free_record(resconf_settings_struct *record) {
    if (!record)
        return;
    for (const auto &f : fieldTable())
        if (f.text)
            std::free(record->*f.text);
    delete record;
}

void resconf_replace_text(char *&field, const char *value) {
    char *copy = value ? strdup(value) : nullptr;
    std::free(field);
    field = copy;
}

void resconf_apply_entry(resconf_settings_struct &record, const resconf_entry &entry) {
    const FieldAccess *f = findAccess(entry.name);
    if (!f)
        return;
    // A binary value holds at most 8 bytes; a longer one is damage, not a number to take a
    // prefix of.
    if (entry.type == RESCONF_TYPE_BINARY && entry.value.size() > RESCONF_MAX_BINARY)
        return;
    const std::string &v = entry.value;
    switch (f->field.kind) {
    case K::text:
        // Only a text entry carries a text; anything else under a text name is damage.
        if (entry.type == RESCONF_TYPE_TEXT)
            resconf_replace_text(record.*f->text, v.c_str());
        break;
    case K::flag:
        if (entry.type == RESCONF_TYPE_FLAG) {
            record.*f->flag = !v.empty() && static_cast<unsigned char>(v[0]) == 1 ? 1 : 0;
        } else if (entry.type == RESCONF_TYPE_BINARY) {
            unsigned lo = v.size() > 0 ? static_cast<unsigned char>(v[0]) : 0;
            unsigned hi = v.size() > 1 ? static_cast<unsigned char>(v[1]) : 0;
            record.*f->flag = static_cast<uint16_t>(lo | hi << 8);
        }
        break;
    case K::number: {
        unsigned long value = 0;
        bool digits = entry.type == RESCONF_TYPE_TEXT && !v.empty() && v.size() <= 5;
        for (char c : v)
            digits = digits && c >= '0' && c <= '9';
        if (digits)
            value = std::stoul(v);
        record.*f->number = digits && value <= 65535 ? static_cast<uint32_t>(value) : 0;
        break;
    }
    case K::loglevel: {
        // Only the first character counts ("12" is 1); a flag's value is never a digit.
        char first = entry.type == RESCONF_TYPE_FLAG || v.empty() ? 0 : v[0];
        record.loglevel = first >= '1' && first <= '4' ? static_cast<uint32_t>(first - '0') : 0;
        break;
    }
    }
}

int resconf_set_entry(const char *name, char type, uint32_t value_length, const void *value) {
    if (!name)
        return 1;
    if (!resconf_settings) {
        resconf_settings = resconf_new_record();
        if (!resconf_settings)
            return 1;
    }
    resconf_entry entry{name, type, value ? std::string(static_cast<const char *>(value), value_length) : ""};
    resconf_apply_entry(*resconf_settings, entry);
    return 1;
}

resconf_settings_struct *resconf_record_from_image(std::vector<unsigned char> image) {
    resconf_scramble(resconf_key(), RESCONF_KEY_LENGTH, image.data(), image.size());
    resconf_settings_struct *record = resconf_new_record();
    if (!record)
        return nullptr;
    for (const auto &entry : resconf_parse_entries(image.data(), image.size()))
        resconf_apply_entry(*record, entry);
    return record;
}

void resconf_recall_passwords(resconf_settings_struct &record) {
    CredentialStore *store = resconf_credential_store();
    if (!store)
        return;
    for (const char *field : RESCONF_PASSWORD_FIELDS) {
        char *&value = record.*findAccess(field)->text;
        if (value)
            continue;
        if (auto secret = store->read(resconf_credential_key(record, field)))
            resconf_replace_text(value, secret->c_str());
    }
}

int resconf_load(const unsigned char *buffer, uint32_t length, const char *path) {
    std::vector<unsigned char> image;
    int got = path ? resconf_read_image(path, image) : -1;
    if (got == 0)
        return 0;
    if (got < 0) { // no path, or a file that cannot be opened: the caller's image
        if (!buffer && (path || length > 0))
            return 0;
        if (buffer)
            image.assign(buffer, buffer + length);
    }
    resconf_settings_struct *record = resconf_record_from_image(std::move(image));
    if (!record)
        return 0;
    resconf_recall_passwords(*record);

    resconf_free_record(resconf_settings);
    resconf_settings = record;
    return 1;
}

int resconf_serialize_entries(const std::vector<resconf_entry> &entries, std::vector<unsigned char> &image,
                              std::string *error) {
    std::vector<unsigned char> plain;
    for (const auto &e : entries) {
        if (e.name.size() > RESCONF_MAX_FIELD || e.value.size() > RESCONF_MAX_FIELD) {
            setError(error, "the value of \"" + e.name.substr(0, 64) + "\" is longer than 255 bytes");
            return -1;
        }
        if (e.type == RESCONF_TYPE_FLAG && e.value.size() != 1) {
            setError(error, "the flag \"" + e.name + "\" needs exactly one value byte");
            return -1;
        }
        plain.push_back(static_cast<unsigned char>(e.name.size()));
        plain.push_back(static_cast<unsigned char>(e.value.size()));
        plain.push_back(static_cast<unsigned char>(e.type));
        plain.insert(plain.end(), e.name.begin(), e.name.end());
        plain.insert(plain.end(), e.value.begin(), e.value.end());
    }
    resconf_scramble(resconf_key(), RESCONF_KEY_LENGTH, plain.data(), plain.size());
    image = std::move(plain);
    return 0;
}

int resconf_serialize_record(const resconf_settings_struct &record, std::vector<unsigned char> &image,
                             std::string *error) {
    std::vector<resconf_entry> entries;
    for (const char *name : serializedTexts) {
        const char *text = record.*findAccess(name)->text;
        if (text && *text)
            entries.push_back({name, RESCONF_TYPE_TEXT, text});
    }
    for (const char *name : serializedFlags) {
        bool on = record.*findAccess(name)->flag == 1;
        entries.push_back({name, RESCONF_TYPE_FLAG, std::string(1, on ? '\1' : '\0')});
    }
    entries.push_back({"loglevel", RESCONF_TYPE_TEXT, std::to_string(record.loglevel)});
    // Only when the administrator set one: a file without it stays as it was.
    if (record.keepalive_interval != 0)
        entries.push_back({"keepalive_interval", RESCONF_TYPE_TEXT, std::to_string(record.keepalive_interval)});
    return resconf_serialize_entries(entries, image, error);
}

int resconf_serialize(std::vector<unsigned char> &image, std::string *error) {
    if (resconf_settings)
        return resconf_serialize_record(*resconf_settings, image, error);
    resconf_settings_struct defaults;
    return resconf_serialize_record(defaults, image, error);
}

namespace {

using FileWriter = int (*)(const std::string &path, std::string_view contents, unsigned mode);

int writeImage(FileWriter writer, const std::string &path, const std::vector<unsigned char> &image, std::string *error,
               unsigned mode) {
    std::string_view contents(reinterpret_cast<const char *>(image.data()), image.size());
    if (writer(path, contents, mode) == 0)
        return 0;
    setError(error, "cannot write " + path + ": " + std::strerror(errno));
    return -1;
}

} // namespace

int resconf_write_file(const std::string &path, const std::vector<unsigned char> &image, std::string *error,
                       unsigned mode) {
    return writeImage(replaceFile, path, image, error, mode);
}

int resconf_write_file_in_place(const std::string &path, const std::vector<unsigned char> &image, std::string *error,
                                unsigned mode) {
    return writeImage(writeFileInPlace, path, image, error, mode);
}

const std::vector<resconf_field> &resconf_fields() {
    static const std::vector<resconf_field> fields = [] {
        std::vector<resconf_field> out;
        for (const auto &f : fieldTable())
            out.push_back(f.field);
        return out;
    }();
    return fields;
}

std::string resconf_default_value(const resconf_field &field) {
    static const resconf_settings_struct defaults;
    const FieldAccess *f = findAccess(field.name);
    if (!f)
        return "";
    switch (field.kind) {
    case K::text:
        return "";
    case K::flag:
        return defaults.*f->flag == 1 ? "on" : "off";
    case K::loglevel:
        return std::to_string(defaults.loglevel);
    case K::number:
        return ""; // not set: the client's own default
    }
    return "";
}

const resconf_field *resconf_find_field(const std::string &name) {
    const FieldAccess *f = findAccess(name);
    return f ? &f->field : nullptr;
}

bool resconf_is_secret(const std::string &name) {
    return name == "pass" || name == "proxy_pass";
}

const char *resconf_text(const resconf_settings_struct &record, const std::string &name) {
    const FieldAccess *f = findAccess(name);
    return f && f->text ? record.*f->text : nullptr;
}

std::string resconf_credential_key(const resconf_settings_struct &record, const char *field) {
    return credential_key(field, record.user, record.host, record.port);
}
