#include "Vocalith/Decision/ToviS1Forms/ToviS1FormsPackage.hpp"

#include <random>

#include "Vocalith/Decision/ToviS1Forms/ToviS1FormsError.hpp"

namespace vocalith {

namespace fs = std::filesystem;

namespace {

std::string randomFolderName() {
    std::random_device device;
    std::mt19937_64 generator((static_cast<uint64_t>(device()) << 32) ^ device());
    static const char* digits = "0123456789ABCDEF";
    std::string name;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) name += '-';
        name += digits[generator() % 16];
    }
    return name;
}

bool isInside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace

ToviS1FormsPackage ToviS1FormsPackage::prepare(const fs::path& package) {
    const fs::path resolved = fs::canonical(package);
    bool hasLink = false;
    std::error_code walkError;
    for (fs::recursive_directory_iterator it(resolved, walkError), end; !walkError && it != end; it.increment(walkError)) {
        if (it->is_symlink()) {
            hasLink = true;
            break;
        }
    }
    if (!hasLink) return {resolved, std::nullopt};

    // Walk the links once without writing, so a package that would fail leaves nothing to clean up.
    Budget measured;
    std::set<fs::path> ancestors;
    copyResolvingLinks(resolved, {}, resolved, ancestors, measured, false);

    const fs::path temporary = fs::temp_directory_path() / randomFolderName();
    fs::create_directories(temporary);
    const fs::path destination = temporary / package.filename();
    try {
        Budget budget;
        ancestors.clear();
        copyResolvingLinks(resolved, destination, resolved, ancestors, budget, true);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(temporary, ignored);
        throw;
    }
    return {destination, temporary};
}

void ToviS1FormsPackage::cleanup() const {
    if (!temporaryDirectory) return;
    std::error_code ignored;
    fs::remove_all(*temporaryDirectory, ignored);
}

void ToviS1FormsPackage::copyResolvingLinks(const fs::path& source, const fs::path& destination, const fs::path& root,
                                            std::set<fs::path>& ancestors, Budget& budget, bool write) {
    // Below the resolved package only links need resolving; resolving every entry would walk its whole path again.
    const fs::path resolved = source == root || fs::is_symlink(source) ? fs::canonical(source) : source;
    // A link may name anything on the machine; a package copies only what lies inside itself.
    if (!isInside(resolved, root)) {
        throw ToviS1FormsError::invalidModel("Package contains a symbolic link leading outside the package");
    }
    if (++budget.entries > maximumStagedEntries) throw ToviS1FormsError::invalidModel("Package is too large to stage");
    if (fs::is_directory(resolved)) {
        if (ancestors.contains(resolved)) throw ToviS1FormsError::invalidModel("Package contains a symbolic-link cycle");
        if (ancestors.size() >= maximumStagedDepth) throw ToviS1FormsError::invalidModel("Package is nested too deeply to stage");
        // One set shared down the walk: a copy per level would cost the square of the depth in memory.
        ancestors.insert(resolved);
        if (write) fs::create_directory(destination);
        for (const fs::directory_entry& entry : fs::directory_iterator(resolved)) {
            copyResolvingLinks(entry.path(), destination / entry.path().filename(), root, ancestors, budget, write);
        }
        ancestors.erase(resolved);
        return;
    }
    budget.bytes += static_cast<int64_t>(fs::file_size(resolved));
    if (budget.bytes > maximumStagedBytes) throw ToviS1FormsError::invalidModel("Package is too large to stage");
    if (write) fs::copy_file(resolved, destination);
}

}  // namespace vocalith
