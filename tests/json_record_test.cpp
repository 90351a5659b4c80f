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

// Plain runs are skipped a word at a time: every byte must still be found
// wherever it sits in a word, also beside another byte that needs escaping
// (0x20, 0x21, 0x5b, 0x5d, 0x7f sit next to the bytes that do).
TEST(JsonRecordTest, EscapesEveryByteAtEveryPlaceInAWord) {
    const auto check = [](const std::string& text) {
        CallResult call;
        call.called = true;
        call.result = Value(text);
        EXPECT_EQ(streamed("_get_diff", call), as_tree("_get_diff", call)) << json(text).dump();
    };
    for (int byte = 0; byte < 256; ++byte) {
        for (size_t length : {1u, 7u, 8u, 9u, 17u}) {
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
            for (size_t at = 0; at < 16; ++at) {
                for (size_t then = at + 1; then < 16; ++then) {
                    std::string text(16, 'a');
                    text[at] = first;
                    text[then] = second;
                    check(text);
                }
            }
        }
    }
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
