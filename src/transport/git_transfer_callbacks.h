// The callbacks that print a transfer's progress and the remote's answers.
#pragma once

#include <velto.h>

#include "git_compat.h"
#include "git_text.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace velto {

// Installed by fetch, pull and push. Each returns 0 and never lets an
// exception out into libgit2.

// The server's text that progress_cb holds back: the start of a line that a
// packet boundary split, printed once its end arrives, or by the destructor
// at the end of the call.
class RemoteText {
public:
    RemoteText() = default;
    ~RemoteText();
    RemoteText(RemoteText&& other) noexcept : pending_(std::move(other.pending_)) {
        other.pending_.clear();
    }
    RemoteText(const RemoteText&) = delete;
    RemoteText& operator=(const RemoteText&) = delete;
    RemoteText& operator=(RemoteText&&) = delete;

    // Prints each line of `chunk` that ends in it, after what was held back.
    void add(std::string_view chunk);

private:
    std::string pending_;
};

// "remote: " and each line the remote said. `data` is the network call's
// CredentialSession, whose RemoteText joins lines split between packets;
// without one, every piece is a line.
int progress_cb(const char* str, int len, void* data);
// A local reference the fetch (or push) moved or created.
int update_cb(const char* refname, const git_oid* a, const git_oid* b, void* data);
int transfer_progress_cb(const git_indexer_progress* stats, void* payload);
int push_transfer_progress_cb(unsigned int current, unsigned int total, size_t bytes,
                              void* payload);
// The remote's answer for one pushed reference: accepted, or refused with a reason.
int push_update_reference_cb(const char* refname, const char* status, void* data);

} // namespace velto
