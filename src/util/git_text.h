// Text as the rooms show it: ids in hex, names compared without case, what
// another program or a server sent made fit for one output line.
#pragma once

#include <velto.h>

#include "git_compat.h"

#include <string>
#include <string_view>

namespace velto {

// `text` in lower case (ASCII), as URL schemes, host names and git's
// setting values compare.
std::string lower_case(std::string_view text);

// Buffer length for a short id: seven hex digits and the NUL.
constexpr size_t short_commit_length = 8;

// An id in hex, held in place (nothing allocated): the full id, or the short
// one that git shows in lists.
struct OidHex {
    char text[GIT_OID_HEXSZ + 1];
};
OidHex oid_hex(const git_oid& oid);
OidHex short_oid_hex(const git_oid& oid);
// The full id in hex, as a string.
std::string oid_text(const git_oid& oid);

// What a server sent, fit for one output line: control characters (C0, DEL,
// C1) become visible escapes such as "\x1b" and "\u009b", so the server cannot move the
// cursor, recolour the terminal or start a line of its own.
String visible_text(std::string_view text);

} // namespace velto
