// One network call and what its callbacks share while it lasts.
#pragma once

#include "git_credentials.h"
#include "git_handles.h"
#include "git_pipe_signal.h"
#include "git_timed_stream.h"

#include <optional>
#include <string>
#include <vector>

namespace velto {

// One network call: the remote and its callbacks, and what the callbacks
// share while it lasts (the credentials offered so far, the connection bounds).
struct RemoteSession {
    explicit RemoteSession(const Credentials& creds) { credentials.creds = &creds; }

    // A connection the server drops must not end the editor.
    PipeSignalGuard pipe_signal_guard;
    std::optional<TimedStreams> streams;
    CredentialSession credentials;
    git_remote_ptr remote_object;
    git_remote_callbacks remote_cbs = GIT_REMOTE_CALLBACKS_INIT;
    // The remote as configured (remote.NAME.*), which the in-memory remote
    // object does not read again.
    std::vector<std::string> fetch_refspecs;
    git_fetch_prune_t prune = GIT_FETCH_PRUNE_UNSPECIFIED;
    git_remote_autotag_option_t download_tags = GIT_REMOTE_DOWNLOAD_TAGS_UNSPECIFIED;
    // http.extraHeader for the remote's URL, sent with every request.
    std::vector<std::string> extra_headers;
    // The setting that asked for no certificate check, which is not
    // followed ("http.sslVerify is false"); empty when none did.
    std::string verify_setting_ignored;
    // The settings naming certificate authorities where libgit2's TLS
    // cannot read them (WinHTTP), said if a certificate is refused; empty
    // when none are set or they are followed.
    std::string certificate_files_ignored;

    // The extra headers as libgit2 takes them; valid while extra_headers
    // stays as it is.
    git_strarray custom_headers() const {
        return {const_cast<char**>(header_pointers.data()), header_pointers.size()};
    }
    void set_extra_headers(std::vector<std::string> headers) {
        extra_headers = std::move(headers);
        header_pointers.clear();
        for (std::string& header : extra_headers) {
            header_pointers.push_back(header.data());
        }
    }

    // All configured fetch refspecs, as libgit2 takes them (the in-memory
    // remote holds only the first), the current branch's upstream first;
    // valid while the session lives unchanged.
    git_strarray configured_refspecs() {
        refspec_pointers.clear();
        for (std::string& refspec : fetch_refspecs) {
            refspec_pointers.push_back(refspec.data());
        }
        return {refspec_pointers.data(), refspec_pointers.size()};
    }

private:
    std::vector<char*> refspec_pointers;
    std::vector<char*> header_pointers;
};

} // namespace velto
