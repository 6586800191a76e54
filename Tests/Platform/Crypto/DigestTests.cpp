/*
 * Checks the digest helpers: one-shot SHA-256 and SHA-1 hex digests against fixed expected values,
 * that a Digest fed in two pieces matches the one-shot result and throws logic_error on update
 * after finalize, the file digest helper including nullopt for a missing file, and the git blob id
 * of a file.
 */
#include <gtest/gtest.h>

#include "Platform/Crypto/Digest.hpp"
#include "Support/TempDir.hpp"

using namespace platform::crypto;

TEST(Digest, KnownVectors) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Digest, IncrementalEqualsOneShotAndFileDigests) {
    std::string data(300000, '\0');
    // Each byte is i * 7 cut to a char, so the data varies along its length and the split at 1000
    // falls mid-pattern.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    Digest digest(Digest::Algorithm::sha256);
    digest.update(std::string_view(data).substr(0, 1000));
    digest.update(std::string_view(data).substr(1000));
    EXPECT_EQ(hexString(digest.finalize()), sha256Hex(data));
    EXPECT_THROW(digest.update("x"), std::logic_error);

    quillet::test::TempDir dir;
    quillet::test::writeFile(dir / "f.bin", data);
    EXPECT_EQ(fileDigestHex(dir / "f.bin", Digest::Algorithm::sha256), sha256Hex(data));
    EXPECT_EQ(fileDigestHex(dir / "missing", Digest::Algorithm::sha1), std::nullopt);
}

TEST(Digest, GitBlobIdMatchesGit) {
    // `printf 'hello\n' | git hash-object --stdin`
    quillet::test::TempDir dir;
    quillet::test::writeFile(dir / "hello.txt", "hello\n");
    EXPECT_EQ(gitBlobSha1HexOfFile(dir / "hello.txt"), "ce013625030ba8dba906f756967f9e9ca394464a");
}
