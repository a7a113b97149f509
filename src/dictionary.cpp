/*
 * Dictionary: set-up, reset, release, the filling of the nodes from the
 * side tables and the walk that emits a string from its nodes. It writes
 * its own variables, the tables' literal entries at set-up (start_tables)
 * and the bytes of a walked string.
 */
#include "dictionary.h"

#include "branch_hints.h"

#include "build_hooks.h"

#include <cstdlib>

p_dic_link dictionary[index_dic_max];
uint32_t index_dic;
uint32_t nodes_filled;
uint8_t bit_counter_decoding;
uint16_t entry_prefix[index_dic_max + 4];

#ifdef DECOMPRIMA_COUNT_EDGES
unsigned long edge_walks;
#endif

static p_dic_link allocate_node()
{
#ifdef DECOMPRIMA_INTERCEPT_FATAL_STOP
    return static_cast<p_dic_link>(decomprima_node_alloc_hook(sizeof(t_dic_link)));
#else
    return static_cast<p_dic_link>(malloc(sizeof(t_dic_link)));
#endif
}

static void release_node(p_dic_link node)
{
#ifdef DECOMPRIMA_INTERCEPT_FATAL_STOP
    decomprima_node_free_hook(node);
#else
    free(node);
#endif
}

bool init_dictionary1()
{
    for (uint32_t code = 0; code < index_dic_max; code++) {
        dictionary[code] = allocate_node();
        if (dictionary[code] == nullptr) {
            while (code > 0)
                release_node(dictionary[--code]);
            return false;
        }
        /* Nodes 256 and up get their character when they are filled; zero
           it anyway so that no byte of a node is ever indeterminate. */
        dictionary[code]->character = code < initialization_code ? code : 0;
        dictionary[code]->predecessor = nullptr;
    }
    start_tables(output_window, entry_span);
    index_dic = first_entry;
    nodes_filled = first_entry;
    bit_counter_decoding = bit_counter_min_decoding;
    return true;
}

void init_dictionary2()
{
    /* Only the filled nodes of this generation have a predecessor, so
       cutting those leaves every node from 256 on without one, at the cost
       of the nodes actually filled: mostly none, since nodes are filled
       only when the window slides. */
    for (uint32_t code = first_entry; code < nodes_filled; code++)
        dictionary[code]->predecessor = nullptr;
    index_dic = first_entry;
    nodes_filled = first_entry;
    bit_counter_decoding = bit_counter_min_decoding;
}

void remove_dictionary()
{
    for (uint32_t code = 0; code < index_dic_max; code++)
        release_node(dictionary[code]);
}

void fill_nodes()
{
    for (; nodes_filled < index_dic; nodes_filled++) {
        uint32_t span = entry_span[nodes_filled];
        /* The last byte of the entry's string, which still stands. */
        uint32_t last = span_start(span) + span_length(span) - 1;
        dictionary[nodes_filled]->character = output_window[last];
        dictionary[nodes_filled]->predecessor = dictionary[entry_prefix[nodes_filled]];
    }
}

/* Writes the characters backwards into place: the chain runs from the
   last character to the first, and it is exactly length nodes long (see
   the dictionary's invariant), so it ends at dst. No recursion: the stack
   stays small and bounded, so hosts may decode on threads with small
   stacks. Out of the decode step's way, as it runs only for strings older
   than the window's history. */
never_inline void write_link(uint32_t code, uint8_t *dst, uint32_t length)
{
    count_edge(edge_walks);
    p_dic_link node = dictionary[code];
    for (uint32_t i = length; i > 0; i--) {
        dst[i - 1] = static_cast<uint8_t>(node->character);
        node = node->predecessor;
    }
}
