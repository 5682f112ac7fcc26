// SPDX-License-Identifier: GPL-3.0-or-later
/* jemalloc's settings for the programs that link it (zr_use_jemalloc in the top CMakeLists.txt):
 * pages freed by the program go back to the system after a second instead of ten, so that a long
 * index does not keep what each commit released (peak memory of a full index of 94,000 files:
 * 331 MiB instead of 374). MALLOC_CONF in the environment still overrides it. */
const char* malloc_conf = "dirty_decay_ms:1000,muzzy_decay_ms:0";
