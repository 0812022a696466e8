# Checks of the tools' answers, sourced by the integration scripts (which define fail and work).

# The command's standard output is exactly EXPECTED (a printf format: '\n' ends a line) and its
# exit status 0.
expect_answer() {
  expected=$1
  shift
  "$@" >"$work/answer" 2>"$work/answer.err" || fail "$*: exit $?: $(cat "$work/answer.err")"
  # shellcheck disable=SC2059
  printf "$expected" >"$work/expected"
  cmp -s "$work/expected" "$work/answer" || { diff "$work/expected" "$work/answer"; fail "the answer of $*"; }
}

# As expect_answer, and each line of the answer is one JSON value that a JSON parser reads.
expect_json() {
  expect_answer "$@"
  json_lines <"$work/answer" || fail "not JSON lines: $(cat "$work/answer")"
}

# Every line of standard input parses as JSON, and there is at least one.
json_lines() {
  python3 -c '
import json, sys
lines = sys.stdin.read().split("\n")
if lines[-1] != "" or len(lines) < 2: sys.exit("no whole lines")
for l in lines[:-1]: json.loads(l)
'
}

# The command fails with exit status STATUS and prints no answer, and the last line it wrote on
# standard error is MESSAGE (the library's colour codes aside).
expect_refusal() {
  want=$1 message=$2
  shift 2
  st=0
  "$@" >"$work/answer" 2>"$work/answer.err" || st=$?
  [ "$st" = "$want" ] || fail "$*: exit $st, not $want: $(cat "$work/answer.err")"
  [ ! -s "$work/answer" ] || fail "$*: answered $(cat "$work/answer")"
  last=$(sed 's/\x1b\[[0-9;]*m//g' "$work/answer.err" | tail -n1)
  [ "$last" = "$message" ] || fail "$*: said '$last', not '$message'"
}
