#pragma once
// The configuration file `resconf`: a flat list of scrambled (name, type, value) entries that an
// administrator ships in the resource folder, parsed into the one `resconf_settings` record.
#include <cstdint>

struct resconf_settings_struct {
    char *user = nullptr;
    char *pass = nullptr;
    char *host = nullptr;
    char *port = nullptr;
    char *auth = nullptr;
    char *key = nullptr;
    char *domain = nullptr;
    char *hash = nullptr;
    char *proxy_server = nullptr;
    char *proxy_port = nullptr;
    char *proxy_user = nullptr;
    char *proxy_pass = nullptr;
    uint16_t proxy_default_on = 0;
    uint16_t show_connect_wnd = 0;
    uint16_t show_username_box = 0;
    uint16_t show_servername_box = 0;
    uint16_t show_serverport_box = 0;
    uint16_t show_domain_box = 0;
    uint16_t show_password_box = 0;
    uint16_t show_auth_radio = 0;
    uint16_t show_auth_data = 0;
    uint16_t show_proxy_settings = 0;
    uint16_t show_save_data_check = 1;
    uint16_t show_save_password_check = 0;
    uint16_t save_data = 1;
    uint16_t save_password = 0;
    uint16_t show_logo_bitmap = 0;
    uint16_t use_logo_transparency = 0;
    uint32_t loglevel = 0;
    uint32_t keepalive_interval = 0; // s between probes of a silent gateway; 0: the backend's default
};

// The one record of the process; none until a load succeeded. Texts are owned (malloc/free).
extern resconf_settings_struct *resconf_settings;

// ---------------------------------------------------------------------------------------------
// The file format. Every byte of the file is XORed with a 10-byte key repeated from the file's
// first byte; the plain image is a sequence of entries: name length N (1 byte), value length V
// (1 byte), type ('b' flag, 's' text, 'l' short binary), N name bytes, then the value ('b': one
// byte whatever V says; 's' and 'l': V bytes). No header, count or checksum.

#include <cstddef>
#include <string>
#include <vector>

inline constexpr char RESCONF_TYPE_FLAG = 'b';
inline constexpr char RESCONF_TYPE_TEXT = 's';
inline constexpr char RESCONF_TYPE_BINARY = 'l';
inline constexpr size_t RESCONF_MAX_FIELD = 255; // one length byte
inline constexpr size_t RESCONF_MAX_BINARY = 8;  // bytes of an 'l' value

// The build's scrambling key (the CMake cache variable PELMORA_SCRAMBLE_KEY, 10 bytes).
const unsigned char *resconf_key();
inline constexpr size_t RESCONF_KEY_LENGTH = 10;

// XORs data in place with key repeated from its first byte; applying it twice restores the data.
void resconf_scramble(const unsigned char *key, size_t key_length, unsigned char *data, size_t length);

// One entry of a plain image, as it stands in the file.
struct resconf_entry {
    std::string name;
    char type = 0;
    std::string value; // 'b': the one value byte; 's' and 'l': the V value bytes
    bool operator==(const resconf_entry &) const = default;
};

// The entries of a plain image in file order. An entry that runs past the end of the image is
// dropped and the walk stops there (*truncated is set); an entry of an unknown type is kept with
// its V value bytes skipped. Never reads beyond the image.
std::vector<resconf_entry> resconf_parse_entries(const unsigned char *plain, size_t length, bool *truncated = nullptr);

// Reads a file's scrambled image whole: 1 read, 0 missing, not a regular file, larger than a
// configuration can be (1 MiB) or short read, -1 exists but cannot be opened.
int resconf_read_image(const char *path, std::vector<unsigned char> &image);

// Loads an image into a new global record (texts none, flags and loglevel at their defaults, then
// the entries in order, a later entry of a name replacing an earlier one; then passwords the
// credential store remembered for fields the file leaves unset). With a path, the file is read
// (a missing file fails; a file that exists but cannot be opened falls back to buffer/length);
// without one, buffer/length is the scrambled image. 1 on success, 0 with the global untouched.
// Replacing the record frees the old one: no backend may still read its texts.
int resconf_load(const unsigned char *buffer, uint32_t length, const char *path);

// A new record (caller owns it) from a scrambled image: the defaults, then the entries in order.
// Passwords are not recalled from the credential store. None when memory is short.
resconf_settings_struct *resconf_record_from_image(std::vector<unsigned char> image);

// Applies one entry to the global record (made with defaults when absent), by exact name:
// texts take a copy of the value; numbers a text's decimal value from 1 to 65535 (else 0); flags take 1 when a 'b'
// value byte is 1 and 0 otherwise, or an 'l' value's first two bytes as a little-endian number; loglevel takes 1 to 4
// from the value's first character "1" to "4", else 0. Unknown names, text names with a non-text type, and 'l' values
// longer than RESCONF_MAX_BINARY bytes are passed over. Returns 1 always.
int resconf_set_entry(const char *name, char type, uint32_t value_length, const void *value);
// The same on a record of the caller's.
void resconf_apply_entry(resconf_settings_struct &record, const resconf_entry &entry);

// The scrambled image of a record: user, host, port, domain, auth, key, hash, proxy_server,
// proxy_port, proxy_user as texts when set and not empty (pass and proxy_pass never), sixteen
// flags, then loglevel as decimal text, then keepalive_interval when set. -1 with *error set when a text is longer than
// 255 bytes.
int resconf_serialize_record(const resconf_settings_struct &record, std::vector<unsigned char> &image,
                             std::string *error = nullptr);
// The same for the global record (an absent record serializes as the defaults).
int resconf_serialize(std::vector<unsigned char> &image, std::string *error = nullptr);

// The scrambled image of a list of entries, as given (used by the administrator's tool).
int resconf_serialize_entries(const std::vector<resconf_entry> &entries, std::vector<unsigned char> &image,
                              std::string *error = nullptr);

// Replaces the file at path with the image: written to a fresh file of that mode in the same
// folder and renamed over the old one, so a failed write never leaves a half file and a planted
// link is replaced, never followed. -1 with *error set.
int resconf_write_file(const std::string &path, const std::vector<unsigned char> &image, std::string *error = nullptr,
                       unsigned mode = 0600);

// Writes the image into the file at path the way the client saves its settings: an existing file
// is rewritten in place (owner and mode kept, a link never followed) or, when it cannot be opened
// for writing, left alone; a missing one is created with mode. -1 with *error set.
int resconf_write_file_in_place(const std::string &path, const std::vector<unsigned char> &image,
                                std::string *error = nullptr, unsigned mode = 0600);

// A fresh record with the defaults, and its release (frees every text).
resconf_settings_struct *resconf_new_record();
void resconf_free_record(resconf_settings_struct *record);

// Replaces a text field with a copy of value (none clears it), releasing the old text.
void resconf_replace_text(char *&field, const char *value);

// How the record's fields are named and typed in the file, in record order: the one list of
// every entry, which the administrator's tool validates with and its manual and the README show.
enum class resconf_field_kind { text, flag, loglevel, number };
// What a field's value must be (checked by the administrator's tool; the client reads any bytes).
enum class resconf_value_rule { any_text, host, port, auth, pin, flag, loglevel, seconds };
struct resconf_field {
    const char *name;
    resconf_field_kind kind;
    resconf_value_rule rule;
    const char *meaning; // one sentence for the manual, no trailing full stop
};
const std::vector<resconf_field> &resconf_fields();
// A field's value in a fresh record, as the tool writes it: "" for none, "on"/"off", "0".
std::string resconf_default_value(const resconf_field &field);
// The field of that exact name, or none.
const resconf_field *resconf_find_field(const std::string &name);
// True for the fields that hold a password (pass, proxy_pass).
bool resconf_is_secret(const std::string &name);
inline constexpr const char *RESCONF_PASSWORD_FIELDS[] = {"pass", "proxy_pass"};
// The text of the text field of that name; none when unset or when there is no such text field.
const char *resconf_text(const resconf_settings_struct &record, const std::string &name);
// The name the credential store keeps this record's password field ("pass" or "proxy_pass")
// under: the field, the user, the gateway host and port.
std::string resconf_credential_key(const resconf_settings_struct &record, const char *field);
// Fills pass and proxy_pass from the credential store where the record leaves them unset.
void resconf_recall_passwords(resconf_settings_struct &record);
