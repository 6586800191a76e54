/*
 * Tests ModelCache's on-disk rules for one repository folder, each built in a TempDir and
 * inspected through symlink_status. It covers the ".vocalith-revision" marker that ties a folder
 * to a pinned revision. Unmarked legacy folders are listed, then kept only where files match a
 * remote listing by size and content id. Compiled ".mlmodelc" bundles are checked for
 * completeness, and the error thrown for each broken layout is pinned. Smaller helpers drop
 * unfinished files, report undersized ones, create folders, purge a folder and classify
 * missing-file errors.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Crypto/Digest.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/Shared/Download/FileError.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"

namespace fs = std::filesystem;
using quillet::test::readFile;
using quillet::test::TempDir;
using quillet::test::writeFile;

namespace vocalith {
namespace {

// Builds the git object id of a blob: SHA-1 over "blob <size>", a NUL byte, then the content.
// push_back adds the NUL, at which a string literal would end.
std::string gitBlobId(const std::string& content) {
    std::string object = "blob " + std::to_string(content.size());
    object.push_back('\0');
    return platform::crypto::sha1Hex(object + content);
}

// LFS ids hash the content alone with SHA-256, while blobFile below uses the git blob id; both
// record the content's size.
RemoteFile lfsFile(std::string path, const std::string& content) {
    return RemoteFile{std::move(path), static_cast<std::int64_t>(content.size()),
                      RemoteFile::ContentID::lfsSHA256(platform::crypto::sha256Hex(content))};
}

RemoteFile blobFile(std::string path, const std::string& content) {
    return RemoteFile{std::move(path), static_cast<std::int64_t>(content.size()),
                      RemoteFile::ContentID::gitBlobSHA1(gitBlobId(content))};
}

bool present(const fs::path& path) {
    // symlink_status does not follow links, so a link counts as present even when its target is
    // absent.
    return fs::symlink_status(path).type() != fs::file_type::not_found;
}

// holdsRevision accepts "main" only without a marker. A pinned revision is accepted only when the
// marker, ignoring trailing blanks and line feeds, equals it in the same case and is valid UTF-8.
// For a pinned folder it does not hold, prepareForDownload writes "<revision>\n", and a main
// folder is left unmarked.
TEST(ModelCacheTest, RevisionMarkerRules) {
    struct Case {
        const char* name;
        std::optional<std::string> marker;  // bytes of ".vocalith-revision", or none
        std::string revision;
        bool holds;
        std::optional<std::string> markerAfterPrepare;
    };
    // Forty hex digits, the length of a SHA-1 commit id.
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    const std::vector<Case> cases = {
        {"main without marker", std::nullopt, "main", true, std::nullopt},
        {"main with a commit marker", commit + "\n", "main", false, std::nullopt},
        {"pinned without marker", std::nullopt, commit, false, commit + "\n"},
        {"marker with line feed", "abc\n", "abc", true, "abc\n"},
        {"marker with blanks", "abc  \t", "abc", true, "abc  \t"},
        {"marker differs in case", "ABC\n", "abc", false, "abc\n"},
        {"marker not UTF-8, main", std::string("\xff\xfe", 2), "main", false, std::nullopt},
        {"marker not UTF-8, pinned", std::string("abc\xc3", 4), "abc", false, "abc\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path repo = dir / "Models" / "repo";
        writeFile(repo / "Model.mlmodelc" / "model.json", "{}");
        if (c.marker) writeFile(repo / ".vocalith-revision", *c.marker);

        EXPECT_EQ(ModelCache::holdsRevision(repo, c.revision), c.holds);
        // prepareForDownload keeps the contents only where holdsRevision was true; otherwise it
        // empties the folder but leaves the folder itself. A held marker such as "abc  \t" is
        // therefore left byte for byte.
        ModelCache::prepareForDownload(repo, c.revision);
        EXPECT_TRUE(fs::is_directory(repo));
        EXPECT_EQ(present(repo / "Model.mlmodelc" / "model.json"), c.holds)
            << "kept only when the folder holds it";
        if (c.markerAfterPrepare) {
            EXPECT_EQ(readFile(repo / ".vocalith-revision"), *c.markerAfterPrepare);
        } else {
            EXPECT_FALSE(present(repo / ".vocalith-revision"));
        }
    }
}

TEST(ModelCacheTest, PrepareCreatesAnAbsentFolderWithItsParents) {
    TempDir dir;
    // An absent folder is created with its parents; only the pinned revision gets a marker.
    ModelCache::prepareForDownload(dir / "a" / "b", "rev1");
    EXPECT_EQ(readFile(dir / "a" / "b" / ".vocalith-revision"), "rev1\n");
    ModelCache::prepareForDownload(dir / "c", "main");
    EXPECT_TRUE(fs::is_directory(dir / "c"));
    EXPECT_FALSE(present(dir / "c" / ".vocalith-revision"));
}

// legacyCacheContents answers only for an unmarked folder under a pinned revision. It lists
// bundles at any depth and loose files as relative paths. Files inside bundles, .partial and
// .partial.etag files, and the symlink are left out, while .DS_Store is kept.
TEST(ModelCacheTest, LegacyContentsOnlyForUnmarkedPinnedFolders) {
    TempDir dir;
    const fs::path repo = dir / "repo";
    writeFile(repo / "Encoder.mlmodelc" / "model.json", "{}");
    writeFile(repo / "Encoder.mlmodelc" / "weights" / "w.bin", "w");
    writeFile(repo / "sub" / "Decoder.mlmodelc" / "model.pt", "d");
    writeFile(repo / "vocab.json", "{}");
    writeFile(repo / ".DS_Store", "x");
    writeFile(repo / "sub" / "notes.txt", "n");
    writeFile(repo / "big.bin.partial", "p");
    writeFile(repo / "big.bin.partial.etag", "e");
    fs::create_symlink(dir / "elsewhere", repo / "link");

    // main and an absent folder give no result, as does a marked folder further down.
    EXPECT_FALSE(ModelCache::legacyCacheContents(repo, "main"));
    EXPECT_FALSE(ModelCache::legacyCacheContents(dir / "absent", "rev"));
    const auto contents = ModelCache::legacyCacheContents(repo, "rev");
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->bundles, (std::set<std::string>{"Encoder.mlmodelc", "sub/Decoder.mlmodelc"}));
    EXPECT_EQ(contents->files, (std::set<std::string>{".DS_Store", "sub/notes.txt", "vocab.json"}));

    writeFile(repo / ".vocalith-revision", "rev\n");
    EXPECT_FALSE(ModelCache::legacyCacheContents(repo, "rev"));

    const fs::path bundleFolder = dir / "Solo.mlmodelc";
    writeFile(bundleFolder / "model.json", "{}");
    // A folder that is itself a bundle reports one bundle with the empty relative path.
    EXPECT_EQ(ModelCache::legacyCacheContents(bundleFolder, "rev")->bundles, std::set<std::string>{""});
}

// adoptLegacyCache strips the "sub" prefix from listed paths. A loose file is kept only when its
// size and content id match, and a bundle only when all its files match. Everything else is
// deleted, including partials of kept files, and then the marker is written.
TEST(ModelCacheTest, AdoptionKeepsWhatMatchesAndDeletesTheRest) {
    TempDir dir;
    const fs::path repo = dir / "repo";
    const std::string revision = "0123456789abcdef0123456789abcdef01234567";
    // Encoder: one file matches, the other does not, so the whole bundle goes.
    writeFile(repo / "Encoder.mlmodelc" / "model.json", "{\"encoder\":1}");
    writeFile(repo / "Encoder.mlmodelc" / "model.pt", "stale weights");
    // Decoder: all files match and are kept.
    writeFile(repo / "Decoder.mlmodelc" / "model.json", "{\"decoder\":1}");
    writeFile(repo / "Decoder.mlmodelc" / "model.json.partial", "half");
    writeFile(repo / "Old.mlmodelc" / "model.json", "{}");  // not listed
    writeFile(repo / "vocab.json", "[\"a\",\"b\"]");
    writeFile(repo / "vocab.json.partial", "[\"a\"");
    writeFile(repo / "vocab.json.partial.etag", "\"etag\"");
    writeFile(repo / "config.json", "{\"config\":true}");  // listed with an upper-case git blob id
    writeFile(repo / "empty.txt", "");                     // listed with size 0
    writeFile(repo / "noid.bin", "no identity");
    writeFile(repo / "shortid.bin", "short");
    writeFile(repo / "badhex.bin", "bad hex");
    writeFile(repo / "wrongsize.bin", "twelve bytes");
    writeFile(repo / ".DS_Store", "junk");
    writeFile(repo / "unlisted.txt", "stale");
    writeFile(dir / "outside.txt", "not ours");

    // Upper-casing the id shows that hex case is ignored when ids are compared.
    RemoteFile config = blobFile("sub/config.json", "{\"config\":true}");
    config.contentID = RemoteFile::ContentID::gitBlobSHA1([](std::string id) {
        for (char& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return id;
    }(config.contentID->value()));
    RemoteFile shortId = blobFile("sub/shortid.bin", "short");
    // Dropping one character leaves 39 hex digits, too short for SHA-1, so the file is deleted.
    shortId.contentID = RemoteFile::ContentID::gitBlobSHA1(shortId.contentID->value().substr(1));
    RemoteFile badHex = lfsFile("sub/badhex.bin", "bad hex");
    std::string id = badHex.contentID->value();
    // 'g' is not a hex digit, so the id is rejected although its length is right.
    id[0] = 'g';
    badHex.contentID = RemoteFile::ContentID::lfsSHA256(id);
    RemoteFile wrongSize = lfsFile("sub/wrongsize.bin", "twelve bytes");
    // The content is 12 bytes but the listing says 13, so a size mismatch alone condemns the file.
    wrongSize.size = 13;

    // The Encoder's model.pt is listed with content other than the local copy, which condemns the
    // whole bundle. The last two entries try to leave the folder with ".." and an absolute path.
    const std::vector<RemoteFile> listing = {
        lfsFile("sub/Encoder.mlmodelc/model.json", "{\"encoder\":1}"),
        lfsFile("sub/Encoder.mlmodelc/model.pt", "fresh weights"),
        blobFile("sub/Decoder.mlmodelc/model.json", "{\"decoder\":1}"),
        lfsFile("sub/vocab.json", "[\"a\",\"b\"]"),
        config,
        blobFile("sub/empty.txt", ""),
        RemoteFile{"sub/noid.bin", 11, std::nullopt},
        shortId,
        badHex,
        wrongSize,
        lfsFile("sub/../outside.txt", "something else"),
        lfsFile("/etc/hostname", "x"),
    };
    ModelCache::adoptLegacyCache(repo, revision, listing, std::string("sub"));

    EXPECT_FALSE(present(repo / "Encoder.mlmodelc"));
    EXPECT_FALSE(present(repo / "Old.mlmodelc"));
    EXPECT_EQ(readFile(repo / "Decoder.mlmodelc" / "model.json"), "{\"decoder\":1}");
    EXPECT_FALSE(present(repo / "Decoder.mlmodelc" / "model.json.partial"))
        << "a kept file loses its partial";
    EXPECT_TRUE(present(repo / "vocab.json"));
    EXPECT_FALSE(present(repo / "vocab.json.partial"));
    EXPECT_FALSE(present(repo / "vocab.json.partial.etag"));
    EXPECT_TRUE(present(repo / "config.json"));
    EXPECT_TRUE(present(repo / "empty.txt"));
    for (const char* gone :
         {"noid.bin", "shortid.bin", "badhex.bin", "wrongsize.bin", ".DS_Store", "unlisted.txt"}) {
        EXPECT_FALSE(present(repo / gone)) << gone;
    }
    // outside.txt shares its name with a listed "../" entry whose content differs, yet it keeps
    // its bytes.
    EXPECT_EQ(readFile(dir / "outside.txt"), "not ours") << "a listed path never leads outside the folder";
    EXPECT_EQ(readFile(repo / ".vocalith-revision"), revision + "\n");

    // A marked folder is left alone.
    writeFile(repo / "later.txt", "x");
    // The second call sees the marker written by the first and does nothing, so later.txt
    // survives.
    ModelCache::adoptLegacyCache(repo, revision, listing, std::string("sub"));
    EXPECT_TRUE(present(repo / "later.txt"));
}

TEST(ModelCacheTest, AdoptionOfAFolderThatIsItselfABundle) {
    TempDir dir;
    const fs::path bundle = dir / "Model.mlmodelc";
    writeFile(bundle / "model.json", "{}");
    writeFile(bundle / "model.pt", "old");
    // With no prefix the listing names the bundle's own files; model.pt differs, so the folder is
    // removed and recreated holding only the marker.
    ModelCache::adoptLegacyCache(bundle, "rev", {lfsFile("model.json", "{}"), lfsFile("model.pt", "new")},
                                 std::nullopt);
    EXPECT_TRUE(fs::is_directory(bundle)) << "recreated after the condemned bundle was removed";
    EXPECT_FALSE(present(bundle / "model.json"));
    EXPECT_EQ(readFile(bundle / ".vocalith-revision"), "rev\n");
}

TEST(ModelCacheTest, PresenceAndCompletenessChecks) {
    TempDir dir;
    const fs::path repo = dir / "repo";
    for (const char* name : {"Done", "Partial", "Resumed"}) {
        writeFile(repo / (std::string(name) + ".mlmodelc") / "model.json", "{}");
        writeFile(repo / (std::string(name) + ".mlmodelc") / "model.pt", "x");
    }
    // Partial copies beside a whole file, or of a file no load reads, block nothing: leftovers.
    writeFile(repo / "Partial.mlmodelc" / "weights" / "weight.bin.partial", "x");
    writeFile(repo / "Resumed.mlmodelc" / "model.pt.partial", "x");
    fs::create_directories(repo / "Resumed.mlmodelc" / "model.json.partial");
    writeFile(repo / "NoData.mlmodelc" / "model.pt", "x");
    writeFile(repo / "vocab.json", "");
    fs::create_directories(repo / "dir-name");

    // A bundle needs model.json and model.pt; partial files beside whole ones, or a partial
    // directory, do not make it incomplete. NoData lacks model.json, so it is incomplete yet
    // present, which keeps it out of missingModels. An empty vocab.json and the folder dir-name
    // count as complete.
    const ModelCache::NameSet names = {"Done.mlmodelc", "Partial.mlmodelc", "NoData.mlmodelc",
                                       "vocab.json",    "dir-name",         "b.mlmodelc",
                                       "a.txt",         "Resumed.mlmodelc"};
    // Results are sorted by byte value, so "NoData.mlmodelc" precedes "a.txt".
    EXPECT_EQ(ModelCache::incompleteFiles(repo, names),
              (std::vector<std::string>{"NoData.mlmodelc", "a.txt", "b.mlmodelc"}));
    EXPECT_EQ(ModelCache::missingModels(repo, names), (std::vector<std::string>{"a.txt", "b.mlmodelc"}));
    try {
        // Both "b" and "a" are missing, and the error names "a" although "b" came first in the
        // argument.
        ModelCache::verifyModelsPresent(repo, {"b", "a", "vocab.json"});
        FAIL() << "expected modelNotFound";
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::modelNotFound);
        EXPECT_EQ(e.path(), "a");
    }
    EXPECT_NO_THROW(ModelCache::verifyModelsPresent(repo, {"vocab.json", "Done.mlmodelc"}));
}

// Each case pins which fault is reported and which path the FileError carries. For an absent
// bundle or one that is not a folder, that is the bundle path; otherwise it is the offending file.
// A model.pt absent beside its .partial is reported as an unfinished download, not as missing.
TEST(ModelCacheTest, CompiledModelLayoutErrors) {
    TempDir dir;
    writeFile(dir / "Plain.mlmodelc", "x");
    fs::create_directories(dir / "Empty.mlmodelc");
    writeFile(dir / "NoProgram.mlmodelc" / "model.json", "{}");
    writeFile(dir / "EmptyProgram.mlmodelc" / "model.json", "{}");
    writeFile(dir / "EmptyProgram.mlmodelc" / "model.pt", "");
    writeFile(dir / "EmptyData.mlmodelc" / "model.json", "");
    writeFile(dir / "EmptyData.mlmodelc" / "model.pt", "x");
    writeFile(dir / "Interrupted.mlmodelc" / "model.json", "{}");
    writeFile(dir / "Interrupted.mlmodelc" / "model.pt.partial", "x");
    struct Case {
        std::string name;
        FileError::Code code;
        fs::path path;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"Absent.mlmodelc", FileError::Code::fileNoSuchFile, dir / "Absent.mlmodelc",
         "Model file not found: Absent.mlmodelc"},
        {"Plain.mlmodelc", FileError::Code::fileReadCorruptFile, dir / "Plain.mlmodelc",
         "Model path is not a directory: Plain.mlmodelc"},
        {"Empty.mlmodelc", FileError::Code::fileReadCorruptFile, dir / "Empty.mlmodelc" / "model.json",
         "Missing model.json in model: Empty.mlmodelc"},
        {"NoProgram.mlmodelc", FileError::Code::fileReadCorruptFile, dir / "NoProgram.mlmodelc" / "model.pt",
         "Missing model.pt in model: NoProgram.mlmodelc"},
        {"EmptyProgram.mlmodelc", FileError::Code::fileReadCorruptFile,
         dir / "EmptyProgram.mlmodelc" / "model.pt", "Empty model.pt in model: EmptyProgram.mlmodelc"},
        {"EmptyData.mlmodelc", FileError::Code::fileReadCorruptFile,
         dir / "EmptyData.mlmodelc" / "model.json", "Empty model.json in model: EmptyData.mlmodelc"},
        {"Interrupted.mlmodelc", FileError::Code::fileReadCorruptFile,
         dir / "Interrupted.mlmodelc" / "model.pt",
         "Unfinished download of model.pt in model: Interrupted.mlmodelc"},
    };
    for (const auto& c : cases) {
        try {
            // The fault that presence checks read is the error the load throws.
            EXPECT_FALSE(ModelCache::isComplete(dir.path(), c.name)) << c.name;
            ModelCache::validateCompiledModelLayout(dir / c.name, c.name);
            // Reached only when validation did not throw.
            ADD_FAILURE() << c.name;
        } catch (const FileError& e) {
            EXPECT_EQ(e.fileCode(), c.code) << c.name;
            EXPECT_EQ(e.filePath(), c.path) << c.name;
            EXPECT_EQ(e.description(), c.description);
        }
    }
    // Only the no-such-file code counts as missing; a corrupt file does not.
    EXPECT_TRUE(ModelCache::isMissingFile(FileError(FileError::Code::fileNoSuchFile, dir.path(), "x")));
    EXPECT_FALSE(ModelCache::isMissingFile(FileError(FileError::Code::fileReadCorruptFile, dir.path(), "x")));
}

// A download keeps what exists: the files of a model that is not complete go, so that it comes whole;
// partial transfers stay to be resumed, links are not followed, and a complete model is left alone.
TEST(ModelCacheTest, TheFilesOfAnUnfinishedModelAreDroppedForItsDownload) {
    TempDir dir;
    writeFile(dir / "Whole.mlmodelc" / "model.json", "{}");
    writeFile(dir / "Whole.mlmodelc" / "model.pt", "x");
    writeFile(dir / "Whole.mlmodelc" / "model.pt.partial", "x");
    writeFile(dir / "Cut.mlmodelc" / "model.pt", "half a program");
    writeFile(dir / "Cut.mlmodelc" / "model.json.partial", "{");
    writeFile(dir / "Empty.mlmodelc" / "model.json", "{}");
    writeFile(dir / "Empty.mlmodelc" / "model.pt", "");
    writeFile(dir / "elsewhere.json", "{}");
    fs::create_directories(dir / "Linked.mlmodelc");
    fs::create_symlink(dir / "elsewhere.json", dir / "Linked.mlmodelc" / "model.json");
    // Whole is complete, so it and its partial stay. Cut loses its model.pt but keeps
    // model.json.partial for resuming. Empty has an empty model.pt and loses both files. Linked
    // lacks model.pt, yet its link stays and the target is untouched.
    for (const char* name : {"Whole.mlmodelc", "Cut.mlmodelc", "Empty.mlmodelc", "Linked.mlmodelc"}) {
        ModelCache::dropUnfinishedModelFiles(dir / name);
    }
    EXPECT_TRUE(present(dir / "Whole.mlmodelc" / "model.pt"));
    EXPECT_TRUE(present(dir / "Whole.mlmodelc" / "model.pt.partial"));
    EXPECT_FALSE(present(dir / "Cut.mlmodelc" / "model.pt"));
    EXPECT_TRUE(present(dir / "Cut.mlmodelc" / "model.json.partial"));
    EXPECT_FALSE(present(dir / "Empty.mlmodelc" / "model.json"));
    EXPECT_FALSE(present(dir / "Empty.mlmodelc" / "model.pt"));
    EXPECT_TRUE(present(dir / "Linked.mlmodelc" / "model.json"));
    EXPECT_TRUE(present(dir / "elsewhere.json"));
}

TEST(ModelCacheTest, UndersizedFilesAreListedInOrder) {
    TempDir dir;
    const fs::path repo = dir / "repo";
    writeFile(repo / "a.bin", "12345");
    writeFile(repo / "big.bin", std::string(20, 'x'));
    const std::vector<RemoteFile> remote = {
        {"sub/b.bin", 10, std::nullopt},        {"sub/a.bin", 10, std::nullopt},
        {"sub/vocab.json", 1000, std::nullopt}, {"sub/big.bin", 10, std::nullopt},
        {"sub/unknown.bin", -1, std::nullopt},  {"sub/empty.bin", 0, std::nullopt},
    };
    // Each entry is "<path without prefix> (<local>/<listed> bytes)", sorted by path. An absent
    // file counts as 0 bytes, while a larger one (big.bin, 20 of 10) is not reported. Listed sizes
    // of -1 and 0 are skipped.
    EXPECT_EQ(
        ModelCache::undersizedFiles(remote, repo, std::string("sub")),
        (std::vector<std::string>{"a.bin (5/10 bytes)", "b.bin (0/10 bytes)", "vocab.json (0/1000 bytes)"}));
}

TEST(ModelCacheTest, CreateDirectoryNeverRemovesAFileInTheWay) {
    TempDir dir;
    // Missing parents are created along the way.
    ModelCache::createDirectoryRobustly(dir / "Models" / "repo" / "sub");
    EXPECT_TRUE(fs::is_directory(dir / "Models" / "repo" / "sub"));

    writeFile(dir / "Models" / "other", "someone's file");
    try {
        // A regular file sits where a parent folder belongs; the error names that component, and
        // the file keeps its bytes.
        ModelCache::createDirectoryRobustly(dir / "Models" / "other" / "sub");
        FAIL() << "expected an error";
    } catch (const FileError& e) {
        EXPECT_EQ(e.filePath(), dir / "Models" / "other");
        EXPECT_NE(e.description().find((dir / "Models" / "other").string()), std::string::npos);
    }
    EXPECT_EQ(readFile(dir / "Models" / "other"), "someone's file");
}

TEST(ModelCacheTest, PurgeRemovesTheFolderAndToleratesItsAbsence) {
    TempDir dir;
    writeFile(dir / "repo" / "A.mlmodelc" / "model.json", "{}");
    ModelCache::purgeCorruptedCache(dir / "repo");
    EXPECT_FALSE(present(dir / "repo"));
    // Purging a folder that is already gone must not throw.
    ModelCache::purgeCorruptedCache(dir / "repo");
}

TEST(ModelCacheTest, MissingFileClassification) {
    const auto missing = std::make_error_code(std::errc::no_such_file_or_directory);
    // A filesystem_error counts as missing only for no_such_file_or_directory.
    EXPECT_TRUE(ModelCache::isMissingFile(fs::filesystem_error("x", missing)));
    EXPECT_FALSE(ModelCache::isMissingFile(
        fs::filesystem_error("x", std::make_error_code(std::errc::permission_denied))));
    const auto posix = std::make_exception_ptr(DomainError(FileError::posixDomain, 2));
    // A DomainError counts through a nested underlying error in the POSIX domain with code 2, the
    // errno value of no_such_file_or_directory on POSIX systems. Matching text in a runtime_error
    // does not count.
    EXPECT_TRUE(ModelCache::isMissingFile(DomainError("Other", 1, posix)));
    EXPECT_FALSE(ModelCache::isMissingFile(DomainError("Other", 1)));
    EXPECT_FALSE(ModelCache::isMissingFile(std::runtime_error("no such file")));
}

}  // namespace
}  // namespace vocalith
