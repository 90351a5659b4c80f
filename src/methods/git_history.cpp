#include "git_api.h"
#include "git_system.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <queue>
#include <set>
#include <string_view>
#include <tuple>

namespace velto {

namespace {

using git_odb_ptr = unique_ptr_deleter<git_odb, git_odb_free>;
using git_odb_object_ptr = unique_ptr_deleter<git_odb_object, git_odb_object_free>;

struct OidLess {
    bool operator()(const git_oid& a, const git_oid& b) const noexcept {
        return git_oid_cmp(&a, &b) < 0;
    }
};

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// Takes "SECONDS +HHMM" off the end of an ident line, when it is there.
std::optional<git_time> take_time(std::string_view& ident) {
    ident = trimmed(ident);
    const size_t zone_at = ident.rfind(' ');
    if (zone_at == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view zone = ident.substr(zone_at + 1);
    std::string_view rest = trimmed(ident.substr(0, zone_at));
    const size_t time_at = rest.rfind(' ');
    const std::string_view seconds =
        time_at == std::string_view::npos ? rest : rest.substr(time_at + 1);
    const bool zone_ok = zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') &&
                         zone.find_first_not_of("0123456789", 1) == std::string_view::npos;
    if (!zone_ok || seconds.empty() || seconds.size() > 18 ||
        seconds.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    git_time when = {};
    for (const char digit : seconds) {
        when.time = when.time * 10 + (digit - '0');
    }
    const int minutes =
        ((zone[1] - '0') * 10 + (zone[2] - '0')) * 60 + (zone[3] - '0') * 10 + (zone[4] - '0');
    when.offset = zone[0] == '-' ? -minutes : minutes;
    when.sign = zone[0];
    ident =
        time_at == std::string_view::npos ? std::string_view() : trimmed(rest.substr(0, time_at));
    return when;
}

// A commit as its object reads, for what libgit2 refuses to parse (an ident
// line that is not "name <email> time zone", say) and for a walk that goes
// on where libgit2's stops (a parent missing from a shallow clone).
struct RawCommit {
    std::vector<git_oid> parents;
    int64_t commit_time = 0;
    std::string author;
    std::optional<git_time> author_time;
    std::string message;
};

bool read_raw_commit(git_odb* odb, const git_oid& id, RawCommit& commit) {
    git_odb_object* object_ptr = nullptr;
    if (git_odb_read(&object_ptr, odb, &id) != 0) {
        return false; // libgit2's error stays for the caller to report or clear
    }
    const git_odb_object_ptr object(object_ptr);
    if (git_odb_object_type(object.get()) != GIT_OBJECT_COMMIT) {
        return false;
    }
    std::string_view text(static_cast<const char*>(git_odb_object_data(object.get())),
                          git_odb_object_size(object.get()));
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty()) {
            break; // the message follows
        }
        const size_t space = line.find(' ');
        const std::string_view field = line.substr(0, space);
        std::string_view value =
            space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        git_oid parent;
        if (field == "parent" && git_oid_fromstrn(&parent, value.data(), value.size()) == 0) {
            commit.parents.push_back(parent);
        } else if (field == "author") {
            commit.author_time = take_time(value);
            commit.author = std::string(value);
        } else if (field == "committer") {
            if (const std::optional<git_time> when = take_time(value)) {
                commit.commit_time = when->time;
            }
        }
    }
    // As git_commit_message gives it: without leading line feeds.
    while (!text.empty() && text.front() == '\n') {
        text.remove_prefix(1);
    }
    commit.message = std::string(text);
    return true;
}

// The repository's object database; empty when libgit2 cannot give it.
git_odb_ptr object_database(git_repository* repo) {
    git_odb* odb = nullptr;
    if (git_repository_odb(&odb, repo) != 0) {
        git_error_clear();
    }
    return git_odb_ptr(odb);
}

// git's own order where libgit2's walk cannot go: newest commit time first,
// ties in the order found; a parent that is not there ends its line.
std::vector<git_oid> walk_readable(git_repository* repo, const git_oid& head) {
    std::vector<git_oid> order;
    const git_odb_ptr odb = object_database(repo);
    if (!odb) {
        return order;
    }
    using Entry = std::tuple<int64_t, int64_t, git_oid>; // time, -found, id
    auto older = [](const Entry& a, const Entry& b) {
        return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) < std::get<0>(b)
                                                : std::get<1>(a) < std::get<1>(b);
    };
    std::priority_queue<Entry, std::vector<Entry>, decltype(older)> queue(older);
    std::set<git_oid, OidLess> seen;
    int64_t found = 0;
    RawCommit commit;
    auto enqueue = [&](const git_oid& id) {
        RawCommit parsed;
        if (seen.insert(id).second && read_raw_commit(odb.get(), id, parsed)) {
            queue.emplace(parsed.commit_time, -found++, id);
        }
    };
    enqueue(head);
    while (!queue.empty()) {
        const git_oid id = std::get<2>(queue.top());
        queue.pop();
        order.push_back(id);
        commit = RawCommit();
        read_raw_commit(odb.get(), id, commit);
        for (const git_oid& parent : commit.parents) {
            enqueue(parent);
        }
    }
    git_error_clear(); // the parents that are not there
    return order;
}

// "name <email>" in one piece, without a chain of host strings; an ident
// of usual length is put together on the stack, so the host's string is
// the one copy of it.
String author_text(const git_signature* sig) {
    const size_t name = std::strlen(sig->name);
    const size_t email = std::strlen(sig->email);
    const size_t length = name + email + 3;
    char room[256];
    std::string large;
    char* text = room;
    if (length > sizeof room) {
        large.resize(length);
        text = large.data();
    }
    std::memcpy(text, sig->name, name);
    std::memcpy(text + name, " <", 2);
    std::memcpy(text + name + 2, sig->email, email);
    text[length - 1] = '>';
    return String(text, length);
}

} // namespace

// Date texts as get_commit_date gives them, with the calendar part of each
// day (its weekday, month and day of the month, and its year) made once: a
// history has many commits on each day, and strftime, with the names of the
// process's locale, costs more than everything else of a commit. A "%T" is
// the same in every locale, so the time of day is written here. Lives for
// one call, within which the locale does not change.
class CommitDates {
public:
    String text(const git_time& intime) {
        int64_t offset = intime.offset;
        char sign = '+';
        if (offset < 0) {
            sign = '-';
            offset = -offset;
        }
        const int64_t hours = offset / 60;
        const int64_t minutes = offset % 60;

        // The signer's wall-clock time. A time too far out for the calendar
        // (or for time_t) keeps its raw seconds instead of a made-up date.
        time_t t = 0;
        char text[96];
        int length = 0;
        if (__builtin_add_overflow(intime.time, int64_t(intime.offset) * 60, &t) || !day_of(t)) {
            length = std::snprintf(text, sizeof text, "@%" PRId64 " %c%02" PRId64 ":%02" PRId64,
                                   int64_t(intime.time), sign, hours, minutes);
        } else {
            // By hand: snprintf with its seven conversions cost more than the
            // rest of a commit (the day's parts are texts made once).
            const int64_t second = int64_t(t) - day_ * seconds_per_day;
            char* out = text;
            out = put(out, before_);
            out = two_digits(out, second / 3600);
            *out++ = ':';
            out = two_digits(out, second / 60 % 60);
            *out++ = ':';
            out = two_digits(out, second % 60);
            out = put(out, after_);
            *out++ = ' ';
            *out++ = sign;
            out = two_digits(out, hours);
            *out++ = ':';
            out = two_digits(out, minutes);
            length = int(out - text);
        }
        return String(text, size_t(length));
    }

private:
    static constexpr int64_t seconds_per_day = 86400;

    static char* put(char* out, const char* text) {
        const size_t length = std::strlen(text);
        std::memcpy(out, text, length);
        return out + length;
    }
    // `value` (not negative) as "%02" PRId64 writes it: two digits or more.
    static char* two_digits(char* out, int64_t value) {
        char digits[20];
        int count = 0;
        do {
            digits[count++] = char('0' + value % 10);
            value /= 10;
        } while (value != 0);
        if (count < 2) {
            digits[count++] = '0';
        }
        while (count > 0) {
            *out++ = digits[--count];
        }
        return out;
    }

    // Makes `t`'s day the current one; false when it has no calendar text
    // that fits the 32 bytes of "%a %b %e %T %Y".
    bool day_of(time_t t) {
        const int64_t day = int64_t(t) / seconds_per_day - (int64_t(t) % seconds_per_day < 0);
        if (known_ && day == day_) {
            return valid_;
        }
        known_ = true;
        day_ = day;
        struct tm calendar = {};
        // The day as %e gives it, which the C runtime of Windows lacks.
        char weekday_month[32] = "";
        valid_ = utc_calendar(t, calendar) &&
                 strftime(weekday_month, sizeof weekday_month, "%a %b ", &calendar) != 0 &&
                 std::snprintf(before_, sizeof before_, "%s%2d ", weekday_month, calendar.tm_mday) <
                     int(sizeof before_) &&
                 strftime(after_, sizeof after_, " %Y", &calendar) != 0 &&
                 std::strlen(before_) + std::strlen("00:00:00") + std::strlen(after_) < 32;
        return valid_;
    }

    bool known_ = false;
    bool valid_ = false;
    int64_t day_ = 0;
    char before_[32] = "";
    char after_[32] = "";
};

Array GitAPI::_get_previous_commits(const int64_t max_commits) {
    // The editor counts on max_commits + 1 commits in a full result.
    const size_t wanted = max_commits < 0 ? 0 : size_t(max_commits) + 1;
    std::vector<git_oid> unkept;
    const std::vector<git_oid>* order = history_through(wanted, unkept);
    if (order == nullptr) {
        return Array();
    }

    Array commits;
    CommitDates dates;
    const size_t shown = std::min(order->size(), wanted);
    for (size_t i = 0; i < shown; i++) {
        if (!append_commit(commits, (*order)[i], dates)) {
            break;
        }
    }
    return commits;
}

// Whether the kept walk is that of `head`, HEAD's commit now.
bool GitAPI::history_kept(const git_oid& head) const {
    return !history_order.repository.empty() &&
           history_order.repository == git_repository_path(repo.get()) &&
           git_oid_equal(&head, &history_order.head);
}

// HEAD's history, newest first by libgit2's time-sorted walk, at least its
// first `wanted` commits where it has them, kept for the next call. Where
// that walk fails (an object it cannot parse, a shallow clone's missing
// parents), the commits that can be read are walked in git's order instead,
// into `unkept`. Null once a failure was reported.
const std::vector<git_oid>* GitAPI::history_through(size_t wanted, std::vector<git_oid>& unkept) {
    // HEAD read once: the walk starts from the commit it is kept with, so
    // that a commit made meanwhile cannot pass for one the walk holds.
    git_oid head;
    const bool has_head = git_reference_name_to_id(&head, repo.get(), "HEAD") == 0;
    git_error_clear(); // without HEAD, the walk's own push reports it
    if (!(has_head && history_kept(head)) && !start_history(has_head ? &head : nullptr)) {
        return nullptr;
    }
    // The first step sorts the whole history (time order needs every
    // commit); each step after it only takes the next commit of that order.
    std::vector<git_oid>& order = history_order.commits;
    git_oid oid;
    int error = 0;
    while (history_order.rest && order.size() < wanted &&
           (error = git_revwalk_next(&oid, history_order.rest.get())) == 0) {
        order.push_back(oid);
    }
    if (error == GIT_ITEROVER) {
        history_order.rest.reset();
        order.shrink_to_fit(); // kept for the session: without the room the walk grew
    } else if (error != 0) {
        git_error_clear();
        const git_oid head = history_order.head;
        history_order = HistoryOrder();
        unkept = walk_readable(repo.get(), head);
        return &unkept;
    }
    return &order;
}

// A new walk from `head` (HEAD's commit; null where it could not be read)
// in place of the kept one; false once a failure was reported.
bool GitAPI::start_history(const git_oid* head) {
    history_order = HistoryOrder();
    git_revwalk_ptr walker;
    GIT2_PTR_R("Could not create new revwalk", false, git_revwalk_new, walker, repo.get());
    GIT2_CALL_R("Could not sort revwalk by time", false, git_revwalk_sorting, walker.get(),
                GIT_SORT_TIME);
    if (head == nullptr) {
        GIT2_CALL_R("Could not push head to revwalk", false, git_revwalk_push_head, walker.get());
    } else {
        GIT2_CALL_R("Could not push head to revwalk", false, git_revwalk_push, walker.get(), head);
        history_order.head = *head;
        history_order.repository = git_repository_path(repo.get());
    }
    history_order.rest = std::move(walker);
    return true;
}

// Appends the commit's dictionary. A commit that libgit2 cannot parse shows
// what its object holds; false once a commit could not be read at all.
bool GitAPI::append_commit(Array& commits, const git_oid& oid, CommitDates& dates) {
    const OidHex id = oid_hex(oid);
    const char* const commit_id = id.text;

    git_commit* commit_ptr = nullptr;
    const int error = git_commit_lookup(&commit_ptr, repo.get(), &oid);
    const git_commit_ptr commit(commit_ptr);
    if (error == 0) {
        const git_signature* sig = git_commit_author(commit.get());
        commits.push_back(create_commit(git_commit_message(commit.get()), author_text(sig),
                                        commit_id, dates.text(sig->when)));
        return true;
    }

    RawCommit raw;
    const git_odb_ptr odb = object_database(repo.get());
    if (!odb || !read_raw_commit(odb.get(), oid, raw)) {
        check_errors(error, "Failed to lookup the commit", __func__, __FILE__, __LINE__);
        return false;
    }
    git_error_clear();
    Velto::print_warning(String("GitAPI: Commit ") + commit_id +
                             " is malformed; the history shows what could be read of it.",
                         reporting_function(__func__), __FILE__, __LINE__);
    commits.push_back(create_commit(String(raw.message.data(), raw.message.size()),
                                    String(raw.author.data(), raw.author.size()), commit_id,
                                    raw.author_time ? dates.text(*raw.author_time) : ""));
    return true;
}

String GitAPI::get_commit_date(const git_time* intime) {
    return CommitDates().text(*intime);
}

} // namespace velto
