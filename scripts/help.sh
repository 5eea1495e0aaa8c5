# Sourced by the shell scripts beside it before they do any work: with
# --help or -h, prints the script's opening comment, which is its help, and
# exits; with any other argument, says so and exits 2.
case "${1-}" in
  '') ;;
  -h | --help)
    sed -n '2,/^set -euo pipefail$/{/^#/s/^# \{0,1\}//p}' "$0"
    exit 0 ;;
  *)
    echo "$(basename "$0") takes no arguments; --help says what it does" >&2
    exit 2 ;;
esac
