# Reading the examples of a document, sourced by the document tests. An example is a
# fenced code block whose info string carries the word "example" (run with the other
# examples of its document, in order) or "example=NAME" (taken by name):
#
#   ```sh example=smoke
#   ...
#   ```

# Prints the body of the block marked example=NAME in FILE; fails when there is none.
doc_example() {  # FILE NAME
  awk -v want="example=$2" '
    inside && /^```[ \t]*$/ { inside = 0; found = 1; next }
    inside { print; next }
    /^```/ { n = split(substr($0, 4), words, /[ \t]+/); for (i = 2; i <= n; i++) if (words[i] == want) inside = 1 }
    END { exit found ? 0 : 1 }' "$1" || { echo "$1: no example named $2" >&2; return 1; }
}

# Prints every block of FILE marked plainly "example" as one bash script, in order, each
# block announced with its line number so that a failure names the block. Fails when
# FILE has no such block, or when a block marked neither way is a shell, C++ or Python
# block (every such block in a document is meant to run). A closing fence has no info
# string, so it passes as an opening of nothing.
doc_script() {  # FILE
  awk -v file="$1" '
    inside && /^```[ \t]*$/ { inside = 0; next }
    inside { print; next }
    /^```/ {
      n = split(substr($0, 4), words, /[ \t]+/); marked = 0
      for (i = 2; i <= n; i++) if (words[i] == "example" || words[i] ~ /^example=/) marked = words[i]
      if (marked == "example") { inside = 1; count++; printf "echo \"--- %s:%d\" >&2\n", file, NR; next }
      if (!marked && words[1] ~ /^(sh|bash|cpp|c\+\+|python)$/) { printf "%s:%d: a %s block that no test runs\n", file, NR, words[1] > "/dev/stderr"; bad = 1 }
      next
    }
    END { if (bad) exit 1; if (!count) { printf "%s: no example\n", file > "/dev/stderr"; exit 1 } }' "$1"
}

# Runs SCRIPT with bash in folder DIR, standard input on nothing and every output in
# OUT, in a process group of its own: doc_cleanup (the calling test's EXIT trap) ends
# whatever the examples started and left running, on every path.
doc_groups=()
doc_run() {  # DIR SCRIPT OUT
  local code=0
  (cd "$1" && exec setsid bash -euo pipefail "$2" </dev/null >"$3" 2>&1) &
  doc_groups+=("$!")
  wait "$!" || code=$?
  return "$code"
}
doc_cleanup() {
  local pid
  for pid in "${doc_groups[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
}
