# SPDX-License-Identifier: GPL-3.0-or-later
# Runs one fuzz target for a bounded time (cmake -P, from the test zr_add_fuzz registers):
# FUZZER, SEEDS (the checked-in seed folder, read only), WORK (a fresh folder for new inputs),
# SECONDS. The run fails on any crash, sanitizer report, slow input or leak libFuzzer reports.
if(NOT IS_DIRECTORY "${SEEDS}")
  message(FATAL_ERROR "no seed folder ${SEEDS}")
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(
  COMMAND "${FUZZER}" -max_total_time=${SECONDS} -seed=1 -timeout=20 -rss_limit_mb=2560
          -print_final_stats=1 "-artifact_prefix=${WORK}/" "${WORK}" "${SEEDS}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result}); the input is in ${WORK}/")
endif()
