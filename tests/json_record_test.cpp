// velto-host's --json record is written straight from the host's values; it
// must read exactly as the record built as a JSON tree and dumped.
#include <json.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace {

using velto_host::CallResult;
using velto_host::OutputLine;
using velto_host::Value;
using json = nlohmann::ordered_json;

std::string as_tree(const std::string& method, const CallResult& call) {
    json output = json::array();
    for (const OutputLine& line : call.output) {
        json entry = {{"kind", velto_host::kind_name(line.kind)}, {"text", line.text}};
        if (!line.function.empty()) {
            entry["function"] = line.function;
        }
        if (!line.file.empty()) {
            entry["file"] = line.file;
            entry["line"] = line.line;
        }
        output.push_back(std::move(entry));
    }
    return velto_host::dump_json(json{{"method", method},
                                      {"result", velto_host::to_json(call.result)},
                                      {"output", output},
                                      {"popups", call.popups}});
}

std::string streamed(const std::string& method, const CallResult& call) {
    std::ostringstream out;
    velto_host::write_call_record(out, method, call);
    return out.str();
}

TEST(JsonRecordTest, ReadsAsTheRecordBuiltAsJson) {
    const std::vector<Value> results = {
        Value(),
        Value(true),
        Value(int64_t(-9223372036854775807 - 1)),
        Value(1.5),
        Value(std::nan("")),
        Value(std::numeric_limits<double>::infinity()),
        Value(1e300),
        Value("plain"),
        Value(std::string("quote \" backslash \\ slash / tab \t nl \n cr \r bs \b ff \f")),
        Value(std::string("\x01\x1f\x7f and a NUL \0 inside", 22)),
        Value("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae"),
        Value("not UTF-8: \xff\xfe \xc3 \xe2\x82 end"),
        // Near UTF-8: overlong, a surrogate, beyond U+10FFFF, cut off at the end.
        Value("overlong \xc0\xaf \xe0\x80\xaf, surrogate \xed\xa0\x80, \xf4\x90\x80\x80, "
              "\xf0\x9f\x8e"),
        Value("\xc3\xa9 first and last \xf4\x8f\xbf\xbf"),
        Value(velto_host::Array{}),
        Value(velto_host::Dictionary{}),
        Value(velto_host::Array{Value(1), Value("two"),
                                velto_host::make_dictionary(
                                    {{"new_line", Value(3)},
                                     {"content", Value("x\n")},
                                     {"lines", Value(velto_host::Array{Value(), Value(false)})}})}),
        // Keys of one text make one JSON member.
        Value(velto_host::Dictionary{
            {Value(1), Value("int")}, {Value("1"), Value("text")}, {Value("b"), Value(2)}}),
        Value(velto_host::Dictionary{{Value(true), Value(1)}, {Value(2.5), Value(2)}}),
    };
    for (const Value& result : results) {
        CallResult call;
        call.called = true;
        call.result = result;
        const std::string expected = as_tree("_get_diff", call);
        EXPECT_EQ(streamed("_get_diff", call), expected);
    }
}

// Plain runs are copied sixteen bytes at a time, the last sixteen of a text
// overlapping the ones before: every byte must still be found wherever it
// sits in a chunk, also beside another byte that needs escaping
// (0x20, 0x21, 0x5b, 0x5d, 0x7f sit next to the bytes that do).
TEST(JsonRecordTest, EscapesEveryByteAtEveryPlaceInAWord) {
    const auto check = [](const std::string& text) {
        CallResult call;
        call.called = true;
        call.result = Value(text);
        EXPECT_EQ(streamed("_get_diff", call), as_tree("_get_diff", call)) << json(text).dump();
    };
    for (int byte = 0; byte < 256; ++byte) {
        for (size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u}) {
            for (size_t at = 0; at < length; ++at) {
                std::string text(length, 'a');
                text[at] = static_cast<char>(byte);
                check(text);
            }
        }
    }
    const std::string near = std::string("\x00\x1f\x20\x21\"\\\x5b\x5d\x7f\x80\xff", 11);
    for (const char first : near) {
        for (const char second : near) {
            for (const size_t length : {16u, 33u}) {
                for (size_t at = 0; at < length; ++at) {
                    for (size_t then = at + 1; then < length; ++then) {
                        std::string text(length, 'a');
                        text[at] = first;
                        text[then] = second;
                        check(text);
                    }
                }
            }
        }
    }
}

// A builder's dictionaries share lasting keys, whose written form the record
// keeps: arrays of them of one set and of several, up to eight keys and
// beyond, and two keys of one text (one member, as the tree makes it).
TEST(JsonRecordTest, BuildersDictionariesReadAsTheRecordBuiltAsJson) {
    // Kept until the program ends, as a builder keeps its keys.
    static const Value keys[] = {
        Value::lasting("id"),      Value::lasting("message"),  Value::lasting("new_line"),
        Value::lasting("a \"q\""), Value::lasting("\xc3\xa9"), Value::lasting("six"),
        Value::lasting("seven"),   Value::lasting("eight"),    Value::lasting("nine"),
        Value::lasting("id"), // a second lasting text "id"
    };
    const auto built = [&](std::vector<size_t> which, int salt) {
        velto_host::Dictionary dictionary;
        for (size_t i = 0; i < which.size(); ++i) {
            dictionary.emplace_back(keys[which[i]],
                                    i % 2 ? Value(int64_t(salt) * 1000 + int64_t(i))
                                          : Value("text \n\"" + std::to_string(salt) + "\xc3\xa9"));
        }
        return Value(std::move(dictionary));
    };
    const std::vector<std::vector<size_t>> sets = {
        {0, 1, 2, 3},
        {1, 0, 2, 3},
        {0, 1, 2, 3, 4},
        {0, 1, 2, 3, 4, 5, 6, 7},
        {0, 1, 2, 3, 4, 5, 6, 7, 8},
        {0, 1, 9},
        {0},
        {3, 4},
    };
    velto_host::Array mixed;
    for (int round = 0; round < 3; ++round) {
        velto_host::Array one_set;
        for (int i = 0; i < 3; ++i) {
            one_set.push_back(built(sets[size_t(round)], i));
        }
        for (size_t s = 0; s < sets.size(); ++s) {
            mixed.push_back(built(sets[s], round));
        }
        CallResult call;
        call.called = true;
        call.result = Value(std::move(one_set));
        EXPECT_EQ(streamed("_get_previous_commits", call), as_tree("_get_previous_commits", call));
    }
    velto_host::Dictionary nested;
    nested.emplace_back(keys[0], Value(mixed));
    nested.emplace_back(keys[1], built(sets[2], 9));
    CallResult call;
    call.called = true;
    call.result = Value(velto_host::Array{Value(std::move(mixed)), Value(std::move(nested))});
    EXPECT_EQ(streamed("_get_diff", call), as_tree("_get_diff", call));
}

TEST(JsonRecordTest, CarriesOutputLinesAndPopups) {
    CallResult call;
    call.called = true;
    call.result = Value(false);
    OutputLine plain;
    plain.text = "GitAPI: fetching";
    OutputLine error;
    error.kind = OutputLine::Kind::Error;
    error.text = "GitAPI: Could not \"push\".\n";
    error.function = "_push";
    error.file = "src/git_remote.cpp";
    error.line = 42;
    OutputLine warning;
    warning.kind = OutputLine::Kind::Warning;
    warning.text = "\xe2\x9a\xa0 \xff";
    warning.function = "_pull";
    call.output = {plain, error, warning};
    call.popups = {"Could not \"push\".", "second\tpop-up"};
    EXPECT_EQ(streamed("_push", call), as_tree("_push", call));
    EXPECT_EQ(streamed("m\xc3\xa9thode", CallResult{}), as_tree("m\xc3\xa9thode", CallResult{}));
}

} // namespace
