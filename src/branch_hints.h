/*
 * Branch hints for the decode step's hot paths, for the parts that include
 * this header (and only for them).
 */
#ifndef DECOMPRIMA_BRANCH_HINTS_H
#define DECOMPRIMA_BRANCH_HINTS_H

#if defined(__GNUC__)
#  define likely(x) __builtin_expect(!!(x), 1)
#  define unlikely(x) __builtin_expect(!!(x), 0)
#  define step_inline inline __attribute__((always_inline))
#  define never_inline __attribute__((noinline))
#  define inline_callees __attribute__((flatten))
#  define line_aligned __attribute__((aligned(64)))
#else
#  define likely(x) (x)
#  define unlikely(x) (x)
#  define step_inline inline
#  define never_inline
#  define inline_callees
#  define line_aligned
#endif

#endif /* DECOMPRIMA_BRANCH_HINTS_H */
