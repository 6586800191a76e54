#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace platform::ml::detail {

// LibTorch compiles a program's TorchScript source in-process, by recursion: its lexer over blank and
// comment lines, its parser and compiler over brackets, blocks, elif chains and chains of operators, and
// from one definition into the next, as it compiles a function, method or class the first time the code
// it is compiling names it. A few thousand levels of any of these overflow its stack, and compiling
// takes time in proportion to the operators and items it meets. This reads the sources as LibTorch's
// lexer does (a `# type:` comment is code, a tab is one column) and bounds each kind of nesting, the
// operators and items of a statement and of the whole program, and the longest chain of definitions
// that compiling one can set off, all far above what a model's code needs. It also refuses
// `__setstate__`, which LibTorch would run while loading.
class TorchScriptSourceCheck {
  public:
    // One source file of the program; `path` is its entry name, which gives its module (the entry
    // "model/code/__torch__/a/b.py" holds "__torch__.a.b"). Returns what is wrong, or nothing.
    std::optional<std::string> add(std::string_view path, std::string_view source);
    // Once every file was added: the chains of definitions.
    std::optional<std::string> finish() const;

  private:
    // A class, function or method, or what a file holds outside them.
    struct Definition {
        std::string name;                            // qualified
        std::size_t owner = SIZE_MAX;                // a method's class
        std::vector<std::size_t> methods;            // a class's
        std::unordered_set<std::string> mentions;    // names from "__torch__" on, in lower case
        std::unordered_set<std::string> attributes;  // names read after a dot
    };

    std::vector<Definition> definitions_;
    std::multimap<std::string, std::size_t> byName_;  // classes and functions, by name in lower case
    std::size_t operators_ = 0;
    std::size_t elifs_ = 0;
};

}  // namespace platform::ml::detail
