#include "Platform/ML/SourceCheck.hpp"

#include <algorithm>
#include <utility>

namespace platform::ml::detail {

namespace {

constexpr int kSourceMaxBrackets = 64;
constexpr std::size_t kSourceMaxBlocks = 64;
// Operators and items in one statement: each operator may put one more level on the trees LibTorch builds
// from it, and a literal of n items costs it time that grows faster than n (260,000 took 16 s).
constexpr std::size_t kSourceMaxStatementOperators = 1024;
constexpr std::size_t kSourceMaxElifs = 256;
// In all the sources of a program: the largest model's code holds some 9,000, and 70,000 took LibTorch
// 20 s to compile.
constexpr std::size_t kSourceMaxOperators = 32768;
// LibTorch's lexer recurses once for each line break, comment and line continuation between two tokens.
constexpr std::size_t kSourceMaxSkips = 2048;
// Definitions compiled one inside another; the committed models chain at most 9.
constexpr std::size_t kSourceMaxChain = 64;
// Links between definitions, which the chain search walks.
constexpr std::size_t kSourceMaxLinks = std::size_t{1} << 22;

// What LibTorch's lexer skips inside a line, each one column of indentation.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// LibTorch finds a module's file by name without regard to case; names here are compared the same way.
std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// A string literal's text as the parser reads it, close enough to tell a name: an octal escape is its
// character, and any other escaped character is taken for itself.
std::string literalText(std::string_view quoted) {
    std::string text;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        if (quoted[i] != '\\' || i + 1 == quoted.size()) {
            text += quoted[i];
            continue;
        }
        unsigned value = 0;
        std::size_t digits = 0;
        while (digits < 3 && i + 1 < quoted.size() && quoted[i + 1] >= '0' && quoted[i + 1] <= '7') {
            value = value * 8 + static_cast<unsigned>(quoted[++i] - '0');
            ++digits;
        }
        text += digits > 0 ? static_cast<char>(value) : quoted[++i];
    }
    return text;
}

// "model/code/__torch__/a/b.py" holds the module "__torch__.a.b".
std::string moduleOf(std::string_view path) {
    std::string module(path);
    for (std::size_t at = 0; (at = lowerCase(module).find("code/", at)) != std::string::npos; ++at) {
        if (at == 0 || module[at - 1] == '/') {
            module.erase(0, at + 5);
            break;
        }
    }
    if (lowerCase(module).ends_with(".py")) module.resize(module.size() - 3);
    std::replace(module.begin(), module.end(), '/', '.');
    return module;
}

}  // namespace

std::optional<std::string> TorchScriptSourceCheck::add(std::string_view path, std::string_view source) {
    const auto at = [&](std::size_t i) {
        return "at line " +
               std::to_string(
                   1 + std::count(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(i), '\n'));
    };
    const std::string module = moduleOf(path);
    const auto define = [&](std::string name, std::size_t owner) {
        const std::size_t index = definitions_.size();
        Definition definition;
        definition.name = std::move(name);
        definition.owner = owner;
        if (owner == SIZE_MAX) {
            byName_.emplace(lowerCase(definition.name), index);
        } else {
            definitions_[owner].methods.push_back(index);
        }
        definitions_.push_back(std::move(definition));
        return index;
    };
    // What the file holds outside its classes and functions.
    const std::size_t outside = definitions_.size();
    definitions_.push_back(Definition{module, SIZE_MAX, {}, {}, {}});
    std::size_t current = outside;
    std::size_t currentClass = SIZE_MAX;

    int brackets = 0;
    std::size_t operators = 0;
    std::size_t skips = 0;
    std::vector<std::size_t> indents;
    bool lineStart = true;
    // The dotted name from "__torch__" being read, and whether a dot came last.
    std::string chain;
    bool afterDot = false;
    // The text of the string literals read in a row, which LibTorch joins into one. It names what code
    // does: a method for `getattr(self, "name")`, a class for an annotation `"__torch__.a.B"`.
    std::string literal;
    const auto endChain = [&] {
        if (!chain.empty()) definitions_[current].mentions.insert(chain);
        chain.clear();
        afterDot = false;
    };
    const auto word = [&](std::size_t from) {
        std::size_t end = from;
        while (end < source.size() && isWordCharacter(source[end])) ++end;
        return source.substr(from, end - from);
    };
    const auto skipped = [&](std::size_t i) -> std::optional<std::string> {
        if (++skips <= kSourceMaxSkips) return std::nullopt;
        return "holds more than " + std::to_string(kSourceMaxSkips) + " blank lines and comments in a row " +
               at(i);
    };
    const auto tooManyOperators = [&](std::size_t i) {
        if (operators_ > kSourceMaxOperators) {
            return "brings the program's code to more than " + std::to_string(kSourceMaxOperators) +
                   " operators or items " + at(i);
        }
        return "holds a statement of more than " + std::to_string(kSourceMaxStatementOperators) +
               " operators or items " + at(i);
    };
    const auto countOperator = [&] {
        return ++operators > kSourceMaxStatementOperators || ++operators_ > kSourceMaxOperators;
    };

    // Names in literals cost the compiler what they cost in code: each dot is counted as an operator.
    const auto endLiteral = [&]() -> bool {
        if (literal.empty()) return false;
        const std::string lower = lowerCase(literal);
        literal.clear();
        if (definitions_[current].owner != SIZE_MAX &&
            std::all_of(lower.begin(), lower.end(), isWordCharacter)) {
            definitions_[current].attributes.insert(lower);
        }
        for (auto from = lower.find("__torch__"); from != std::string::npos;
             from = lower.find("__torch__", from)) {
            auto end = from;
            for (; end < lower.size() && (isWordCharacter(lower[end]) || lower[end] == '.'); ++end) {
                if (lower[end] == '.' && countOperator()) return true;
            }
            definitions_[current].mentions.insert(lower.substr(from, end - from));
            from = end;
        }
        return false;
    };

    for (std::size_t i = 0; i < source.size();) {
        const char c = source[i];
        if (lineStart && brackets == 0) {
            std::size_t width = 0;
            std::size_t j = i;
            for (; j < source.size() && isBlank(source[j]); ++j) ++width;
            lineStart = false;
            i = j;
            const bool typeComment = source.substr(j, 7) == "# type:";
            if (j == source.size() || source[j] == '\n' || (source[j] == '#' && !typeComment)) continue;
            if (indents.empty()) indents.push_back(width);
            while (width < indents.back() && indents.size() > 1) indents.pop_back();
            if (width > indents.back()) indents.push_back(width);
            if (indents.size() - 1 > kSourceMaxBlocks) {
                return "nests blocks more than " + std::to_string(kSourceMaxBlocks) + " deep " + at(i);
            }
            // Each top-level class or function, and each method of a class, is a definition of its own.
            const std::string_view first = word(j);
            std::size_t k = j + first.size();
            while (k < source.size() && isBlank(source[k])) ++k;
            const std::string name(word(k));
            const bool defines = (first == "class" || first == "def") && !name.empty();
            if (indents.size() == 1) {
                currentClass = SIZE_MAX;
                current = defines ? define(module + "." + name, SIZE_MAX) : outside;
                if (defines && first == "class") currentClass = current;
            } else if (indents.size() == 2 && currentClass != SIZE_MAX) {
                current = first == "def" && defines
                              ? define(definitions_[currentClass].name + "." + name, currentClass)
                              : currentClass;
            }
            continue;
        }
        if (c == '\n') {
            if (auto fault = skipped(i)) return fault;
            if (brackets == 0) {
                if (endLiteral()) return tooManyOperators(i);
                endChain();
                operators = 0;
                lineStart = true;
            }
            ++i;
            continue;
        }
        if (c == '\\' && i + 1 < source.size() && source[i + 1] == '\n') {
            if (auto fault = skipped(i)) return fault;
            i += 2;
            continue;
        }
        if (isBlank(c)) {
            ++i;
            continue;
        }
        if (c == '#' && source.substr(i, 7) != "# type:") {
            if (auto fault = skipped(i)) return fault;
            while (i < source.size() && source[i] != '\n') ++i;
            continue;
        }
        skips = 0;
        if (c != '"' && c != '\'' && endLiteral()) return tooManyOperators(i);
        if (c == '#') {
            // A type comment is code to LibTorch: at the head of a function it parses what follows as the
            // function's signature.
            endChain();
            if (countOperator()) return tooManyOperators(i);
            i += 7;
            continue;
        }
        if (c == '"' || c == '\'') {
            endChain();
            const bool triple = source.substr(i, 3) == std::string(3, c);
            const std::size_t quote = triple ? 3 : 1;
            std::size_t j = i + quote;
            for (;; ++j) {
                if (j >= source.size() || (!triple && source[j] == '\n')) {
                    return "holds a text that never ends " + at(i);
                }
                if (source[j] == '\\') {
                    ++j;
                    continue;
                }
                if (source[j] == c && (!triple || source.substr(j, 3) == std::string(3, c))) break;
            }
            literal += literalText(source.substr(i + quote, j - i - quote));
            i = j + quote;
            continue;
        }
        if (isWordCharacter(c)) {
            const std::string_view text = word(i);
            if (text == "__setstate__") {
                return "defines __setstate__, code that would run while the model loads " + at(i);
            }
            if (text == "elif" && ++elifs_ > kSourceMaxElifs) {
                return "brings the program's code to more than " + std::to_string(kSourceMaxElifs) +
                       " elif branches " + at(i);
            }
            const bool keywordOperator = text == "not" || text == "and" || text == "or" || text == "if" ||
                                         text == "else" || text == "is" || text == "in" || text == "lambda";
            if (keywordOperator && countOperator()) return tooManyOperators(i);
            // Only what a method reads after a dot and names from "__torch__" on are kept.
            if (afterDot) {
                const bool method = definitions_[current].owner != SIZE_MAX;
                if (method || !chain.empty()) {
                    const std::string lower = lowerCase(text);
                    if (method) definitions_[current].attributes.insert(lower);
                    if (!chain.empty()) chain += "." + lower;
                }
                afterDot = false;
            } else {
                endChain();
                if (text.size() == 9 && lowerCase(text) == "__torch__") chain = "__torch__";
            }
            i += text.size();
            continue;
        }
        if (c == '.') {
            if (countOperator()) return tooManyOperators(i);
            afterDot = true;
            ++i;
            continue;
        }
        endChain();
        if (c != ';' && c != ':' && c != ')' && c != ']' && c != '}' && countOperator())
            return tooManyOperators(i);
        if (c == '(' || c == '[' || c == '{') {
            if (++brackets > kSourceMaxBrackets) {
                return "nests brackets more than " + std::to_string(kSourceMaxBrackets) + " deep " + at(i);
            }
        } else if ((c == ')' || c == ']' || c == '}') && brackets > 0) {
            --brackets;
        }
        ++i;
    }
    if (endLiteral()) return tooManyOperators(source.size());
    endChain();
    return std::nullopt;
}

// LibTorch imports a class with its methods, and compiles a function, method or class the first time the
// code it compiles names it: a function or class by its qualified name (in code or in a string literal),
// a method of the same class by its name after a dot or in a string literal (getattr). Each such name is
// a link here, and the longest path of links bounds how deep one compilation can set off the next. Links
// may loop (a class named in its own methods' code); a loop counts as deep as all it holds.
std::optional<std::string> TorchScriptSourceCheck::finish() const {
    std::vector<std::vector<std::size_t>> links(definitions_.size());
    // A name that only heads other names (a module) links to all of them through a node of its own.
    std::map<std::string, std::size_t> heads;
    std::size_t linkCount = 0;
    const auto link = [&](std::size_t from, std::size_t to) {
        links[from].push_back(to);
        ++linkCount;
    };
    for (std::size_t d = 0; d < definitions_.size(); ++d) {
        const Definition& definition = definitions_[d];
        for (const std::size_t method : definition.methods) link(d, method);
        const std::size_t ownClass = definition.owner == SIZE_MAX ? d : definition.owner;
        for (const std::string& mention : definition.mentions) {
            for (std::size_t end = 0; end != std::string::npos;) {
                end = mention.find('.', end + 1);
                const auto [first, last] = byName_.equal_range(mention.substr(0, end));
                for (auto named = first; named != last; ++named) {
                    if (named->second != d && named->second != ownClass) link(d, named->second);
                }
            }
            const std::string under = mention + ".";
            auto named = byName_.lower_bound(under);
            if (named == byName_.end() || !named->first.starts_with(under)) continue;
            auto [head, added] = heads.emplace(mention, links.size());
            if (added) {
                links.emplace_back();
                for (; named != byName_.end() && named->first.starts_with(under); ++named) {
                    link(head->second, named->second);
                }
            }
            link(d, head->second);
        }
        if (definition.owner != SIZE_MAX) {
            const Definition& owner = definitions_[definition.owner];
            for (const std::size_t method : owner.methods) {
                const std::string name = lowerCase(definitions_[method].name.substr(owner.name.size() + 1));
                if (method != d && definition.attributes.count(name)) link(d, method);
            }
        }
        if (linkCount > kSourceMaxLinks) {
            return "the program's code names its definitions more than " + std::to_string(kSourceMaxLinks) +
                   " times";
        }
    }

    // Tarjan's strongly connected components, without recursion: a component is complete only after every
    // component it links to, so its depth is its own definitions plus the deepest of theirs.
    const std::size_t count = links.size();
    constexpr std::size_t unseen = SIZE_MAX;
    std::vector<std::size_t> order(count, unseen);
    std::vector<std::size_t> low(count);
    std::vector<std::size_t> component(count, unseen);
    std::vector<std::size_t> depths;
    std::vector<std::size_t> open;
    std::vector<char> isOpen(count, 0);
    std::vector<std::pair<std::size_t, std::size_t>> walk;  // node, next link to follow
    std::size_t visited = 0;
    std::size_t deepest = 0;
    std::size_t deepestFrom = 0;
    const auto enter = [&](std::size_t node) {
        order[node] = low[node] = visited++;
        open.push_back(node);
        isOpen[node] = 1;
        walk.emplace_back(node, 0);
    };
    for (std::size_t root = 0; root < count; ++root) {
        if (order[root] != unseen) continue;
        enter(root);
        while (!walk.empty()) {
            const std::size_t node = walk.back().first;
            if (walk.back().second < links[node].size()) {
                const std::size_t to = links[node][walk.back().second++];
                if (order[to] == unseen) {
                    enter(to);
                } else if (isOpen[to]) {
                    low[node] = std::min(low[node], order[to]);
                }
                continue;
            }
            walk.pop_back();
            if (!walk.empty()) low[walk.back().first] = std::min(low[walk.back().first], low[node]);
            if (low[node] != order[node]) continue;
            const std::size_t id = depths.size();
            const auto from = std::find(open.rbegin(), open.rend(), node).base() - 1;
            std::size_t own = 0;
            for (auto member = from; member != open.end(); ++member) {
                component[*member] = id;
                isOpen[*member] = 0;
                if (*member < definitions_.size()) ++own;
            }
            std::size_t below = 0;
            for (auto member = from; member != open.end(); ++member) {
                for (const std::size_t to : links[*member]) {
                    if (component[to] != id) below = std::max(below, depths[component[to]]);
                }
            }
            depths.push_back(own + below);
            if (depths.back() > deepest) {
                deepest = depths.back();
                deepestFrom = node;
            }
            open.erase(from, open.end());
        }
    }
    if (deepest > kSourceMaxChain) {
        const std::string name =
            deepestFrom < definitions_.size() ? definitions_[deepestFrom].name : "a module";
        return "compiling '" + name + "' sets off " + std::to_string(deepest) +
               " definitions one inside another, more than " + std::to_string(kSourceMaxChain);
    }
    return std::nullopt;
}

}  // namespace platform::ml::detail
