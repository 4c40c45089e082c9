#pragma once

#include "engine/result.h"

#include <gtest/gtest.h>

namespace quill::test {

// Success when the result holds a value; otherwise a failure that shows the error's detail, so
// that EXPECT_TRUE(succeeded(...)) says why an operation failed.
template <typename T>::testing::AssertionResult succeeded(const Result<T>& result) {
    if (result)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << result.error().detail;
}

} // namespace quill::test
