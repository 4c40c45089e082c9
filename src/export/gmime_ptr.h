// Ownership of the MIME library's objects, and the decoded content of one of its parts, for the
// export code that reads messages with it.
#pragma once

#include <gmime/gmime.h>
#include <memory>
#include <string>

namespace quill {

struct GObjectUnref {
    void operator()(void* object) const {
        if (object)
            g_object_unref(object);
    }
};
template <typename T> using GPtr = std::unique_ptr<T, GObjectUnref>;

// The part's content with its transfer encoding (base64, quoted-printable, uuencode) undone.
std::string decoded_part_bytes(GMimePart* part);

} // namespace quill
