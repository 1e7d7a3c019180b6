// String helpers of the gateway. Each function trims its own set of
// characters; none of them follows the locale.
#pragma once

#include <cstddef>

// Copies src without leading/trailing blanks, tabs, LF and CR into dst.
// n -1: the whole source; otherwise at most the first n characters of src,
// skipped leading white space included. dst needs room for n + 1 bytes.
// Returns the length of the result.
int trim_copy(const char *src, int n, char *dst);
// Removes leading blanks/tabs and trailing LF/blanks/tabs (a CR stays).
char *trim_in_place(char *text);
// 0 when a and b agree in their first n characters ignoring ASCII case, or
// both end together before; 1 otherwise. n < 0 compares the whole texts.
int strncase_compare(const char *a, const char *b, int n);
// -1, 0 or 1 over the upper-cased unsigned bytes.
int strcase_compare(const char *a, const char *b);
int ascii_toupper(int c);
// What follows the first word of src, trimmed; upper-cased when upper != 0.
// dst holds dstsize bytes; a longer rest is cut.
void rest_after_word(const char *src, char *dst, size_t dstsize, int upper);
// Condition over catalog object types for the letters P, S, T, V. Returns 0
// when the letters hold "-dba", else 1. dst holds dstsize bytes.
int catalog_type_filter(char *dst, size_t dstsize, const char *letters, int backend_type);
