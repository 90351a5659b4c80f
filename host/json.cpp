#include "json.h"

#include "format.h"
#include "utf8.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <unordered_set>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velto_host {

using json = nlohmann::ordered_json;

json to_json(const Value& value) {
    switch (value.type()) {
    case Value::Type::Nil:
        return nullptr;
    case Value::Type::Bool:
        return value.boolean();
    case Value::Type::Int:
        return value.integer();
    case Value::Type::Real:
        return std::isfinite(value.real()) ? json(value.real()) : json(nullptr);
    case Value::Type::String:
        return value.string();
    case Value::Type::Array: {
        json result = json::array();
        for (const Value& element : value.array()) {
            result.push_back(to_json(element));
        }
        return result;
    }
    case Value::Type::Dictionary: {
        // JSON object keys are strings; order is kept by building in order.
        json result = json::object();
        for (const DictionaryEntry& entry : value.dictionary()) {
            result[entry.key.as_string()] = to_json(entry.value);
        }
        return result;
    }
    }
    return nullptr;
}

Value from_json(const json& input) {
    switch (input.type()) {
    case json::value_t::boolean:
        return Value(input.get<bool>());
    case json::value_t::number_integer:
        return Value(input.get<int64_t>());
    case json::value_t::number_unsigned: {
        const auto n = input.get<uint64_t>();
        return n > static_cast<uint64_t>(INT64_MAX) ? Value(static_cast<double>(n))
                                                    : Value(static_cast<int64_t>(n));
    }
    case json::value_t::number_float:
        return Value(input.get<double>());
    case json::value_t::string:
        return Value(input.get<std::string>());
    case json::value_t::array: {
        Array result;
        for (const json& element : input) {
            result.push_back(from_json(element));
        }
        return Value(std::move(result));
    }
    case json::value_t::object: {
        Value result{Dictionary{}};
        for (const auto& [key, element] : input.items()) {
            result.set(Value(key), from_json(element));
        }
        return result;
    }
    default:
        return Value();
    }
}

std::string dump_json(const json& input) {
    return input.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// Input values; their depth is bounded by the parser's.
Value from_element(simdjson::dom::element element) {
    using type = simdjson::dom::element_type;
    switch (element.type()) {
    case type::ARRAY: {
        Array result;
        for (simdjson::dom::element child : simdjson::dom::array(element)) {
            result.push_back(from_element(child));
        }
        return Value(std::move(result));
    }
    case type::OBJECT: {
        Value result{Dictionary{}};
        for (simdjson::dom::key_value_pair entry : simdjson::dom::object(element)) {
            result.set(Value(std::string(entry.key)), from_element(entry.value));
        }
        return result;
    }
    case type::INT64:
        return Value(element.get_int64().value_unsafe());
    case type::UINT64: // only what does not fit an int64_t
        return Value(static_cast<double>(element.get_uint64().value_unsafe()));
    case type::DOUBLE:
        return Value(element.get_double().value_unsafe());
    case type::STRING:
        return Value(std::string(element.get_string().value_unsafe()));
    case type::BOOL:
        return Value(element.get_bool().value_unsafe());
    case type::NULL_VALUE:
        break;
    }
    return Value();
}

} // namespace

namespace {

static_assert(input_padding >= simdjson::SIMDJSON_PADDING);

// `padded`: the bytes after the line may be read, so the parser needs no copy.
std::optional<Call> parse_line(std::string_view line, bool padded, std::string& why) {
    // simdjson: a line that carries a whole file (the line diff's text) costs
    // little next to the call itself, and nesting is limited without
    // recursion. One parser keeps its buffers from line to line.
    thread_local simdjson::dom::parser parser;
    if (parser.max_depth() != max_input_depth &&
        parser.allocate(std::max<size_t>(line.size(), 4096), max_input_depth)) {
        why = "out of memory";
        return std::nullopt;
    }
    simdjson::dom::element document;
    const simdjson::error_code error =
        parser.parse(line.data(), line.size(), !padded).get(document);
    if (error == simdjson::DEPTH_ERROR) {
        why = "nested deeper than " + std::to_string(max_input_depth) + " levels";
        return std::nullopt;
    }
    if (error) {
        why = std::string("not JSON (") + simdjson::error_message(error) + ")";
        return std::nullopt;
    }
    simdjson::dom::array elements;
    std::string_view method;
    if (document.get(elements) || elements.size() == 0 || elements.at(0).get(method)) {
        why = "not an array that starts with a method name";
        return std::nullopt;
    }
    Call call{std::string(method), {}};
    call.args.reserve(elements.size() - 1);
    bool first = true;
    for (simdjson::dom::element element : elements) {
        if (!std::exchange(first, false)) {
            call.args.push_back(from_element(element));
        }
    }
    return call;
}

} // namespace

std::optional<Call> parse_call(const std::string& line, std::string& why) {
    return parse_line(line, line.capacity() - line.size() >= input_padding, why);
}

std::optional<Call> parse_call_in_place(std::string_view line, std::string& why) {
    return parse_line(line, true, why);
}

Value parse_argument(const std::string& text) {
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        return Value(text);
    }
    if (parsed.is_number() || parsed.is_boolean() || parsed.is_null() || parsed.is_string()) {
        return from_json(parsed);
    }
    return Value(text);
}

namespace {

// What a byte needs in a JSON string: 0 nothing, 1 an escape, 2 nlohmann's
// care (bytes beyond ASCII).
const std::array<unsigned char, 256> text_need = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 0x20; ++c) {
        table[size_t(c)] = 1;
    }
    table['"'] = table['\\'] = 1;
    for (int c = 0x80; c < 0x100; ++c) {
        table[size_t(c)] = 2;
    }
    return table;
}();

#if defined(__SSE2__)
// The bytes of the 16 that need anything, one bit each.
inline unsigned special_bits(__m128i bytes) {
    // Signed: bytes from 0x80 on are below 0x20 too.
    const __m128i special = _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)),
                                         _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                                      _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
    return unsigned(_mm_movemask_epi8(special));
}
#endif

// As nlohmann's dump writes a string: quotes, backslashes and control
// characters escaped, UTF-8 as it is; a text with bytes that are not UTF-8
// goes through nlohmann itself, which replaces them.
void write_text(OutputBlock& out, std::string_view text) {
    const size_t mark = out.size();
    const char* const from = text.data();
    const size_t size = text.size();
    // Room for the text, its quotes and one chunk more; an escape asks for
    // more. The text goes over in chunks of 16 bytes as it is scanned.
    constexpr size_t chunk = 16;
    char* base = out.room(size + 2 + chunk);
    char* at = base;
    *at++ = '"';
    size_t i = 0;
    size_t run = 0; // where the text copied since the last escape starts
    for (;;) {
#if defined(__SSE2__)
        bool special = false;
        for (; size - i >= chunk; i += chunk, at += chunk) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(at), bytes);
            if (const unsigned flags = special_bits(bytes); flags != 0) {
                const size_t k = size_t(__builtin_ctz(flags));
                i += k;
                at += k;
                special = true;
                break;
            }
        }
        if (!special && i < size && size >= chunk && size - chunk >= run) {
            // The last 16 bytes, over some of the run already copied.
            const size_t back = i - (size - chunk);
            const __m128i bytes =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + size - chunk));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(at - back), bytes);
            const unsigned flags = special_bits(bytes) >> back;
            const size_t k = flags != 0 ? size_t(__builtin_ctz(flags)) : size - i;
            i += k;
            at += k;
        }
#endif
        while (i < size && text_need[static_cast<unsigned char>(from[i])] == 0) {
            *at++ = from[i++];
        }
        if (i == size) {
            break;
        }
        const unsigned char c = static_cast<unsigned char>(from[i]);
        if (text_need[c] == 2) {
            // A run of characters beyond ASCII is copied as it is.
            while (i < size && static_cast<unsigned char>(from[i]) >= 0x80) {
                const size_t length = utf8_length(text.substr(i));
                if (length == 0) {
                    // Not UTF-8: nlohmann replaces what is not.
                    out.truncate(mark);
                    out << dump_json(json(std::string(text)));
                    return;
                }
                std::memcpy(at, from + i, length);
                at += length;
                i += length;
            }
            continue;
        }
        // An escape of up to six bytes, then room for the rest again.
        out.used(size_t(at - base));
        base = at = out.room(6 + (size - i) + 1 + chunk);
        *at++ = '\\';
        switch (c) {
        case '"':
        case '\\':
            *at++ = char(c);
            break;
        case '\b':
            *at++ = 'b';
            break;
        case '\f':
            *at++ = 'f';
            break;
        case '\n':
            *at++ = 'n';
            break;
        case '\r':
            *at++ = 'r';
            break;
        case '\t':
            *at++ = 't';
            break;
        default: {
            static const char hex[] = "0123456789abcdef";
            const char code[5] = {'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            std::memcpy(at, code, sizeof code);
            at += sizeof code;
        }
        }
        run = ++i;
    }
    *at++ = '"';
    out.used(size_t(at - base));
}

// JSON keys are text: two keys of one text (1 and "1") make one member, as
// to_json makes it.
bool has_twin_keys(const Dictionary& dictionary) {
    const bool small = dictionary.size() <= 8 &&
                       std::all_of(dictionary.begin(), dictionary.end(), [](const auto& entry) {
                           return entry.key.type() == Value::Type::String;
                       });
    if (small) { // the builders' dictionaries: no set to allocate
        for (size_t i = 0; i < dictionary.size(); ++i) {
            for (size_t j = 0; j < i; ++j) {
                if (dictionary[i].key.string() == dictionary[j].key.string()) {
                    return true;
                }
            }
        }
        return false;
    }
    std::unordered_set<std::string> seen;
    for (const DictionaryEntry& entry : dictionary) {
        if (!seen.insert(entry.key.as_string()).second) {
            return true;
        }
    }
    return false;
}

// The keys of a builder's dictionaries are lasting texts, the same strings
// in every dictionary it makes: for each such set of keys the record keeps
// whether two of them are one member and their written form ("key": and
// ,"key":), so that a result of thousands of lines checks and escapes its
// keys once. Sets are only added (a deque keeps them in place while a
// dictionary of an outer set is still being written), and only a few.
class KeySets {
public:
    static constexpr size_t max_keys = 8;
    struct Set {
        std::array<const std::string*, max_keys> keys{};
        size_t size = 0;
        bool twins = false;
        // Each key with its ':', and a ',' before all but the first; empty
        // until the first dictionary of the set is written.
        std::array<std::string, max_keys> written;
        // The same in 16 bytes where it fits.
        std::array<std::array<char, 16>, max_keys> chunks{};
    };

    // The set of `dictionary`'s keys; null unless they are lasting texts.
    Set* of(const Dictionary& dictionary) {
        if (dictionary.size() == 0 || dictionary.size() > max_keys) {
            return nullptr;
        }
        // The dictionaries of an array are mostly of one set, the last one.
        if (last_ != nullptr && last_->size == dictionary.size() && is_of(*last_, dictionary)) {
            return last_;
        }
        std::array<const std::string*, max_keys> keys{};
        for (size_t i = 0; i < dictionary.size(); ++i) {
            if (!dictionary[i].key.is_lasting()) {
                return nullptr;
            }
            keys[i] = &dictionary[i].key.string();
        }
        for (Set& set : sets_) {
            if (set.size == dictionary.size() && set.keys == keys) {
                return last_ = &set;
            }
        }
        if (sets_.size() == max_sets) {
            return nullptr;
        }
        Set& set = sets_.emplace_back();
        set.keys = keys;
        set.size = dictionary.size();
        set.twins = dictionary.size() > 1 && has_twin_keys(dictionary);
        return last_ = &set;
    }

private:
    static bool is_of(const Set& set, const Dictionary& dictionary) {
        for (size_t i = 0; i < set.size; ++i) {
            const Value& key = dictionary[i].key;
            if (!key.is_lasting() || &key.string() != set.keys[i]) {
                return false;
            }
        }
        return true;
    }

    static constexpr size_t max_sets = 32;
    std::deque<Set> sets_;
    Set* last_ = nullptr;
};

void write_value(OutputBlock& out, const Value& value, KeySets& key_sets);

void write_members(OutputBlock& out, const Dictionary& dictionary, KeySets::Set& set,
                   KeySets& key_sets) {
    out.put('{');
    for (size_t i = 0; i < set.size; ++i) {
        std::string& written = set.written[i];
        if (written.empty()) {
            const size_t mark = out.size();
            if (i > 0) {
                out.put(',');
            }
            write_text(out, *set.keys[i]);
            out.put(':');
            written.assign(out.data() + mark, out.size() - mark);
            std::memcpy(set.chunks[i].data(), written.data(),
                        std::min(written.size(), set.chunks[i].size()));
        } else if (written.size() <= set.chunks[i].size()) {
            // A short key goes over in one move of a whole chunk.
            std::memcpy(out.room(16), set.chunks[i].data(), 16);
            out.used(written.size());
        } else {
            out.write(written.data(), written.size());
        }
        // Texts and numbers, most members, without the general dispatch.
        const Value& member = dictionary[i].value;
        if (member.type() == Value::Type::String) {
            write_text(out, member.string());
        } else if (member.type() == Value::Type::Int) {
            out << int64_t(member.integer());
        } else {
            write_value(out, member, key_sets);
        }
    }
    out.put('}');
}

void write_value(OutputBlock& out, const Value& value, KeySets& key_sets) {
    out.spill();
    switch (value.type()) {
    case Value::Type::Nil:
        out << "null";
        return;
    case Value::Type::Bool:
        out << (value.boolean() ? "true" : "false");
        return;
    case Value::Type::Int:
        out << int64_t(value.integer());
        return;
    case Value::Type::String:
        write_text(out, value.string());
        return;
    case Value::Type::Array: {
        out.put('[');
        bool first = true;
        for (const Value& element : value.array()) {
            if (!first) {
                out.put(',');
            }
            first = false;
            write_value(out, element, key_sets);
        }
        out.put(']');
        return;
    }
    case Value::Type::Dictionary: {
        const Dictionary& dictionary = value.dictionary();
        if (KeySets::Set* set = key_sets.of(dictionary); set != nullptr && !set->twins) {
            write_members(out, dictionary, *set, key_sets);
            return;
        }
        if (dictionary.size() > 1 && has_twin_keys(dictionary)) {
            out << dump_json(to_json(value));
            return;
        }
        out.put('{');
        bool first = true;
        for (const DictionaryEntry& entry : dictionary) {
            if (!first) {
                out.put(',');
            }
            first = false;
            if (entry.key.type() == Value::Type::String) {
                write_text(out, entry.key.string());
            } else {
                write_text(out, entry.key.as_string());
            }
            out.put(':');
            write_value(out, entry.value, key_sets);
        }
        out.put('}');
        return;
    }
    case Value::Type::Real:
        out << dump_json(to_json(value));
        return;
    }
}

} // namespace

void write_call_record(std::ostream& stream, const std::string& method, const CallResult& call) {
    OutputBlock out(stream);
    out << "{\"method\":";
    write_text(out, method);
    out << ",\"result\":";
    KeySets key_sets;
    write_value(out, call.result, key_sets);
    out << ",\"output\":[";
    for (size_t i = 0; i < call.output.size(); ++i) {
        const OutputLine& line = call.output[i];
        out << (i ? ",{\"kind\":" : "{\"kind\":");
        write_text(out, kind_name(line.kind));
        out << ",\"text\":";
        write_text(out, line.text);
        if (!line.function.empty()) {
            out << ",\"function\":";
            write_text(out, line.function);
        }
        if (!line.file.empty()) {
            out << ",\"file\":";
            write_text(out, line.file);
            out << ",\"line\":" << line.line;
        }
        out.put('}');
    }
    out << "],\"popups\":[";
    for (size_t i = 0; i < call.popups.size(); ++i) {
        if (i) {
            out.put(',');
        }
        write_text(out, call.popups[i]);
    }
    out << "]}";
}

} // namespace velto_host
