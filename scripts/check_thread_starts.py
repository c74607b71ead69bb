#!/usr/bin/env python3
"""Fails when code under src/ outside the platform layer starts a thread on its own.

Usage: check_thread_starts.py [source dir, default: src next to this script] | --self-test

A thread the project starts must begin in platform::start_thread (or run its body through
platform::with_signal_stack): only then has it an alternate signal stack, without which its
stack overflow never reaches the crash guard and leaves no dump. So outside src/platform/ this
check reports, in C++ sources with comments and string literals left out:
  - a std::thread or std::jthread built with arguments (std::thread(f), std::thread t(f),
    std::thread t{f}, new std::thread(f), make_unique/make_shared<std::thread>(f));
  - emplace_back/emplace of a callable into a container of them (std::vector<std::thread> v;
    v.emplace_back(f)), unless what goes in is a start_thread(...) result;
  - std::async whose arguments do not pass the body through with_signal_stack.
A default-built std::thread (a member that start_thread's result is moved into) starts nothing.
The exceptions, each with its reason, are in EXCEPTIONS below."""
import fnmatch
import os
import re
import sys

# (pattern of the path under src/, reason)
EXCEPTIONS = [
    ("platform/*", "the platform layer is where start_thread itself lives and starts threads"),
    ("*_test.cc",
     "a test's threads are joined inside the test and a fault on them fails the test where the "
     "test runner reports it; no dump is wanted from them, and the tests of the signal stack and "
     "of the crash guard's dumps start their threads through start_thread on purpose"),
    ("*/testing/*",
     "test doubles and test programs, built only into test executables (never into a production "
     "library), for the reason of the tests that use them"),
]

THREAD = r"std::j?thread\b"
BUILT = re.compile(
    r"(?:\bnew\s+)?" + THREAD + r"\s*(?:[A-Za-z_]\w*\s*)?(?P<open>[({])")
MADE = re.compile(r"\bmake_(?:unique|shared)\s*<\s*" + THREAD + r"\s*>\s*(?P<open>\()")
CONTAINER = re.compile(r"<\s*" + THREAD + r"\s*>\s*>?\s*(?:&\s*)?(?P<name>[A-Za-z_]\w*)\s*[;={(]")
ASYNC = re.compile(r"\bstd::async\s*(?P<open>\()")
STARTED = re.compile(r"^\s*(?:(?:qel::)?(?:platform|p)::)?start_thread\s*\(")


HEX = set("0123456789abcdefABCDEF")


def strip(text):
    """The text with comments and string and character literals blanked (lines kept)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif (m := re.compile(r'R"([^()\\\s]{0,16})\(').match(text, i)) and (i == 0 or not text[i - 1].isalnum()):
            end = text.find(")" + m.group(1) + '"', m.end())
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c in "\"'" and not (c == "'" and 0 < i < n - 1 and text[i - 1] in HEX and text[i + 1] in HEX):
            # (a quote between digits, 1'000, is a digit separator)
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def arguments(text, open_at):
    """The text between the bracket at open_at and its partner."""
    closing = {"(": ")", "{": "}"}[text[open_at]]
    depth, j = 0, open_at
    while j < len(text):
        if text[j] in "({[":
            depth += 1
        elif text[j] in ")}]":
            depth -= 1
            if depth == 0:
                break
        j += 1
    return text[open_at + 1:j] if text[j:j + 1] == closing or depth == 0 else text[open_at + 1:]


def findings(text):
    """(line, what) for every thread this source starts itself."""
    code = strip(text)
    line_of = lambda at: code.count("\n", 0, at) + 1
    found = []
    for pattern in (BUILT, MADE):
        for m in pattern.finditer(code):
            if arguments(code, m.start("open")).strip():
                found.append((line_of(m.start()), "a std::thread started directly: use platform::start_thread"))
    for m in CONTAINER.finditer(code):
        for use in re.finditer(r"\b" + re.escape(m.group("name")) + r"\s*(?:\.|->)\s*emplace(?:_back)?\s*(?P<open>\()",
                               code):
            if not STARTED.match(arguments(code, use.start("open"))):
                found.append((line_of(use.start()), "a std::thread started in a container: emplace platform::start_thread(...)"))
    for m in ASYNC.finditer(code):
        if "with_signal_stack" not in arguments(code, m.start("open")):
            found.append((line_of(m.start()), "std::async without platform::with_signal_stack around its body"))
    return sorted(set(found))


def exception_for(relative):
    for pattern, reason in EXCEPTIONS:
        if fnmatch.fnmatch(relative, pattern):
            return reason
    return None


def check_tree(source):
    failures = []
    for folder, _, files in os.walk(source):
        for name in sorted(files):
            if not name.endswith((".cc", ".h", ".cpp", ".hpp", ".inc")):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, source).replace(os.sep, "/")
            if exception_for(relative):
                continue
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                for line, what in findings(f.read()):
                    failures.append(f"src/{relative}:{line}: {what}")
    return failures


SELF_TEST = [  # (source, lines reported)
    ("std::thread t([] {});", [1]),
    ("auto t = std::thread(work, 1);", [1]),
    ("std::jthread t{work};", [1]),
    ("auto* t = new std::thread(work);", [1]),
    ("auto t = std::make_unique<std::thread>(work);", [1]),
    ("std::vector<std::thread> v;\nv.emplace_back([] {});", [2]),
    ("std::vector<std::thread> v;\nv.emplace_back(platform::start_thread(work));", []),
    ("auto f = std::async(std::launch::async, [] {});", [1]),
    ("auto f = std::async(std::launch::async, platform::with_signal_stack(work));", []),
    ("std::thread worker_;\nstd::thread t = platform::start_thread(work);\nstd::thread{};", []),
    ("auto n = std::thread::hardware_concurrency(); std::thread::id id;", []),
    ("// std::thread t(work);\n/* std::thread(work) */ const char* s = \"std::thread(x)\";", []),
    ('auto s = R"(std::thread t(work);)";\nstd::thread t(work);', [2]),
]


def self_test():
    wrong = []
    for source, lines in SELF_TEST:
        got = [line for line, _ in findings(source)]
        if got != lines:
            wrong.append(f"{source!r}: reported lines {got}, expected {lines}")
    if exception_for("app/x_test.cc") is None or exception_for("app/x.cc") is not None or \
            exception_for("app/testing/x.h") is None or exception_for("app/x_testing.cc") is not None:
        wrong.append("the exceptions do not match as listed")
    return wrong


def main():
    if sys.argv[1:] == ["--self-test"]:
        wrong = self_test()
        for w in wrong:
            print("check_thread_starts self-test:", w, file=sys.stderr)
        return 1 if wrong else 0
    source = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    failures = check_tree(source)
    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        print("Threads outside src/platform/ begin in platform::start_thread, which gives them a signal stack "
              "(or add an exception with its reason to scripts/check_thread_starts.py)", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
