/*
 * Formats ids and cleans text for display. The id functions fill a fixed OidHex buffer, and
 * oid_text() copies that into a string; visible_text() goes through its input once, byte by byte,
 * and writes escapes through append_escape().
 */
#include "git_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace velto {

namespace {

// "\x1b" for a byte of C0 or DEL, "\u009b" for a C1 character, as
// velto-host shows them.
void append_escape(std::string& out, const char* format, unsigned value) {
    char escape[8];
    std::snprintf(escape, sizeof(escape), format, value);
    out += escape;
}

} // namespace

std::string lower_case(std::string_view text) {
    std::string out(text);
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

OidHex oid_hex(const git_oid& oid) {
    OidHex hex;
    git_oid_tostr(hex.text, sizeof hex.text, &oid);
    return hex;
}

OidHex short_oid_hex(const git_oid& oid) {
    OidHex hex;
    // The size includes the NUL, so 8 gives seven digits.
    git_oid_tostr(hex.text, short_commit_length, &oid);
    return hex;
}

std::string oid_text(const git_oid& oid) {
    return oid_hex(oid).text;
}

String visible_text(std::string_view text) {
    const size_t length = text.size();
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) {
            append_escape(out, "\\x%02x", byte);
        } else if (byte == 0xc2 && i + 1 < length &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080 to U+009F: C1 controls, CSI among them.
            append_escape(out, "\\u%04x", static_cast<unsigned char>(text[++i]));
        } else {
            out += static_cast<char>(byte);
        }
    }
    return String(out.data(), out.size());
}

} // namespace velto
