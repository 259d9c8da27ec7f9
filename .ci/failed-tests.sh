# Sourced by .ci/run: when the run ends, however it ends (a failed step under set -e
# included), names the failed tests of every ctest run it made, last, so that they are on the
# one screen of output that is kept.
#
# ctest leaves Testing/Temporary/LastTest.log in the build directory of each run, and
# LastTestsFailed.log when a test failed; a LastTestsFailed.log of an earlier run stays behind
# when a later run passes, so only files written since this run began count.

ci_failed_tests_marker=$(mktemp)

ci_failed_tests_summary() {
  local status=$? ran=0 log dir failed
  echo
  echo "==== Test summary (exit status $status)"
  while IFS= read -r log; do
    ran=1
    dir=${log%/Testing/Temporary/LastTest.log}
    failed=$dir/Testing/Temporary/LastTestsFailed.log
    if [[ -s $failed && $failed -nt $ci_failed_tests_marker ]]; then
      echo "${dir#./}: failed tests:"
      sed 's/^[0-9]*:/  /' "$failed"
    else
      echo "${dir#./}: no test failed"
    fi
  done < <(find . -path ./.git -prune -o -path '*/Testing/Temporary/LastTest.log' \
             -newer "$ci_failed_tests_marker" -print | sort)
  if (( ! ran )); then echo "no tests ran"; fi
  rm -f "$ci_failed_tests_marker"
  return "$status"
}

trap ci_failed_tests_summary EXIT
