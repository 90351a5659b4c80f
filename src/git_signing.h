// Signed commits as git makes them (commit.gpgSign): the program gpg.format
// names signs the commit's text, and the signature goes into its header.
#pragma once

#include <git2.h>

#include <string>

namespace velto {

struct CommitSigner {
    bool wanted = false; // commit.gpgSign
    std::string format;  // "openpgp", "x509" or "ssh"
    std::string program; // gpg.<format>.program (gpg.program for openpgp)
    std::string key;     // user.signingKey, "" when unset
    std::string workdir; // where the program runs
};

// How the repository's configuration asks for commits to be signed. Runs on
// the editor's thread; `config` is borrowed.
CommitSigner commit_signer(git_config* config, const std::string& workdir);

// Signs the commit text `buffer` with `signer` for `committer` ("Name
// <e-mail>", the key when none is configured). 0 with `signature` filled,
// else GIT_EUSER with libgit2's error saying why (the program's own words).
int sign_commit(const CommitSigner& signer, const std::string& committer, const std::string& buffer,
                std::string& signature);

} // namespace velto
