#!/usr/bin/env bash
# Writes cmake/startup-order.ld, the list of code sections that the short commands run. The
# release build puts them side by side at the start of the program's code, so that a command's
# start touches a few dozen pages of code instead of a few hundred scattered ones. Run it again
# after changes that move much of the start-up path; a stale list only costs start-up time
# (names it no longer finds are ignored). Installs what it needs: the benchmarks' packages,
# valgrind and python3 among them.
#
#   scripts/startup-order.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/startup-order}
map="$build/vorn-vantor.map"
bash "$root/scripts/deps.sh" "$root/scripts/packages.txt" "$root/scripts/bench-packages.txt"

# Laid out without the list, as the compiler and the libraries leave it.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_TESTS=OFF \
  -DVANTOR_BENCH=ON -DVANTOR_STARTUP_ORDER=OFF "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-Map=$map" >/dev/null
cmake --build "$build" --target vorn-vantor vantor_bench_commands

# The commands run once each under callgrind in the command benchmark's signed-in home, with its
# daemon running, as a user's would be.
profiles=$(mktemp -d /tmp/vantor-startup-order.XXXXXX)
trap 'rm -rf "$profiles"' EXIT
"$build/bench/commands" --tvk "$build/vorn-vantor" --callgrind "$profiles"

python3 - "$map" "$root/cmake/startup-order.ld" "$profiles"/profile.* <<'PY'
import bisect, re, sys

map_path, out_path, profiles = sys.argv[1], sys.argv[2], sys.argv[3:]

# Instruction addresses that ran in the program itself (callgrind's positions, in the file's
# address space).
ran = set()
for path in profiles:
    objects, current, last = {}, "", 0
    for line in open(path):
        head = line[0]
        if head in "0123456789+-*":
            token = line.split()[0]
            if token == "*":
                address = last
            elif token[0] == "+":
                address = last + int(token[1:], 0)
            elif token[0] == "-":
                address = last - int(token[1:], 0)
            else:
                address = int(token, 0)
            last = address
            if current.endswith("/vorn-vantor"):
                ran.add(address)
        elif line.startswith(("ob=", "cob=")):
            m = re.match(r"c?ob=\((\d+)\)(?: (.*))?", line.strip())
            if m.group(2):
                objects[m.group(1)] = m.group(2)
            if line.startswith("ob="):
                current = objects.get(m.group(1), "")

# The input sections of the code's output section, from the link map.
sections, pending, inside = [], None, False
for line in open(map_path):
    line = line.rstrip("\n")
    if re.match(r"^\.\S", line):
        inside = re.match(r"^\.text(\s|$)", line) is not None
        continue
    if not inside:
        continue
    m = re.match(r"^ (\.\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+\S", line)
    if m:
        sections.append((int(m.group(2), 16), int(m.group(3), 16), m.group(1)))
        pending = None
        continue
    m = re.match(r"^ (\.\S+)$", line)
    if m:
        pending = m.group(1)
        continue
    m = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+\S", line)
    if m and pending:
        sections.append((int(m.group(1), 16), int(m.group(2), 16), pending))
        pending = None
sections.sort()
starts = [s[0] for s in sections]

names = []
for address in sorted(ran):
    i = bisect.bisect_right(starts, address) - 1
    if i >= 0 and address < sections[i][0] + sections[i][1]:
        name = sections[i][2]
        # Static constructors are grouped already; a name without a function in it is not ours to
        # move.
        if name.startswith(".text.") and not name.startswith(".text.startup") and name not in names:
            names.append(name)

with open(out_path, "w") as out:
    out.write("/* Made by scripts/startup-order.sh: the code the short commands run, placed before\n"
              "   the rest of the program's code. */\n")
    out.write("SECTIONS\n{\n  .text.short_commands :\n  {\n")
    for name in names:
        out.write(f"    *({name})\n")
    out.write("  }\n}\nINSERT BEFORE .text;\n")
print(f"{out_path}: {len(names)} sections", file=sys.stderr)
PY
