# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Reads Tests/fuzz/targets.txt into arrays, for the fuzz scripts to source from the project's root:
# targets (in order) and, by name, short, long, seeds, what and options.
# shellcheck shell=bash disable=SC2034
targets=()
declare -A short=() long=() seeds=() what=() options=()
trim() { local s=$1; s=${s#"${s%%[![:space:]]*}"}; printf '%s' "${s%"${s##*[![:space:]]}"}"; }
while IFS='|' read -r name s l sd w o; do
  name=$(trim "$name")
  [[ -z $name || $name == \#* ]] && continue
  targets+=("$name")
  short[$name]=$(trim "$s")
  long[$name]=$(trim "$l")
  seeds[$name]=$(trim "$sd")
  what[$name]=$(trim "$w")
  options[$name]=$(trim "$o")
done <Tests/fuzz/targets.txt
