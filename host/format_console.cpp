// Output lines and pop-ups at a terminal as they come: prints on standard
// output, warnings, errors and pop-ups on standard error, progress redrawn
// in place, and nothing raw that could steer the terminal.
#include "format.h"

#include "utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velto_host {

namespace {

#if defined(__SSE2__)
inline __m128i load_16(const char* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// The bytes of the 16 that are no printable ASCII, one bit each.
inline unsigned unprintable_bits(__m128i bytes) {
    // Signed: bytes from 0x80 on are below 0x20 too.
    const __m128i special = _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)),
                                         _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7F)));
    return unsigned(_mm_movemask_epi8(special));
}
#endif

// The length of the printable ASCII at the start of `text`. Sixteen bytes are
// checked at once where the processor has SSE2 (every x86-64), the last 16
// of a text overlapping the ones before; eight on other little-endian
// machines, where the lowest flag in a word is always a true one (a borrow
// only runs towards later bytes).
inline size_t printable_run(std::string_view text) {
    size_t i = 0;
    const char* data = text.data();
    const size_t size = text.size();
#if defined(__SSE2__)
    if (size >= 16) {
        for (; i + 16 <= size; i += 16) {
            if (const unsigned flags = unprintable_bits(load_16(data + i)); flags != 0) {
                return i + size_t(__builtin_ctz(flags));
            }
        }
        const size_t last = size - 16;
        const unsigned flags = i < size ? unprintable_bits(load_16(data + last)) >> (i - last) : 0;
        return flags != 0 ? i + size_t(__builtin_ctz(flags)) : size;
    }
#endif
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr uint64_t ones = 0x0101010101010101u;
    constexpr uint64_t highs = 0x8080808080808080u;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        const uint64_t del_bytes = word ^ (ones * 0x7F);
        const uint64_t flags =
            (word | ((word - ones * 0x20) & ~word) | ((del_bytes - ones) & ~del_bytes)) & highs;
        if (flags != 0) {
            return i + size_t(__builtin_ctzll(flags)) / 8;
        }
    }
#endif
    while (i < size && static_cast<unsigned char>(data[i]) >= 0x20 &&
           static_cast<unsigned char>(data[i]) < 0x7F) {
        ++i;
    }
    return i;
}

// `out` has write(bytes, length) and put(byte).
template <class Out> void put_hex(Out& out, const char* prefix, unsigned value) {
    static const char hex[] = "0123456789abcdef";
    out.write(prefix, std::strlen(prefix));
    out.put(hex[(value >> 4) & 0xF]);
    out.put(hex[value & 0xF]);
}

template <class Out> void escape_into(Out& out, std::string_view text, bool keep_tabs) {
    while (!text.empty()) {
        // Printable ASCII, most of any text, goes over in one piece.
        const size_t plain = printable_run(text);
        out.write(text.data(), plain);
        text.remove_prefix(plain);
        if (text.empty()) {
            return;
        }
        const auto byte = static_cast<unsigned char>(text[0]);
        const size_t length = utf8_length(text);
        if (length == 0) {
            put_hex(out, "\\x", byte); // not UTF-8
            text.remove_prefix(1);
            continue;
        }
        if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {
            // U+0080 to U+009F, the C1 controls (CSI among them).
            put_hex(out, "\\u00", static_cast<unsigned char>(text[1]));
        } else if (byte == '\t' && keep_tabs) {
            out.put('\t');
        } else if (byte == '\t') {
            out.write("\\t", 2);
        } else if (byte == '\n') {
            out.write("\\n", 2);
        } else if (byte == '\r') {
            out.write("\\r", 2);
        } else if (byte < 0x20 || byte == 0x7F) {
            put_hex(out, "\\x", byte);
        } else {
            out.write(text.data(), length);
        }
        text.remove_prefix(length);
    }
}

// A string as escape_into's `out`.
struct StringOut {
    std::string& text;
    void write(const char* bytes, size_t length) { text.append(bytes, length); }
    void put(char c) { text += c; }
};

} // namespace

void append_escaped(OutputBlock& out, std::string_view text, bool keep_tabs) {
    // Most texts need no escape at all: copied as they are scanned, up to
    // the first byte that needs one.
    const char* const from = text.data();
    const size_t size = text.size();
    char* const at = out.room(size + 16);
    size_t i = 0;
#if defined(__SSE2__)
    bool found = false;
    for (; size - i >= 16; i += 16) {
        const __m128i bytes = load_16(from + i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + i), bytes);
        if (const unsigned flags = unprintable_bits(bytes); flags != 0) {
            i += size_t(__builtin_ctz(flags));
            found = true;
            break;
        }
    }
    if (!found && i < size && size >= 16) {
        // The last 16 bytes, over some already copied.
        const size_t back = i - (size - 16);
        const __m128i bytes = load_16(from + size - 16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + size - 16), bytes);
        const unsigned flags = unprintable_bits(bytes) >> back;
        i += flags != 0 ? size_t(__builtin_ctz(flags)) : size - i;
    }
#endif
    for (; i < size && static_cast<unsigned char>(from[i]) >= 0x20 &&
           static_cast<unsigned char>(from[i]) < 0x7F;
         ++i) {
        at[i] = from[i];
    }
    out.used(i);
    if (i < size) {
        escape_into(out, text.substr(i), keep_tabs);
    }
}

std::string escape_control(std::string_view text, bool keep_tabs) {
    std::string result;
    result.reserve(text.size());
    StringOut out{result};
    escape_into(out, text, keep_tabs);
    return result;
}

std::string progress_kind(const OutputLine& line) {
    if (line.kind != OutputLine::Kind::Print) {
        return {};
    }
    const std::string& text = line.text;
    const auto starts = [&](const char* prefix) { return text.rfind(prefix, 0) == 0; };
    const bool progress = starts("Received ") || starts("Resolving deltas ") ||
                          starts("Writing Objects: ") ||
                          (starts("remote: ") && text.find('%') != std::string::npos);
    const size_t digit = text.find_first_of("0123456789");
    return progress && digit != std::string::npos ? text.substr(0, digit) : std::string();
}

Console::Console(std::ostream& out, std::ostream& err, ConsoleOptions options)
    : out_(out), err_(err), options_(options) {}

Console::~Console() {
    finish();
}

void Console::line(const OutputLine& line) {
    const std::string kind = options_.redraw ? progress_kind(line) : std::string();
    if (!kind.empty()) {
        redraw(kind, line.text);
        return;
    }
    finish();
    if (line.kind == OutputLine::Kind::Print) {
        print_output_line(out_, line, options_.out_style);
        out_.flush();
    } else {
        out_.flush();
        print_output_line(err_, line, options_.err_style);
        err_.flush();
    }
}

void Console::popup(const std::string& text) {
    finish();
    out_.flush();
    print_popup(err_, text, options_.err_style);
    err_.flush();
}

void Console::redraw(const std::string& kind, const std::string& text) {
    if (kind != drawn_kind_) {
        finish();
    }
    std::string shown = escape_control(text);
    // A line longer than the terminal would wrap, and \r would then redraw
    // only its last part.
    if (options_.width > 1 && shown.size() >= options_.width) {
        size_t cut = options_.width - 1;
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        shown.resize(cut);
    }
    out_ << '\r' << shown << "\033[K";
    out_.flush();
    drawn_kind_ = kind;
}

void Console::finish() {
    if (!drawn_kind_.empty()) {
        out_ << '\n';
        out_.flush();
        drawn_kind_.clear();
    }
}

std::ostream& Console::out() {
    finish();
    return out_;
}

} // namespace velto_host
