// The binding layer's value types, run against the host's table in-process.
#include <direct_session.h>
#include <host_state.h>
#include <velto.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

using velto::Array;
using velto::Dictionary;
using velto::String;
using velto::Variant;

// googletest builds a new fixture for each test, so session exists before SetUp() installs the
// host's table and until after TearDown() takes it out. Values made in a test body are destroyed
// before TearDown() runs.
class BindingTest : public ::testing::Test {
protected:
    void SetUp() override { velto::set_api(velto_host::DirectSession::api()); }
    void TearDown() override { velto::set_api(nullptr); }
    velto_host::DirectSession session{"/nonexistent-project"};
};

std::string bytes(const String& s) {
    return std::string(s.bytes());
}

// 0xff and 0xfe occur nowhere in UTF-8, 0xc3 lacks its continuation byte and 0x80 has no lead. A
// String that replaced or dropped such bytes on the way in or out would fail the comparison with
// raw.
TEST_F(BindingTest, StringKeepsBytesThatAreNotUtf8) {
    const std::string raw = "level\xff\xfe_\xc3(\x80.tscn";
    const String s(raw.data(), raw.size());
    char* copy = s.alloc_c_string();
    // Fatal, because the next line would read through a null pointer.
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(copy), raw);
    // The copy belongs to the caller and goes back through velto_free().
    velto_free(copy);
    EXPECT_EQ(bytes(String(raw.c_str()) + String("!")), raw + "!");
}

// Length is in code points, not bytes: "\xc3\xa9t\xc3\xa9" has five bytes and three characters.
// Each byte that is part of no valid sequence counts as one, so a text of any bytes has a length.
TEST_F(BindingTest, LengthCountsCharacters) {
    // "a\xff" and "b" are separate literals because a hex escape takes every hex digit after it,
    // and b is one.
    const struct {
        const char* text;
        int64_t length;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xc3\xa9t\xc3\xa9", 3},        // été
        {"\xe6\x97\xa5\xe6\x9c\xac", 2}, // 日本
        {"\xf0\x9f\x9a\x80!", 2},        // rocket, then !
        {"a\xff"
         "b",
         3},             // a stray byte is one character
        {"\xe6\x97", 2}, // a cut sequence: two stray bytes
        {"\xc0\xaf", 2}, // an over-long form is no character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(String(c.text).length(), c.length) << c.text;
    }
}

// Bytes up to 0x20 are stripped, control characters included: "\t\x01x\x1f " stripped on the left
// alone gives "x\x1f ". The no-break space is two bytes above that range and stays. With neither
// side asked for, the text comes back unchanged.
TEST_F(BindingTest, StripEdgesRemovesControlAndBlankOnTheSidesAsked) {
    const struct {
        const char* text;
        bool left, right;
        const char* expected;
    } cases[] = {
        {"  remote: done\r\n", true, true, "remote: done"},
        {"\t\x01x\x1f ", true, false, "x\x1f "},
        {"\t\x01x\x1f ", false, true, "\t\x01x"},
        {" \r\n\t", true, true, ""},
        {"", true, true, ""},
        {"\xc2\xa0x\xc2\xa0", true, true, "\xc2\xa0x\xc2\xa0"}, // no-break space stays
        {" a b ", false, false, " a b "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bytes(String(c.text).strip_edges(c.left, c.right)), c.expected) << c.text;
    }
}

// num_int64() takes the value, the base and whether digits above 9 are capitals.
TEST_F(BindingTest, NumbersAsText) {
    EXPECT_EQ(bytes(String::num_int64(0, 10, false)), "0");
    EXPECT_EQ(bytes(String::num_int64(-3, 10, false)), "-3");
    // 2147483648 * 2 is 2^32, which would come out as 0 if the value passed through 32 bits.
    EXPECT_EQ(bytes(String::num_int64(2147483648LL * 2, 10, false)), "4294967296");
    // The magnitude of INT64_MIN does not fit in int64_t, so a conversion that simply negated the
    // value would overflow.
    EXPECT_EQ(bytes(String::num_int64(INT64_MIN, 10, false)), "-9223372036854775808");
    EXPECT_EQ(bytes(String::num_int64(INT64_MAX, 16, false)), "7fffffffffffffff");
    EXPECT_EQ(bytes(String::num_int64(48879, 16, true)), "BEEF");
    // A negative number is a minus sign and its magnitude in the base, 5 being 101 in binary, not
    // a two's complement pattern.
    EXPECT_EQ(bytes(String::num_int64(-5, 2, false)), "-101");
    EXPECT_EQ(bytes(String::num(0.5)), "0.5");
    // Three decimals, rounded: 0.6666... gives 0.667.
    EXPECT_EQ(bytes(String::num(2.0 / 3.0, 3)), "0.667");
    EXPECT_EQ(bytes(String::num(-12.0)), "-12");
}

TEST_F(BindingTest, StringFromOneCharacterAndConcatenation) {
    EXPECT_EQ(bytes(String(U'+')), "+");
    EXPECT_EQ(bytes(String(U'\u00e9')), "\xc3\xa9");
    EXPECT_EQ(bytes(String(U'\U0001F680')), "\xf0\x9f\x9a\x80");
    // 0xD800 is half of a surrogate pair and has no UTF-8 form; U+FFFD, the bytes ef bf bd, takes
    // its place.
    EXPECT_EQ(bytes(String(static_cast<char32_t>(0xD800))), "\xef\xbf\xbd"); // no surrogates
    String s = "GitAPI: " + String("Fetch");
    s += " ended";
    EXPECT_EQ(bytes(s), "GitAPI: Fetch ended");
    EXPECT_TRUE(s == String("GitAPI: Fetch ended"));
    EXPECT_FALSE(s == String(""));
}

// The keys go in as 128, 1, 256, neither ascending nor descending, so a sorted container would
// show. Writing key 1 again changes its value and leaves it in second place.
TEST_F(BindingTest, DictionaryKeepsOrderAndMissingKeysReadAsNil) {
    Dictionary d;
    d[Variant(128)] = Variant(0);
    d[Variant(1)] = Variant(0);
    d[Variant(256)] = Variant(1);
    d[Variant(1)] = Variant(7); // overwrites in place
    // The cast picks the const operator[].
    const Variant missing = static_cast<const Dictionary&>(d)[Variant(10)];
    EXPECT_EQ(missing.get_type(), Variant::NIL);
    // Reading an absent key through the non-const operator[] adds no entry, unlike std::map: the
    // size below is still 3.
    EXPECT_EQ(static_cast<int64_t>(d[Variant(10)]), 0);
    EXPECT_EQ(static_cast<int64_t>(d[Variant(1)]), 7);

    // Looks past the binding at the value the host holds, where the order of entries can be seen.
    velto_host::Value seen = static_cast<const velto_value*>(d.value())->value;
    ASSERT_EQ(seen.dictionary().size(), 3u);
    EXPECT_EQ(seen.dictionary()[0].key, velto_host::Value(128));
    EXPECT_EQ(seen.dictionary()[1].key, velto_host::Value(1));
    EXPECT_EQ(seen.dictionary()[2].key, velto_host::Value(256));
}

TEST_F(BindingTest, ArrayElementsAreReadAndReplaced) {
    Array a;
    a.push_back(String(""));
    a.push_back(String("feature"));
    a[0] = String("main");
    EXPECT_EQ(a.size(), 2);
    EXPECT_EQ(bytes(String(a[0].get())), "main");
    EXPECT_EQ(bytes(String(a[1].get())), "feature");
    // Reading past the end gives nil, and the write to index 9 below is dropped: the array neither
    // grows nor fails.
    EXPECT_EQ(static_cast<const Array&>(a)[5].get_type(), Variant::NIL); // out of range
    a[9] = String("ignored");
    EXPECT_EQ(a.size(), 2);
}

// The host shares what a copy or a builder takes; a change to one holder
// never shows in another, and a shared text outlives the value it came from.
TEST_F(BindingTest, CopiesAndBuiltDictionariesAreTheirOwn) {
    Array lines;
    lines.push_back(String("a"));
    Array copy = lines;
    // Both an append and a replacement are tried on the copy, since either could reach storage
    // shared with lines.
    copy.push_back(String("b"));
    copy[0] = String("changed");
    EXPECT_EQ(lines.size(), 1);
    EXPECT_EQ(bytes(String(lines[0].get())), "a");

    Dictionary line;
    {
        // content is destroyed at the end of this block, while line is read after it.
        const String content("value_1 = 7\n");
        line = Dictionary::adopt(velto::api().vcs_create_diff_line(nullptr, 3, -1, content.value(),
                                                                   String("+").value()));
    }
    Dictionary edited = line;
    // Replaces an existing entry, so "content" stays at index 2 in edited and keeps its old text
    // in line.
    edited[Variant("content")] = Variant("other");
    for (const char* key : {"k1", "k2", "k3", "k4"}) { // past the entries kept inline
        edited[Variant(key)] = Variant(key);
    }
    const velto_host::Value& seen = static_cast<const velto_value*>(line.value())->value;
    EXPECT_EQ(seen, velto_host::make_dictionary({{"new_line", velto_host::Value(3)},
                                                 {"old_line", velto_host::Value(-1)},
                                                 {"content", velto_host::Value("value_1 = 7\n")},
                                                 {"status", velto_host::Value("+")}}));
    const velto_host::Value& grown = static_cast<const velto_value*>(edited.value())->value;
    // Four fields of the diff line and the four keys k1 to k4.
    ASSERT_EQ(grown.dictionary().size(), 8u);
    EXPECT_EQ(grown.dictionary()[2].value, velto_host::Value("other"));
    EXPECT_EQ(grown.dictionary()[7].key, velto_host::Value("k4"));
}

// Every conversion has a result for every stored type.
TEST_F(BindingTest, VariantConversionsAreTotal) {
    Array list;
    list.push_back(Variant(1));
    Dictionary dict;
    dict[Variant("k")] = Variant(true);
    // Text is true here when it is not empty, even where it reads as 0 ("main"). Blanks around a
    // number are skipped, and a number too large for int64_t stops at INT64_MAX. Arrays and
    // dictionaries are true when they hold something, read as 0, and turn into JSON-like text.
    const struct {
        const char* what;
        Variant value;
        bool as_bool;
        int64_t as_int;
        const char* as_string;
    } cases[] = {
        {"nil", Variant(), false, 0, ""},
        {"false", Variant(false), false, 0, "false"},
        {"true", Variant(true), true, 1, "true"},
        {"zero", Variant(0), false, 0, "0"},
        {"negative", Variant(int64_t{-42}), true, -42, "-42"},
        {"empty string", Variant(""), false, 0, ""},
        {"numeric string", Variant(" 17 "), true, 17, " 17 "},
        {"text", Variant("main"), true, 0, "main"},
        {"huge number text", Variant("99999999999999999999"), true, INT64_MAX,
         "99999999999999999999"},
        {"array", Variant(list), true, 0, "[1]"},
        {"empty array", Variant(Array()), false, 0, "[]"},
        {"dictionary", Variant(dict), true, 0, "{\"k\":true}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<bool>(c.value), c.as_bool) << c.what;
        EXPECT_EQ(static_cast<int64_t>(c.value), c.as_int) << c.what;
        EXPECT_EQ(bytes(static_cast<String>(c.value)), c.as_string) << c.what;
    }
}

} // namespace
