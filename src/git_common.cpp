#include "git_common.h"

#include "git_api.h"
#include "git_callback_guard.h"

namespace velto {

int fetchhead_foreach_cb(const char* ref_name, const char* remote_url, const git_oid* oid,
                         unsigned int is_merge, void* payload) {
    (void)ref_name;
    (void)remote_url;
    if (is_merge != 0) {
        git_oid_cpy(static_cast<git_oid*>(payload), oid);
    }
    return 0;
}

} // namespace velto
