#include "git_transfer_callbacks.h"

#include "git_callback_guard.h"
#include "git_credentials.h"
#include "git_text.h"
#include "git_timed_stream.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace velto {

namespace {

String num(int64_t value) {
    return String::num_int64(value, 10, false);
}

} // namespace

namespace {

// git ends a progress line with "\r" while its count runs and with "\n" when
// it is done, and a packet may hold several: each is a line of its own,
// stripped at its ends, with what stays inside shown visibly. The text after
// the last line end is left in `rest`, or printed too when there is no
// `rest` to keep it. Returns whether a line was printed.
bool print_remote_lines(std::string_view text, std::string* rest) {
    bool printed = false;
    size_t start = 0;
    for (size_t end;
         (end = text.find_first_of("\r\n", start)) != std::string_view::npos || start < text.size();
         start = end + 1) {
        if (end == std::string_view::npos) {
            if (rest != nullptr && text.size() - start < 65536) {
                rest->assign(text.substr(start));
                break;
            }
            end = text.size();
        }
        const std::string_view piece = text.substr(start, end - start);
        const String stripped = String(piece.data(), piece.size()).strip_edges(true, true);
        if (!stripped.bytes().empty()) {
            Velto::print("remote: " + visible_text(stripped.bytes()));
            printed = true;
        }
    }
    return printed;
}

} // namespace

RemoteText::~RemoteText() {
    try {
        print_remote_lines(pending_, nullptr);
    } catch (...) {
        // The host could not take the line: nothing to do at the end of a call.
    }
}

void RemoteText::add(std::string_view chunk) {
    std::string text = std::move(pending_);
    pending_.clear();
    text.append(chunk.data(), chunk.size());
    if (!print_remote_lines(text, &pending_) && pending_.empty()) {
        Velto::print("remote: "); // an empty or blank message
    }
}

int progress_cb(const char* str, int len, void* data) {
    return guarded(
        [&] {
            const std::string_view text(str, len > 0 ? static_cast<size_t>(len) : 0);
            if (data != nullptr) {
                static_cast<CredentialSession*>(data)->remote_text.add(text);
            } else if (!print_remote_lines(text, nullptr)) {
                Velto::print("remote: "); // an empty or blank message
            }
            return 0;
        },
        0);
}

int update_cb(const char* refname, const git_oid* a, const git_oid* b, void* data) {
    (void)data;
    return guarded(
        [&] {
            const OidHex b_str = short_oid_hex(*b);
            if (git_oid_is_zero(a)) {
                Velto::print("* [new] " + String(b_str.text) + " " + visible_text(refname));
            } else {
                Velto::print("[updated] " + String(short_oid_hex(*a).text) + "..." +
                             String(b_str.text) + " " + visible_text(refname));
            }
            return 0;
        },
        0);
}

int transfer_progress_cb(const git_indexer_progress* stats, void* payload) {
    (void)payload;
    // Only pack data reaches the indexer: the advertisement is over.
    note_pack_data();
    return guarded(
        [&] {
            if (stats->received_objects == stats->total_objects) {
                Velto::print("Resolving deltas " + num(stats->indexed_deltas) + "/" +
                             num(stats->total_deltas));
            } else if (stats->total_objects > 0) {
                Velto::print("Received " + num(stats->received_objects) + "/" +
                             num(stats->total_objects) + " objects (" +
                             num(stats->indexed_objects) + ") in " +
                             num(static_cast<int64_t>(stats->received_bytes)) + " bytes");
            }
            return 0;
        },
        0);
}

int push_transfer_progress_cb(unsigned int current, unsigned int total, size_t bytes,
                              void* payload) {
    (void)payload;
    return guarded(
        [&] {
            // In 64 bits: current * 100 does not fit 32 once past 42 million objects.
            const int64_t progress = total == 0 ? 100 : static_cast<int64_t>(current) * 100 / total;
            Velto::print("Writing Objects: " + num(progress) + "% (" + num(current) + "/" +
                         num(total) + "), " + num(static_cast<int64_t>(bytes)) + " bytes, done.");
            return 0;
        },
        0);
}

int push_update_reference_cb(const char* refname, const char* status, void* data) {
    (void)data;
    return guarded(
        [&] {
            if (status == nullptr) {
                Velto::print("[updated] " + visible_text(refname));
            } else {
                Velto::print("[rejected] " + visible_text(refname) + " " + visible_text(status));
            }
            return 0;
        },
        0);
}

} // namespace velto
