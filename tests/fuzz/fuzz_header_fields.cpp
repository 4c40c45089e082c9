// Header parser on arbitrary bytes. The parser's contract is a zero-terminated text, so the
// input goes in as a copy of exactly size + 1 bytes: any read past its zero is out of bounds.
#include "headers/header_fields.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<char[]> text(new char[size + 1]);
    if (size != 0)
        std::memcpy(text.get(), data, size);
    text[size] = '\0';
    const quill::header_fields fields = quill::parse_header_fields(text.get());
    // Decoded texts never grow past the input.
    for (const quill::header_text* value : {&fields.subject, &fields.from, &fields.to}) {
        if (value->has_value() && (*value)->size() > size)
            __builtin_trap();
    }

    // The date-time step alone, over the bytes without any terminator.
    std::unique_ptr<char[]> bare(new char[size == 0 ? 1 : size]);
    if (size != 0)
        std::memcpy(bare.get(), data, size);
    const char* cursor = bare.get();
    quill::calendar_fields calendar;
    int zone = 0;
    if (quill::parse_date_time(cursor, bare.get() + size, calendar, zone) == quill::HEADER_STEP_OK)
        static_cast<void>(quill::make_time(calendar, zone));
    return 0;
}
