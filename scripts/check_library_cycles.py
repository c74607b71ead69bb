#!/usr/bin/env python3
"""Fails when the project's libraries depend on each other in a circle.

Usage: check_library_cycles.py <build dir>
Reads the target graph CMake writes with --graphviz and reports every strongly connected group
of more than one qel_ target (and every target that links itself)."""
import os
import re
import subprocess
import sys
import tempfile

NODE = re.compile(r'^\s*"(node\d+)"\s*\[\s*label\s*=\s*"([^"]+)"')
EDGE = re.compile(r'^\s*"(node\d+)"\s*->\s*"(node\d+)"')


def read_graph(dot_file):
    names, edges = {}, {}
    with open(dot_file, encoding="utf-8") as f:
        for line in f:
            if m := NODE.match(line):
                names[m.group(1)] = m.group(2).split("\\n")[0]  # an alias follows the name
            elif m := EDGE.match(line):
                edges.setdefault(m.group(1), set()).add(m.group(2))
    graph = {}
    for source, targets in edges.items():
        graph.setdefault(names[source], set()).update(names[t] for t in targets)
    return {name: graph.get(name, set()) for name in names.values()}


def cycles(graph):
    """Tarjan's strongly connected components, iterative; returns the groups that form a cycle."""
    index, low, on_stack, stack, found, counter = {}, {}, set(), [], [], [0]
    for root in graph:
        if root in index:
            continue
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, ())))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1 or node in graph.get(node, ()):
                    found.append(sorted(group))
    return found


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    with tempfile.TemporaryDirectory() as folder:
        dot = os.path.join(folder, "targets.dot")
        subprocess.run(["cmake", f"--graphviz={dot}", build], check=True, stdout=subprocess.DEVNULL)
        graph = read_graph(dot)
    ours = {name: {t for t in targets if t.startswith("qel_")} for name, targets in graph.items()
            if name.startswith("qel_")}
    groups = cycles(ours)
    for group in groups:
        print("library cycle: " + " <-> ".join(group), file=sys.stderr)
    if groups:
        sys.exit(1)
    print(f"library graph: {len(ours)} libraries, no cycle")


if __name__ == "__main__":
    main()
