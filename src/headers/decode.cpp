#include "headers/decode.h"

#include "engine/ascii.h"
#include "headers/charset.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string_view>

namespace quill {

namespace {

// Value of a base64 alphabet character (RFC 2045), or -1 for any other byte.
int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

const char* find_char(const char* from, const char* end, char wanted) {
    const void* hit = std::memchr(from, wanted, static_cast<std::size_t>(end - from));
    return static_cast<const char*>(hit);
}

// Decodes the encoded word whose "=?" is at `word` into `scratch` (its bytes are the first
// `decoded_length`) and names its charset. On success `after` is the position past its closing
// "?=". False when the word is incomplete or its encoding is neither B nor Q.
bool read_encoded_word(const char* word, const char* end, std::string& scratch,
                       std::size_t& decoded_length, std::string_view& charset, const char*& after) {
    const char* charset_end = find_char(word + 2, end, '?');
    if (charset_end == nullptr)
        return false;
    const char* encoding_end = find_char(charset_end + 1, end, '?');
    if (encoding_end == nullptr)
        return false;
    const char* text_end = find_char(encoding_end + 1, end, '?');
    if (text_end == nullptr || text_end + 1 >= end || text_end[1] != '=')
        return false;

    // Only the first letter of the encoding counts ("base64" is read as B). An empty encoding
    // has the "?" that closes it as its first character, which is neither.
    const char encoding = charset_end[1];
    const char* text = encoding_end + 1;
    const auto text_length = static_cast<std::size_t>(text_end - text);
    // Neither form ever yields more bytes than it has characters.
    scratch.assign(text_length, '\0');
    decoded_length = 0;
    std::size_t consumed = 0;
    if (encoding == 'B' || encoding == 'b')
        consumed = decode_base64(text, text_length, scratch.data(), text_length, decoded_length);
    else if (encoding == 'Q' || encoding == 'q')
        consumed = decode_q(scratch.data(), decoded_length, text, text_length, text_length);
    else
        return false;
    if (consumed == 0)
        decoded_length = 0;
    charset = std::string_view(word + 2, static_cast<std::size_t>(charset_end - (word + 2)));
    after = text_end + 2;
    return true;
}

// Walks the header value: ordinary text goes to sink.text(), each encoded word's bytes to
// sink.word() with its charset; white space between two adjacent encoded words is dropped.
template <typename Sink> int decode_words(const char* input, Sink& sink) {
    if (input == nullptr)
        return DECODE_NO_INPUT;
    const char* const end = input + std::strlen(input);
    // Most values hold no encoded word: they go over whole.
    if (std::string_view(input, static_cast<std::size_t>(end - input)).find("=?") ==
        std::string_view::npos) {
        sink.text(input, end);
        return DECODE_OK;
    }
    std::string scratch;
    int result = DECODE_OK;
    // blanks == 0: ordinary text; blanks >= 1: just after an encoded word, with blanks - 1
    // spaces or tabs held since, starting at `held`.
    std::size_t blanks = 0;
    const char* held = input;
    const char* p = input;
    const char* text_from = input; // start of the ordinary text not yet handed over
    while (p < end) {
        if (p[0] == '=' && p + 1 < end && p[1] == '?') {
            const char* after = nullptr;
            std::size_t decoded_length = 0;
            std::string_view charset;
            if (!read_encoded_word(p, end, scratch, decoded_length, charset, after)) {
                // The word and everything after it stay as they are; blanks before it go, as
                // they would before a good word.
                result = DECODE_BAD_WORD;
                sink.text(blanks == 0 ? text_from : p, end);
                return result;
            }
            if (blanks == 0)
                sink.text(text_from, p);
            sink.word(std::string_view(scratch.data(), decoded_length), charset);
            p = after;
            blanks = 1;
            text_from = p;
            continue;
        }
        const char c = *p;
        if (blanks != 0) {
            if (c == ' ' || c == '\t') {
                if (blanks == 1)
                    held = p;
                ++blanks;
            } else {
                // The blanks after a word stay when ordinary text follows them.
                text_from = blanks == 1 ? p : held;
                blanks = 0;
            }
        }
        ++p;
    }
    // Blanks after the last word are dropped.
    if (blanks == 0)
        sink.text(text_from, end);
    return result;
}

// The decoded bytes as they stand, charsets ignored.
struct ByteSink {
    std::string& out;
    void text(const char* from, const char* to) { out.append(from, to); }
    void word(std::string_view bytes, std::string_view) { out.append(bytes); }
};

// UTF-8: each encoded word in its declared charset, adjacent words of one charset converted
// together (a character may be split between them), ordinary 8-bit text as undeclared text.
struct Utf8Sink {
    std::string& out;
    std::string pending;
    std::string pending_charset;
    void flush() {
        if (!pending.empty())
            out += utf8_from_charset(pending, pending_charset);
        pending.clear();
    }
    void text(const char* from, const char* to) {
        if (from == to)
            return;
        flush();
        append_utf8_from_undeclared(out,
                                    std::string_view(from, static_cast<std::size_t>(to - from)));
    }
    void word(std::string_view bytes, std::string_view charset) {
        if (!pending.empty() && !equals_ignoring_case(charset, pending_charset))
            flush();
        pending_charset.assign(charset);
        pending.append(bytes);
    }
};

} // namespace

std::size_t decode_base64(const char* text, std::size_t text_length, char* buffer,
                          std::size_t buffer_size, std::size_t& decoded_length) {
    decoded_length = 0;
    if (text_length == 0)
        return 0;
    std::size_t consumed = 0;
    // Each group writes three bytes at decoded_length, so this keeps every write in the buffer.
    while (decoded_length + 3 < buffer_size) {
        int values[4] = {0, 0, 0, 0};
        int gathered = 0;
        int pads = 0;
        while (gathered < 4) {
            if (consumed == text_length)
                return consumed - static_cast<std::size_t>(gathered);
            const auto c = static_cast<unsigned char>(text[consumed++]);
            if (c == '=') {
                values[gathered++] = 0;
                ++pads;
            } else if (const int value = base64_value(c); value >= 0) {
                values[gathered++] = value;
            }
        }
        buffer[decoded_length] = static_cast<char>(values[0] * 4 + values[1] / 16);
        buffer[decoded_length + 1] = static_cast<char>((values[1] % 16) * 16 + values[2] / 4);
        buffer[decoded_length + 2] = static_cast<char>((values[2] % 4) * 64 + values[3]);
        // Pads are counted per group: a group of four pads adds nothing instead of taking a
        // byte back, and a pad in an earlier group does not shorten the later ones.
        decoded_length += static_cast<std::size_t>(3 - std::min(pads, 3));
        if (consumed == text_length)
            return consumed;
    }
    return consumed;
}

std::size_t decode_q(char* buffer, std::size_t& decoded_length, const char* text,
                     std::size_t text_length, std::size_t limit) {
    decoded_length = 0;
    std::size_t i = 0;
    while (i < text_length && decoded_length < limit) {
        const char c = text[i];
        if (c == '_') {
            buffer[decoded_length++] = ' ';
            ++i;
        } else if (c == '=') {
            if (i + 1 < text_length && text[i + 1] == '\n') {
                i += 2; // soft line break
                continue;
            }
            if (i + 2 >= text_length)
                break;
            // The two characters as a base-16 number: the valid digits at their start, if any.
            int value = 0;
            for (std::size_t k = 1; k <= 2; ++k) {
                const int digit = hex_digit(text[i + k]);
                if (digit < 0)
                    break;
                value = value * 16 + digit;
            }
            buffer[decoded_length++] = static_cast<char>(value & 0xFF);
            i += 3;
        } else if (c == '\r') {
            if (i + 1 >= text_length)
                break;
            buffer[decoded_length++] = '\n';
            i += 2; // the character after the CR is dropped
        } else {
            buffer[decoded_length++] = c;
            ++i;
        }
    }
    return i;
}

int decode_header_value(const char* input, std::string* output) {
    if (input == nullptr)
        return DECODE_NO_INPUT;
    if (output == nullptr)
        return DECODE_NO_OUTPUT;
    try {
        std::string out;
        out.reserve(std::strlen(input) + 1);
        ByteSink sink{out};
        const int result = decode_words(input, sink);
        out.shrink_to_fit();
        *output = std::move(out);
        return result;
    } catch (const std::bad_alloc&) {
        return DECODE_NO_MEMORY;
    }
}

int decode_header_value_utf8(const char* input, std::string* output) {
    if (input == nullptr)
        return DECODE_NO_INPUT;
    if (output == nullptr)
        return DECODE_NO_OUTPUT;
    try {
        std::string out;
        Utf8Sink sink{out, {}, {}};
        const int result = decode_words(input, sink);
        sink.flush();
        *output = std::move(out);
        return result;
    } catch (const std::bad_alloc&) {
        return DECODE_NO_MEMORY;
    }
}

} // namespace quill
