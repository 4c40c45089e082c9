#include "export/library/object_library.h"

namespace quill::library {

Writers default_writers() {
    return Writers{};
}

} // namespace quill::library
