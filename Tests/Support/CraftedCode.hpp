#pragma once

#include <string>

namespace quillet::test::crafted {

// TorchScript code that LibTorch's compiler recurses or spends time through, for the tests of the bounds
// on a model's code. Each is methods to append to a class of a committed model's code.

inline std::string indent(int columns) {
    return std::string(static_cast<std::size_t>(columns), ' ');
}

// A method whose type comment, which the compiler parses as its signature, nests `depth` brackets.
inline std::string typeCommentBrackets(int depth) {
    return "  def deep(self, x):\n    # type: (" + std::string(static_cast<std::size_t>(depth), '(') +
           "Tensor" + std::string(static_cast<std::size_t>(depth), ')') + ") -> Tensor\n    return x\n";
}

// A method whose type comment puts `count` minus signs before its return type.
inline std::string typeCommentOperators(int count) {
    return "  def deep(self, x):\n    # type: (Tensor) -> " +
           std::string(static_cast<std::size_t>(count), '-') + "Tensor\n    return x\n";
}

// A method of `depth` nested blocks, each indented by one more tab: one column to the compiler.
inline std::string blocksByTabs(int depth) {
    std::string code = "  def deep(self) -> int:\n";
    for (int i = 0; i <= depth; ++i) {
        code += "    " + std::string(static_cast<std::size_t>(i), '\t') +
                (i < depth ? "if self.training:\n" : "return 1\n");
    }
    return code + "    return 0\n";
}

// A method that builds a tuple of `count` items.
inline std::string tupleOf(int count) {
    std::string items;
    for (int i = 0; i < count; ++i) items += "1,";
    return "  def big(self) -> int:\n    t = (" + items + ")\n    return 1\n";
}

// `length` methods, each calling the next: the compiler compiles each inside the last. `callee` writes
// how a method names the next (by default `self.a<k>`).
inline std::string methodChain(int length, std::string (*callee)(int) = nullptr) {
    std::string code;
    for (int k = 0; k < length; ++k) {
        const std::string next = callee ? callee(k + 1) : "self.a" + std::to_string(k + 1);
        code += "  def a" + std::to_string(k) + "(self, x):\n    return " + next + "(x)\n";
    }
    return code + "  def a" + std::to_string(length) + "(self, x):\n    return x\n";
}

// The module "code/__torch__/m.py" of `length` classes, each method naming the next class only in a
// string annotation and calling its method: the compiler compiles each inside the last. A method that
// sets the chain off, to append to a class.
inline std::string classesNamedInStrings(int length) {
    std::string code;
    for (int k = 0; k < length; ++k) {
        code += "class C" + std::to_string(k) + ":\n  def f(self, o: \"__torch__.m.C" +
                std::to_string(k + 1) + "\") -> int:\n    return o.f(o)\n";
    }
    return code + "class C" + std::to_string(length) + ":\n  def f(self, o: int) -> int:\n    return 1\n";
}
inline const std::string kFirstNamedClassCalled =
    "  def z(self, o: __torch__.m.C0) -> int:\n    return o.f(o)\n";

// `count` blank lines, then a method: the compiler's lexer recurses once for each.
inline std::string blankLines(int count) {
    return std::string(static_cast<std::size_t>(count), '\n') + "  def x(self) -> int:\n    return 1\n";
}

// `levels` methods d0, d1, ..., each calling the next twice: inlined into d0, 2^levels copies of the last.
inline std::string doublingCalls(int levels) {
    std::string code;
    for (int k = 0; k < levels; ++k) {
        const std::string next = "(self).d" + std::to_string(k + 1) + "()";
        code += "  def d" + std::to_string(k) + "(self) -> int:\n    return " + next + " + " + next + "\n";
    }
    return code + "  def d" + std::to_string(levels) + "(self) -> int:\n    return self.width\n";
}

// `levels` methods d0, d1, ..., each calling the next from inside `blocks` nested blocks: inlined into
// d0, blocks nested levels × blocks deep.
inline std::string callsInsideBlocks(int levels, int blocks) {
    std::string code;
    for (int k = 0; k <= levels; ++k) {
        code += "  def d" + std::to_string(k) + "(self) -> int:\n";
        if (k == levels) {
            code += "    return 1\n";
            continue;
        }
        for (int i = 0; i < blocks; ++i) code += indent(4 + i) + "if self.training:\n";
        code += indent(4 + blocks) + "return (self).d" + std::to_string(k + 1) + "()\n    return 0\n";
    }
    return code;
}

// The committed Decoder's code with its forward calling `method` of its class first.
inline std::string decoderForwardCalling(std::string code, const std::string& method) {
    const std::string end = "    return _3\n";
    const auto at = code.find(end);
    if (at != std::string::npos) code.insert(at, "    _9 = (self)." + method + "()\n");
    return code;
}

// A program at every bound of the code check at once, its deepest recursions stacked on one path: a
// chain of `levels` methods, each calling the next from inside 62 nested loops, 60 nested calls and
// `ternaries` nested conditional expressions (the deepest recursion of the compiler for what the check
// counts of them); the last calls a function of another module (`deepModule`, at
// "code/__torch__/deep.py") that the compiler then parses and compiles at the deepest point, which holds
// the longest run of blank lines, 62 nested blocks around 250 elif branches, 63 nested brackets and a
// type comment nesting 62 types. At the defaults it is just within every bound; one more level or 3 more
// conditional expressions are not.
struct ProgramAtTheBounds {
    std::string methods;
    std::string deepModule;
};

inline ProgramAtTheBounds programAtTheBounds(int levels = 61, int ternaries = 226) {
    ProgramAtTheBounds program;
    std::string conditions;
    for (int i = 0; i < ternaries; ++i) conditions += "1 if 1 else ";
    for (int k = 0; k < levels; ++k) {
        program.methods += "  def a" + std::to_string(k) + "(self) -> int:\n";
        for (int i = 0; i < 62; ++i) program.methods += indent(4 + i) + "while True:\n";
        std::string call = "(self).a" + std::to_string(k + 1) + "()";
        for (int i = 0; i < 60; ++i) call = "int(" + call + ")";
        program.methods += indent(66) + "return " + conditions + call + "\n    return 0\n";
    }
    program.methods +=
        "  def a" + std::to_string(levels) + "(self) -> int:\n    return __torch__.deep.f(1)\n";

    std::string& deep = program.deepModule;
    deep = std::string(2040, '\n') + "def f(x: int) -> int:\n";
    for (int i = 0; i < 62; ++i) deep += indent(2 + i) + "if x > 0:\n";
    const std::string inner = indent(64);
    deep += inner + "if x == 0:\n" + inner + "  return 0\n";
    for (int i = 1; i < 250; ++i) {
        deep +=
            inner + "elif x == " + std::to_string(i) + ":\n" + inner + "  return " + std::to_string(i) + "\n";
    }
    deep += inner + "return " + std::string(63, '(') + "x" + std::string(63, ')') + "\n  return 1\n";
    std::string nested = "int";
    for (int i = 0; i < 62; ++i) nested = "List[" + nested + "]";
    deep += "def g(x):\n  # type: (" + nested + ") -> int\n  return 1\n";
    return program;
}

}  // namespace quillet::test::crafted
