// Encoded-word decoder on arbitrary bytes, given as a zero-terminated copy of exactly size + 1
// bytes; the two workers also run on the bare bytes with exact-size buffers.
#include "headers/decode.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<char[]> text(new char[size + 1]);
    if (size != 0)
        std::memcpy(text.get(), data, size);
    text[size] = '\0';

    std::string output;
    const int result = quill::decode_header_value(text.get(), &output);
    if (result != quill::DECODE_OK && result != quill::DECODE_BAD_WORD)
        __builtin_trap();
    // Every encoded form is at least as long as what it encodes.
    if (output.size() > std::strlen(text.get()))
        __builtin_trap();

    std::unique_ptr<char[]> bare(new char[size == 0 ? 1 : size]);
    if (size != 0)
        std::memcpy(bare.get(), data, size);
    std::unique_ptr<char[]> buffer(new char[size == 0 ? 1 : size]);
    std::size_t decoded_length = 0;
    const std::size_t consumed =
        quill::decode_base64(bare.get(), size, buffer.get(), size, decoded_length);
    if (consumed > size || decoded_length > size)
        __builtin_trap();
    const std::size_t q_consumed =
        quill::decode_q(buffer.get(), decoded_length, bare.get(), size, size);
    if (q_consumed > size || decoded_length > size)
        __builtin_trap();
    return 0;
}
