# Shared by the macOS stand-ins: finds the Mac root and records each call.
# The root is $ZARN_MAC_ROOT, else worked out from where the stand-in lies.
zarn_root() {
  if [ -n "${ZARN_MAC_ROOT:-}" ]; then printf '%s' "$ZARN_MAC_ROOT"; return; fi
  local self; self="$(cd "$(dirname "$0")" && pwd)"
  case "$self" in
    */System/Library/Frameworks/*) printf '%s' "${self%%/System/Library/Frameworks/*}" ;;
    */usr/bin|*/usr/sbin) printf '%s' "${self%/usr/*bin}" ;;
    */bin) printf '%s' "${self%/bin}" ;;
    *) printf '%s' "$self" ;;
  esac
}
# Appends one line to ROOT/var/log/zarn-mac/TOOL.log: the arguments separated by tabs.
zarn_record() {
  local tool="$1"; shift
  local dir; dir="$(zarn_root)/var/log/zarn-mac"
  mkdir -p "$dir" 2>/dev/null || return 0
  local IFS=$'\t'
  printf '%s\n' "$*" >>"$dir/$tool.log"
}
