#pragma once

#include "engine/result.h"

// The object library reports failures with the core's result type.
namespace quill::library {

using quill::Error;
using quill::ErrorCode;
using quill::ok_status;
using quill::Result;
using quill::Status;

} // namespace quill::library
