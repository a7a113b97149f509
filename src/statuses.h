/*
 * The results and exit statuses of a restore, and their texts: the one
 * table that the library's fatal stops, salvage and both tools use. C and
 * C++ alike, since the tools are C.
 *
 *   0  restored
 *   1  the code file could not be opened or read
 *   2  the restored file could not be created or written
 *   3  no memory for the dictionary                  (the library exits)
 *   4  invalid code file                             (the library exits)
 *   5  dictionary overflow                           (the library exits)
 *   6  damaged code file: its checksum failed        (the tools)
 *   7  salvaged, with damaged parts skipped          (the tools' salvage)
 *  64  wrong usage                                   (the tools)
 */
#ifndef DECOMPRIMA_STATUSES_H
#define DECOMPRIMA_STATUSES_H

#define DECOMPRIMA_RESTORED 0
#define DECOMPRIMA_CODE_FILE_ERROR 1
#define DECOMPRIMA_WRITE_ERROR 2
#define DECOMPRIMA_OUT_OF_MEMORY 3
#define DECOMPRIMA_INVALID_CODE_FILE 4
#define DECOMPRIMA_DICTIONARY_OVERFLOW 5
#define DECOMPRIMA_DAMAGED 6
#define DECOMPRIMA_SALVAGE_SKIPPED 7
#define DECOMPRIMA_USAGE 64

/* What the library writes to stderr at a fatal stop of this status, or
   NULL (status 3 stops without a word, and other statuses are no stop). */
static inline const char *decomprima_stop_message(int status)
{
    switch (status) {
    case DECOMPRIMA_INVALID_CODE_FILE:
        return "Fichier de codes invalide!\n";
    case DECOMPRIMA_DICTIONARY_OVERFLOW:
        return "Depassement de capacite du dictionary!\n";
    default:
        return 0;
    }
}

/* The tools' words for a fatal stop's status, or NULL for a status that
   is no stop. */
static inline const char *decomprima_stop_name(int status)
{
    switch (status) {
    case DECOMPRIMA_OUT_OF_MEMORY:
        return "out of memory for the dictionary";
    case DECOMPRIMA_INVALID_CODE_FILE:
        return "invalid code file";
    case DECOMPRIMA_DICTIONARY_OVERFLOW:
        return "dictionary overflow";
    default:
        return 0;
    }
}

/* Whether status is one of the library's fatal stops. */
static inline int decomprima_is_stop(int status)
{
    return status >= DECOMPRIMA_OUT_OF_MEMORY && status <= DECOMPRIMA_DICTIONARY_OVERFLOW;
}

#endif /* DECOMPRIMA_STATUSES_H */
