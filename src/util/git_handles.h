// The ownership pieces every room uses: a host String handed to libgit2,
// and an owning handle for each libgit2 object, freed by its own function.
#pragma once

#include <velto.h>

#include "git_compat.h"

#include <memory>

namespace velto {

// A UTF-8 copy of a host String for libgit2, released with the host's free.
// Lives either for one call (CString(s).data) or, where libgit2 keeps the
// pointer longer, as a named local to the end of the method.
class CString {
public:
    char* data = nullptr;

    CString(const String& string) : data(string.alloc_c_string()) {}
    CString() = delete;
    CString(CString&&) = delete;
    CString& operator=(const CString&) = delete;
    CString& operator=(CString&&) = delete;
    ~CString() {
        if (data != nullptr) {
            velto_free(data);
        }
    }
};

// Frees a libgit2 object with the libgit2 function that matches its type.
template <auto DeleteFn> struct FunctionDeleter {
    template <class T> void operator()(T* ptr) const noexcept { DeleteFn(ptr); }
};

template <class T, auto DeleteFn>
using unique_ptr_deleter = std::unique_ptr<T, FunctionDeleter<DeleteFn>>;

using git_annotated_commit_ptr =
    unique_ptr_deleter<git_annotated_commit, git_annotated_commit_free>;
using git_blob_ptr = unique_ptr_deleter<git_blob, git_blob_free>;
using git_branch_iterator_ptr = unique_ptr_deleter<git_branch_iterator, git_branch_iterator_free>;
using git_commit_ptr = unique_ptr_deleter<git_commit, git_commit_free>;
using git_diff_ptr = unique_ptr_deleter<git_diff, git_diff_free>;
using git_index_ptr = unique_ptr_deleter<git_index, git_index_free>;
using git_object_ptr = unique_ptr_deleter<git_object, git_object_free>;
using git_patch_ptr = unique_ptr_deleter<git_patch, git_patch_free>;
using git_reference_ptr = unique_ptr_deleter<git_reference, git_reference_free>;
using git_remote_ptr = unique_ptr_deleter<git_remote, git_remote_free>;
using git_repository_ptr = unique_ptr_deleter<git_repository, git_repository_free>;
using git_revwalk_ptr = unique_ptr_deleter<git_revwalk, git_revwalk_free>;
using git_signature_ptr = unique_ptr_deleter<git_signature, git_signature_free>;
using git_status_list_ptr = unique_ptr_deleter<git_status_list, git_status_list_free>;
using git_tree_ptr = unique_ptr_deleter<git_tree, git_tree_free>;
// A pull that rebases.
using git_rebase_ptr = unique_ptr_deleter<git_rebase, git_rebase_free>;
// Checks that what libgit2 reports as written was written.
using git_odb_ptr = unique_ptr_deleter<git_odb, git_odb_free>;

// Opening and paths.
using git_tree_entry_ptr = unique_ptr_deleter<git_tree_entry, git_tree_entry_free>;

// --- Connections ---
using git_config_ptr = unique_ptr_deleter<git_config, git_config_free>;
using git_config_iterator_ptr = unique_ptr_deleter<git_config_iterator, git_config_iterator_free>;

// The one owner of a git_buf that libgit2 fills, released with it.
struct OwnedBuf {
    git_buf buf = GIT_BUF_INIT;
    OwnedBuf() = default;
    OwnedBuf(const OwnedBuf&) = delete;
    OwnedBuf& operator=(const OwnedBuf&) = delete;
    ~OwnedBuf() { git_buf_dispose(&buf); }
};

} // namespace velto
