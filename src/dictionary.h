/*
 * Dictionary: the table of strings that the codes stand for, as chains of
 * nodes; its set-up, reset and release, the filling of the nodes from the
 * side tables, and the walk that emits a string from its nodes.
 */
#ifndef DECOMPRIMA_DICTIONARY_H
#define DECOMPRIMA_DICTIONARY_H

#include "code_format.h"
#include "output_window.h"

#include <cstddef>
#include <cstdint>

/* One dictionary node: a string is a chain of nodes from the entry back
   to a root (a literal node without predecessor); each node holds the
   last character of its string. */
typedef struct s_dic_link *p_dic_link;
typedef struct s_dic_link {
    uint32_t character;
    p_dic_link predecessor;
} t_dic_link;

/*
 * Between two codes of a decode (from init_dictionary1 to
 * remove_dictionary):
 *  - every slot holds its own node, allocated at set-up and reused across
 *    resets; slots 0-255 are roots whose character is their own code;
 *  - slots 258 to index_dic - 1 are the entries of this generation. Those
 *    below nodes_filled have their nodes written: each chain ends at a
 *    root after exactly as many nodes as the entry's span is long, so no
 *    chain loops. Those from nodes_filled on are only in the side tables
 *    (entry_span, entry_prefix) until fill_nodes() writes them, which it
 *    does before their bytes leave the window, the only time a chain is
 *    walked;
 *  - slots 256, 257 and nodes_filled to 4095 have no predecessor;
 *  - 258 <= nodes_filled <= index_dic <= index_dic_max, and
 *    bit_counter_decoding is code_width(index_dic) once the generation's
 *    opening code is read.
 */
extern p_dic_link dictionary[index_dic_max];
extern uint32_t index_dic;
extern uint32_t nodes_filled;
extern uint8_t bit_counter_decoding;

/* The code whose string is the entry's string without its last byte (the
   node's predecessor, once filled). The code that makes entry e is the
   prefix of entry e + 1, so the decoding loop unpacks codes straight into
   entry_prefix[index_dic + 1 ...]; the slots past the table take what an
   unpacking writes beyond the last entry, and the code after a full table. */
extern uint16_t entry_prefix[index_dic_max + 4];

/* Allocates and seeds the nodes, one heap call each, and the tables;
   false, with every node released again, when the heap refuses one. */
bool init_dictionary1();
void init_dictionary2();
void remove_dictionary();
/* Writes the nodes of the entries from nodes_filled to index_dic - 1 from
   the side tables, while their strings stand in the window. */
void fill_nodes();
/* Appends entry code, whose string stands at start, length bytes. */
inline void add_string(uint32_t *spans, uint32_t code, uint32_t start, uint32_t length)
{
    spans[code] = make_span(start, length);
}
/* Writes the string of entry code, length bytes, to dst by walking its
   nodes. */
void write_link(uint32_t code, uint8_t *dst, uint32_t length);

#endif /* DECOMPRIMA_DICTIONARY_H */
