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

// Makes the commit object, signed by `signer`, into `out`; no reference
// moves. 0, or the failing step's code with libgit2's error saying why.
int create_signed_commit_object(git_oid* out, git_repository* repo, const CommitSigner& signer,
                                const git_signature* author, const git_signature* committer,
                                const char* message, const git_tree* tree, size_t parent_count,
                                const git_commit* parents[]);

// What a rebase needs to sign the commits it replays.
struct RebaseSigning {
    git_repository* repo;
    const CommitSigner* signer;
};
// libgit2's commit-creation callback of a rebase (git_commit_create_cb):
// each replayed commit signed by the RebaseSigning `payload`.
int signed_rebase_commit_cb(git_oid* out, const git_signature* author,
                            const git_signature* committer, const char* message_encoding,
                            const char* message, const git_tree* tree, size_t parent_count,
                            const git_commit* parents[], void* payload);

} // namespace velto
