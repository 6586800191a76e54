/*
 * Checks that only plain relative paths pass isSafeRelativePath and join the base folder. Empty,
 * absolute, dot-segment, doubled-slash or trailing-slash paths make resolve give nullopt and
 * resolveOrThrow throw UnsafePathError, while names that merely contain dots pass.
 */
#include <gtest/gtest.h>

#include "Vocalith/Shared/Download/PathSafety.hpp"

using vocalith::PathSafety;

TEST(PathSafety, OnlyPlainRelativePathsJoinAFolder) {
    for (const char* safe : {"model.bin", "a/b/c.mlmodelc/weights.bin", "..hidden", "a..b/c", ".vocalith-revision"}) {
        EXPECT_TRUE(PathSafety::isSafeRelativePath(safe)) << safe;
        EXPECT_EQ(PathSafety::resolveOrThrow("/models/repo", safe), std::filesystem::path("/models/repo") / safe);
    }
    for (const char* unsafe : {"", "/etc/passwd", "../x", "a/../../x", "a/..", "..", "a//b", "a/./b", "./a", "a/"}) {
        EXPECT_FALSE(PathSafety::isSafeRelativePath(unsafe)) << unsafe;
        EXPECT_EQ(PathSafety::resolve("/models/repo", unsafe), std::nullopt) << unsafe;
        EXPECT_THROW(PathSafety::resolveOrThrow("/models/repo", unsafe), PathSafety::UnsafePathError) << unsafe;
    }
    // The explicit length keeps the embedded NUL byte inside the view, and such a path must be
    // refused.
    EXPECT_FALSE(PathSafety::isSafeRelativePath(std::string_view("a\0b", 3)));
}
