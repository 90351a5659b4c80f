// The packed stamps the status list keeps between calls: a match must be
// exact in every field, whichever column or shared kind holds it.
#include "git_status_snapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using velto::FileStamp;
using velto::PackedStamps;

namespace {

FileStamp a_file() {
    FileStamp stamp;
    stamp.exists = true;
    stamp.mode = 0100644;
    stamp.uid = 1000;
    stamp.gid = 1000;
    stamp.size = 4096;
    stamp.mtime_ns = 1700000000123456789;
    stamp.ctime_ns = 1700000001987654321;
    stamp.ino = 123456;
    stamp.dev = 2049;
    return stamp;
}

} // namespace

TEST(PackedStamps, EveryFieldTellsAChange) {
    const struct {
        const char* change;
        std::function<void(FileStamp&)> apply;
    } cases[] = {
        {"gone", [](FileStamp& s) { s.exists = false; }},
        {"mode", [](FileStamp& s) { s.mode = 0100755; }},
        {"owner", [](FileStamp& s) { s.uid = 0; }},
        {"group", [](FileStamp& s) { s.gid = 0; }},
        {"size, low bits", [](FileStamp& s) { s.size += 1; }},
        {"size, high bits only", [](FileStamp& s) { s.size += int64_t(1) << 32; }},
        {"inode, low bits", [](FileStamp& s) { s.ino += 1; }},
        {"inode, high bits only", [](FileStamp& s) { s.ino += uint64_t(1) << 32; }},
        {"device", [](FileStamp& s) { s.dev += 1; }},
        {"modified, a nanosecond", [](FileStamp& s) { s.mtime_ns += 1; }},
        {"modified, high bits only", [](FileStamp& s) { s.mtime_ns += int64_t(1) << 32; }},
        {"modified, set back before 1970", [](FileStamp& s) { s.mtime_ns = -s.mtime_ns; }},
        {"changed, a nanosecond", [](FileStamp& s) { s.ctime_ns += 1; }},
        {"changed, high bits only", [](FileStamp& s) { s.ctime_ns += int64_t(1) << 32; }},
    };
    PackedStamps stamps;
    stamps.assign(1);
    PackedStamps::Hint hint;
    stamps.set(0, a_file(), true, hint);
    EXPECT_TRUE(stamps.matches(0, a_file()));
    for (const auto& c : cases) {
        FileStamp changed = a_file();
        c.apply(changed);
        EXPECT_FALSE(stamps.matches(0, changed)) << c.change;
        // Set as the changed stamp, it matches that one only.
        PackedStamps other;
        other.assign(1);
        PackedStamps::Hint other_hint;
        other.set(0, changed, true, other_hint);
        EXPECT_TRUE(other.matches(0, changed)) << c.change;
        EXPECT_FALSE(other.matches(0, a_file())) << c.change;
    }
    // Not trusted: matches nothing, not even itself.
    stamps.set(0, a_file(), false, hint);
    EXPECT_FALSE(stamps.matches(0, a_file()));
}

// Files changed in many bursts: many kinds, each found again, from hints
// that miss, across a few threads' worth of hints and after a remap.
TEST(PackedStamps, ManyKindsKeptApart) {
    constexpr size_t files = 20000;
    const auto stamp_of = [](size_t i) {
        FileStamp stamp = a_file();
        stamp.ino += i;
        stamp.ctime_ns += int64_t(i % 5000) << 32; // 5,000 bursts
        stamp.mode = i % 3 == 0 ? 0100755 : 0100644;
        return stamp;
    };
    PackedStamps stamps;
    stamps.assign(files);
    PackedStamps::Hint hints[2];
    for (size_t i = 0; i < files; ++i) {
        stamps.set(i, stamp_of(i), true, hints[i % 2]);
    }
    for (size_t i = 0; i < files; ++i) {
        ASSERT_TRUE(stamps.matches(i, stamp_of(i))) << i;
        ASSERT_FALSE(stamps.matches(i, stamp_of(i + 1))) << i;
    }
    // Reversed, with a file not stamped at the front.
    std::vector<uint32_t> from{PackedStamps::none};
    for (size_t i = files; i-- > 0;) {
        from.push_back(uint32_t(i));
    }
    stamps.remap(from);
    ASSERT_EQ(stamps.size(), files + 1);
    EXPECT_FALSE(stamps.matches(0, stamp_of(0)));
    for (size_t i = 0; i < files; ++i) {
        ASSERT_TRUE(stamps.matches(files - i, stamp_of(i))) << i;
    }
}

// Past the bound of kinds a file matches nothing, so it is looked at again;
// the files set before the bound are still kept.
TEST(PackedStamps, PastTheBoundOfKindsFilesMatchNone) {
    constexpr size_t files = 70000;
    PackedStamps stamps;
    stamps.assign(files);
    PackedStamps::Hint hint;
    std::vector<FileStamp> set(files, a_file());
    for (size_t i = 0; i < files; ++i) {
        set[i].uid = uint32_t(i);
        stamps.set(i, set[i], true, hint);
    }
    EXPECT_TRUE(stamps.matches(0, set[0]));
    EXPECT_TRUE(stamps.matches(60000, set[60000]));
    EXPECT_FALSE(stamps.matches(files - 1, set[files - 1]));
}
