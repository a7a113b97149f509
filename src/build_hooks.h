/*
 * What the test builds change in the decoder. The in-process fuzzer and
 * its replay (DECOMPRIMA_INTERCEPT_FATAL_STOP) take a fatal stop and the
 * nodes through hooks of the harness; the fuzz build counts the hard
 * paths (DECOMPRIMA_COUNT_EDGES) so that its tests can show they are
 * reached. The shipped build has none of it.
 */
#ifndef DECOMPRIMA_BUILD_HOOKS_H
#define DECOMPRIMA_BUILD_HOOKS_H

#include <cstddef>

#ifdef DECOMPRIMA_INTERCEPT_FATAL_STOP
/* Takes the fatal stop instead of the process exit; must not return. */
[[noreturn]] void decomprima_fatal_stop_hook(int status);
/* The in-process build takes its nodes from the harness, which recycles
   them instead of paying 4096 heap calls per decode. */
void *decomprima_node_alloc_hook(size_t size);
void decomprima_node_free_hook(void *node);
#endif

#ifdef DECOMPRIMA_COUNT_EDGES
extern unsigned long edge_refills, edge_slides, edge_walks, edge_chunks;
#  define count_edge(counter) (++(counter))
#else
#  define count_edge(counter) ((void)0)
#endif

#endif /* DECOMPRIMA_BUILD_HOOKS_H */
