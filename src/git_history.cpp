/*
 * Walks the history back from HEAD by commit time and turns commits into dictionaries of message,
 * author, id and date. The walker yields only ids, so each commit is looked up before its fields
 * are read. The date comes from the author's signature, not the committer's.
 */
#include "git_api.h"

#include <ctime>

namespace velto {

Array GitAPI::_get_previous_commits(const int64_t max_commits) {
    git_revwalk_ptr walker;
    GIT2_PTR_R("Could not create new revwalk", Array(), git_revwalk_new, walker, repo.get());
    GIT2_CALL_R("Could not sort revwalk by time", Array(), git_revwalk_sorting, walker.get(),
                GIT_SORT_TIME);
    GIT2_CALL_R("Could not push head to revwalk", Array(), git_revwalk_push_head, walker.get());

    git_oid oid;
    char commit_id[GIT_OID_HEXSZ + 1];
    Array commits;
    // The editor counts on max_commits + 1 commits in a full result.
    for (int64_t i = 0; git_revwalk_next(&oid, walker.get()) == 0; i++) {
        // A limit of 0 still gives one commit; a negative one gives none.
        if (i > max_commits) {
            break;
        }

        git_commit_ptr commit;
        GIT2_PTR_R("Failed to lookup the commit", commits, git_commit_lookup, commit, repo.get(),
                   &oid);

        git_oid_tostr(commit_id, GIT_OID_HEXSZ + 1, git_commit_id(commit.get()));
        const String msg = git_commit_message(commit.get());
        // The signature belongs to the commit, so it must not be used once this iteration frees
        // the commit.
        const git_signature* sig = git_commit_author(commit.get());
        const String author = String(sig->name) + " <" + sig->email + ">";

        const Dictionary commit_info =
            create_commit(msg, author, commit_id, get_commit_date(&sig->when));
        commits.push_back(commit_info);
    }
    return commits;
}

String GitAPI::get_commit_date(const git_time* intime) {
    int64_t offset = intime->offset;
    const char* sign = "+";
    if (offset < 0) {
        sign = "-";
        offset = -offset;
    }
    // The offset is in minutes and positive by now, so the remainder is too: -330 gives "-05:30".
    const int64_t hours = offset / 60;
    const int64_t minutes = offset % 60;
    const String zone = String(sign) + (hours < 10 ? "0" : "") + String::num_int64(hours) + ":" +
                        (minutes < 10 ? "0" : "") + String::num_int64(minutes);

    // The signer's wall-clock time. A time too far out for the calendar
    // (or for time_t) keeps its raw seconds instead of a made-up date.
    time_t t = 0;
    struct tm calendar = {};
    char out[32];
    // Adding the offset first lets gmtime_r give the signer's local time whatever the machine's
    // zone: time 0 with offset 120 becomes 7200, shown as 02:00:00 +02:00.
    const bool shifted = !__builtin_add_overflow(intime->time, int64_t(intime->offset) * 60, &t);
    if (!shifted || gmtime_r(&t, &calendar) == nullptr ||
        strftime(out, sizeof out, "%a %b %e %T %Y", &calendar) == 0) {
        return "@" + String::num_int64(intime->time) + " " + zone;
    }
    return String(out) + " " + zone;
}

} // namespace velto
