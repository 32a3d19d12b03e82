// Host key pins: the MD5 form's old rules, the SHA256 form, and the stricter form a tool writes.
#include "common/ssh/host_key.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

// SHA-256 of the empty input and its base64 (without the trailing "="), from coreutils and
// base64(1): an independent pair for the encoder.
const unsigned char kEmptySha256[32] = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                                        0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                                        0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
// 32 bytes encode to 44 base64 characters of which the last is "=", so the text is 7 characters of
// prefix plus 43, 50 in all. The cut-short cases below rely on that length.
const std::string kEmptySha256Text = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
// 16 bytes as two lower-case hex digits each with 15 colons between them: 47 characters, the
// length the MD5 cases below cut or extend.
const std::string kMd5 = "00:01:ab:cd:ef:10:99:ff:7e:80:0a:a0:12:34:56:78";

TEST(HostKeySha256, IsOpenSshsUnpaddedBase64) {
    EXPECT_EQ(sshhandler_hostkey_sha256_text(kEmptySha256), kEmptySha256Text);
}

// The optional keeps a missing pin apart from an empty one: the test passes the first as a null
// pointer and the second as "". Neither may match.
struct PinCase {
    const char *label;
    std::optional<std::string> pin;
    bool matches;
};
// GoogleTest prints a parameter through this operator, so a failing case shows its label instead
// of the struct's raw bytes.
std::ostream &operator<<(std::ostream &out, const PinCase &c) {
    return out << c.label;
}

class PinMatching : public testing::TestWithParam<PinCase> {};

TEST_P(PinMatching, FollowsTheFormsRules) {
    // The key carries both fingerprints at once, so the pin's own form decides which of them it
    // can match.
    const sshhandler_hostkey_info key{kMd5, kEmptySha256Text, "ssh-ed25519"};
    const auto &pin = GetParam().pin;
    EXPECT_EQ(sshhandler_hostkey_pin_matches(pin ? pin->c_str() : nullptr, key), GetParam().matches);
}

// An MD5 pin counts by its first 47 characters, so " (gw1)" behind it is ignored while 46
// characters are too few. A SHA256 pin must be equal to its end: one space or "=" more fails. Both
// forms compare case as written.
INSTANTIATE_TEST_SUITE_P(
    Pins, PinMatching,
    testing::Values(PinCase{"md5_exact", kMd5, true}, PinCase{"md5_with_more_after_47", kMd5 + " (gw1)", true},
                    PinCase{"md5_upper_case", "00:01:AB:CD:EF:10:99:FF:7E:80:0A:A0:12:34:56:78", false},
                    PinCase{"md5_cut_short", kMd5.substr(0, 46), false},
                    PinCase{"md5_other_key", "00:01:ab:cd:ef:10:99:ff:7e:80:0a:a0:12:34:56:79", false},
                    PinCase{"sha256_exact", kEmptySha256Text, true},
                    PinCase{"sha256_padded", kEmptySha256Text + "=", false},
                    PinCase{"sha256_with_more_after", kEmptySha256Text + " ", false},
                    PinCase{"sha256_cut_short", kEmptySha256Text.substr(0, 49), false},
                    PinCase{"sha256_lower_case_prefix", "sha256:" + kEmptySha256Text.substr(7), false},
                    PinCase{"sha256_prefix_only", "SHA256:", false}, PinCase{"empty", "", false},
                    PinCase{"none", std::nullopt, false}));

struct FormCase {
    const char *label;
    std::string pin;
    sshhandler_pin_form form;
};
std::ostream &operator<<(std::ostream &out, const FormCase &c) {
    return out << c.label;
}

class PinForms : public testing::TestWithParam<FormCase> {};

TEST_P(PinForms, AreRecognised) {
    // No key takes part here, the text alone is judged. That is why an MD5 pin with something
    // behind it is invalid in this test although matching accepts it.
    EXPECT_EQ(sshhandler_hostkey_pin_form(GetParam().pin), GetParam().form);
}

using F = sshhandler_pin_form;
// For the stray bits case: 43 characters carry 258 bits, two more than the hash has, so the low
// two bits of the last character must be zero. "U" is 20 (010100) and passes, "V" is 21 (010101)
// and does not.
INSTANTIATE_TEST_SUITE_P(
    Forms, PinForms,
    testing::Values(FormCase{"md5", kMd5, F::md5}, FormCase{"sha256", kEmptySha256Text, F::sha256},
                    FormCase{"md5_upper_case", "00:01:AB:cd:ef:10:99:ff:7e:80:0a:a0:12:34:56:78", F::invalid},
                    FormCase{"md5_with_more_after", kMd5 + ":", F::invalid},
                    FormCase{"md5_dashes", "00-01-ab-cd-ef-10-99-ff-7e-80-0a-a0-12-34-56-78", F::invalid},
                    FormCase{"md5_not_hex", "zz:01:ab:cd:ef:10:99:ff:7e:80:0a:a0:12:34:56:78", F::invalid},
                    FormCase{"md5_bare_hex", "0001abcdef1099ff7e800aa012345678", F::invalid},
                    FormCase{"openssh_md5_prefix", "MD5:" + kMd5, F::invalid},
                    FormCase{"sha256_padded", kEmptySha256Text + "=", F::invalid},
                    FormCase{"sha256_short", kEmptySha256Text.substr(0, 49), F::invalid},
                    FormCase{"sha256_bad_character", "SHA256:47DEQpj8HBSa-/TImW+5JCeuQeRkm5NMpJWZG3hSuFU", F::invalid},
                    // "V" carries bits past the 256th: no encoder writes it last.
                    FormCase{"sha256_stray_low_bits", "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFV", F::invalid},
                    FormCase{"empty", "", F::invalid}));

TEST(HostKeyTypeName, IsTheBlobsFirstString) {
    // The explicit size of 19 keeps the zero bytes: a length of 11, the 11 characters of the name,
    // then another length. That last one announces 32 bytes which do not follow, and the name must
    // still come out.
    const std::string blob("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
    EXPECT_EQ(sshhandler_hostkey_type_name(reinterpret_cast<const unsigned char *>(blob.data()), blob.size()),
              "ssh-ed25519");
    // In order: a length of 12 with 11 bytes left, too few bytes for a length, an empty name, and
    // a name holding an escape character. The answer is the empty string for each.
    for (const std::string &bad : {std::string("\0\0\0\x0cssh-ed25519", 15), std::string("\0\0", 2),
                                   std::string("\0\0\0\0", 4), std::string("\0\0\0\x02\x1b[", 6)}) {
        EXPECT_EQ(sshhandler_hostkey_type_name(reinterpret_cast<const unsigned char *>(bad.data()), bad.size()), "");
    }
    // The size claims ten bytes, so the null pointer itself has to be noticed before anything is
    // read.
    EXPECT_EQ(sshhandler_hostkey_type_name(nullptr, 10), "");
}

} // namespace
