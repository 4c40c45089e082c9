#pragma once

#include "engine/utf8.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace quill::mapi {

using quill::append_utf8;
using quill::next_code_point;

// UTF-8 text as UTF-16 little-endian bytes without a terminator; ill-formed input as U+FFFD.
std::string utf8_to_utf16le(std::string_view text);

} // namespace quill::mapi
