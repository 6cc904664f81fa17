#!/usr/bin/env python3
"""Where a message's instructions go: the self cost of a callgrind profile, grouped by the code it
belongs to, per message.

usage: bench/pipeline/where.py PROFILE MESSAGES
PROFILE is one that `KEEP_PROFILE=path bench/pipeline/instructions.sh` kept (path.LABEL), MESSAGES
the number of messages it counted (COUNT, or FLEET_COUNT for the whole fleet). Prints one line per
group, "group<TAB>instructions per message", then the total. A function goes to the first group
whose pattern its line (file, function, object) matches; code that Beast, Asio or the standard
library inlined into a function of ours counts as that function's.
"""
import re
import subprocess
import sys

GROUPS = [
    ("TLS (OpenSSL)", r"libssl|libcrypto|asio::ssl"),
    ("Beast: HTTP reads and writes", r"boost::beast"),
    ("JSON decode", r"boost::json|MessageBuilder|DecodeBounded|rfc3339|TextArena"),
    ("malloc / free / new / delete", r"malloc|_int_free|free\b|operator new|operator delete|arena\.c"),
    ("logging", r"logging::|fmt::|SecondText|AppendJsonString"),  # the JSON writer: log lines
    ("logic calculations", r"logic_tavo|logic_generic"),
    ("store", r"device_status_store"),
    ("translation, CIP body, HAL client", r"hal_tavo|hal_generic|EncodeStringObject|TypedValue"),
    ("HTTP server, router, intake, loader", r"http::|device_status::|mssupport|app::|watch::"),
    ("Asio: coroutines, channels, scheduler, reactor", r"boost::asio"),
    ("libc strings, locks, time", r"libc\.so|pthread|mem(cpy|move|cmp|set)|strlen|clock_gettime|vdso"),
]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    path, count = sys.argv[1], int(sys.argv[2])
    lines = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", path],
                           capture_output=True, text=True, check=True).stdout.splitlines()
    sums = {name: 0 for name, _ in GROUPS}
    sums["other"] = 0
    program = None
    in_table = False
    for line in lines:
        entry = re.match(r"^\s*([\d,]+)\s+\([^)]*\)\s+(.*)$", line)
        if entry and "PROGRAM TOTALS" in entry.group(2):
            program = int(entry.group(1).replace(",", ""))
            continue
        if "file:function" in line:
            in_table = True
            continue
        if not in_table:
            continue
        if line.startswith("--") and sum(sums.values()) > 0:
            break  # the end of the function table
        if not entry:
            continue
        cost, text = int(entry.group(1).replace(",", "")), entry.group(2)
        if program is not None and cost >= 0.9 * program:
            continue  # the thread's outer frames, which a dump lists with their callees' cost
        group = next((name for name, pattern in GROUPS if re.search(pattern, text)), "other")
        sums[group] += cost
    for name in [name for name, _ in GROUPS] + ["other"]:
        print(f"{name}\t{sums[name] // count}")
    print(f"total\t{sum(sums.values()) // count}")


if __name__ == "__main__":
    main()
