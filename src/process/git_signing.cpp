/*
 * Reads how a repository wants its commits signed, has an outside program sign the commit's text,
 * and stores text and signature as one commit object. The settings are gathered once into a plain
 * struct, which later calls take without touching the configuration again. Object creation builds
 * the text, passes those bytes to the signing step and hands both to libgit2; the rebase callback
 * joins the same path through its payload. Nothing here consults `wanted`, so that choice is the
 * caller's. A failure before the last step returns its code and no commit is written.
 */
#include "git_signing.h"

#include "git_callback_guard.h"
#include "git_handles.h"
#include "git_process.h"
#include "git_settings.h"
#include "git_text.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace velto {

namespace {

// A file of the signer's own, removed with everything named after it.
class TempFile {
public:
    // An empty path means that no file could be made, so users test path() before writing.
    TempFile() : path_(make_temp_file("velto-sign-")) {}
    ~TempFile() {
        if (!path_.empty()) {
            // With an error code, remove does not throw for a failed deletion, and a ".sig" that
            // was never written is no error.
            std::error_code ignored;
            std::filesystem::remove(std::filesystem::u8path(path_), ignored);
            std::filesystem::remove(std::filesystem::u8path(path_ + ".sig"), ignored);
        }
    }
    // A copy's destructor would delete the file while the other object still names it.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return path_; }
    bool write(const std::string& text) const {
        // Binary mode keeps line ends as they are, since the signature covers exact bytes. The
        // flush brings out a write error, such as a full disk, before the program reads the file.
        std::ofstream out(std::filesystem::u8path(path_), std::ios::binary | std::ios::trunc);
        out << text;
        return static_cast<bool>(out.flush());
    }

private:
    std::string path_;
};

// A file that cannot be opened reads as "", which sign_commit takes as no signature.
std::string read_whole(const std::string& path) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int failed(const std::string& why) {
    git_error_set_str(GIT_ERROR_CALLBACK, why.c_str());
    return GIT_EUSER;
}

// The program's last words, on one line.
std::string words_of(const ChildResult& run) {
    // Trailing space goes first, so "no key\nfailed\n" becomes "no key failed", and output of
    // blanks alone falls through to the exit status.
    std::string text = !run.error.empty() ? run.error : run.errors;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    for (char& c : text) {
        c = c == '\n' || c == '\r' ? ' ' : c;
    }
    return text.empty() ? "exit status " + std::to_string(run.status) : text;
}

} // namespace

CommitSigner commit_signer(git_config* config, const std::string& workdir) {
    CommitSigner signer;
    signer.workdir = workdir;
    int sign = 0;
    // A missing or unreadable value gives a non-zero code, which leaves `wanted` false.
    signer.wanted = git_config_get_bool(&sign, config, "commit.gpgSign") == 0 && sign;
    git_error_clear(); // unset: unsigned, as with git
    signer.format = lower_case(setting_text(config, "gpg.format"));
    signer.format = signer.format.empty() ? "openpgp" : signer.format;
    // The format's own setting wins, then gpg.program for openpgp alone, then the default name.
    // With x509 and only gpg.program set, the result is "gpgsm". An unknown format gets "gpg"
    // here, but sign_commit refuses it before running anything.
    const std::string own = setting_text(config, "gpg." + signer.format + ".program");
    signer.program = !own.empty()                 ? own
                     : signer.format == "openpgp" ? setting_text(config, "gpg.program")
                                                  : "";
    if (signer.program.empty()) {
        signer.program = signer.format == "ssh"    ? "ssh-keygen"
                         : signer.format == "x509" ? "gpgsm"
                                                   : "gpg";
    }
    signer.key = setting_text(config, "user.signingKey");
    return signer;
}

int sign_commit(const CommitSigner& signer, const std::string& committer, const std::string& buffer,
                std::string& signature) {
    ChildOptions options;
    options.cwd = signer.workdir;
    if (signer.format == "openpgp" || signer.format == "x509") {
        // As git: a detached, armoured signature on standard output, and
        // gpg's word on the status channel that it made one.
        options.argv = {program_path(signer.program), "--status-fd=2", "-bsau",
                        signer.key.empty() ? committer : signer.key};
        const ChildResult run = run_child(options, buffer);
        // Exit status 0 alone is not enough. The newline in the pattern makes the match start a
        // line, so the same words inside a message do not count.
        if (!run.started || run.status != 0 ||
            run.errors.find("\n[GNUPG:] SIG_CREATED ") == std::string::npos) {
            return failed(signer.program + " could not sign the commit: " + words_of(run));
        }
        signature = run.output;
        return 0;
    }
    if (signer.format != "ssh") {
        return failed("gpg.format \"" + signer.format + "\" is none that git knows");
    }
    if (signer.key.empty()) {
        return failed("gpg.format is ssh but user.signingKey is not set; name the key file "
                      "there");
    }
    // A literal key ("key::ssh-ed25519 ...") goes to ssh-keygen in a file,
    // with -U: the private half is the agent's.
    const bool literal = signer.key.rfind("key::", 0) == 0;
    // Declared outside the branch so that the key file outlives run_child; inside, it would be
    // deleted before the program opened it.
    const TempFile key_file;
    std::string key = signer.key;
    if (literal) {
        if (key_file.path().empty() || !key_file.write(key.substr(5) + "\n")) {
            return failed("could not write the signing key to a temporary file");
        }
        key = key_file.path();
    } else {
        // Expands a leading "~/". If that fails the key stays as written, and the error is cleared
        // so that it is not mistaken for the signing's own.
        OwnedBuf owner;
        git_buf& expanded = owner.buf;
        if (git_config_parse_path(&expanded, key.c_str()) == 0) {
            key.assign(expanded.ptr, expanded.size);
        }
        git_error_clear();
    }
    const TempFile text;
    if (text.path().empty() || !text.write(buffer)) {
        return failed("could not write the commit to a temporary file for signing");
    }
    // "-n git" is the namespace bound into the signature, which must be the same when git verifies
    // it. The options stand before the file to sign, so "-U" is added ahead of its path.
    options.argv = {program_path(signer.program), "-Y", "sign", "-n", "git", "-f", key};
    if (literal) {
        options.argv.push_back("-U");
    }
    options.argv.push_back(text.path());
    const ChildResult run = run_child(options);
    // ssh-keygen leaves its signature beside the input, under the same name plus ".sig"; the
    // TempFile removes both on return.
    signature = read_whole(text.path() + ".sig");
    if (!run.started || run.status != 0 || signature.empty()) {
        return failed(signer.program + " could not sign the commit: " + words_of(run));
    }
    return 0;
}

int create_signed_commit_object(git_oid* out, git_repository* repo, const CommitSigner& signer,
                                const git_signature* author, const git_signature* committer,
                                const char* message, const git_tree* tree, size_t parent_count,
                                const git_commit* parents[]) {
    // Owns the text until the end, because the commit must be made from the same bytes that were
    // signed.
    OwnedBuf text_owner;
    git_buf& text = text_owner.buf;
    if (const int error = git_commit_create_buffer(&text, repo, author, committer, "UTF-8", message,
                                                   tree, parent_count, parents)) {
        return error;
    }
    const std::string ident = std::string(committer->name) + " <" + committer->email + ">";
    std::string signature;
    if (const int error = sign_commit(signer, ident, std::string(text.ptr, text.size), signature)) {
        return error;
    }
    // A null field name selects libgit2's default header, "gpgsig".
    return git_commit_create_with_signature(out, repo, text.ptr, signature.c_str(), nullptr);
}

int signed_rebase_commit_cb(git_oid* out, const git_signature* author,
                            const git_signature* committer, const char* message_encoding,
                            const char* message, const git_tree* tree, size_t parent_count,
                            const git_commit* parents[], void* payload) {
    (void)message_encoding; // written as UTF-8, as every commit of the plug-in
    // An exception must not unwind through libgit2's C frames.
    return guarded(
        [&] {
            // Both pointers are borrowed and used unchecked, so they must stay valid for the whole
            // rebase.
            const auto* signing = static_cast<const RebaseSigning*>(payload);
            return create_signed_commit_object(out, signing->repo, *signing->signer, author,
                                               committer, message, tree, parent_count, parents);
        },
        GIT_EUSER);
}

} // namespace velto
