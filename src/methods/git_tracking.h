// Local branches that follow a remote's.
#pragma once

#include "git_api.h"

namespace velto {

// The branch a checkout of a colleague's branch made: deleted again, with
// its upstream, unless the checkout went through (as git makes it only then).
class NewTrackingBranch {
public:
    NewTrackingBranch() = default;
    ~NewTrackingBranch();
    NewTrackingBranch(const NewTrackingBranch&) = delete;
    NewTrackingBranch& operator=(const NewTrackingBranch&) = delete;

    void keep() { kept_ = true; }

    git_reference_ptr branch; // none when the checkout needed no new branch

private:
    bool kept_ = false;
};

} // namespace velto
