// The hand-written scanner of the engine's SQL. The parser pulls one token
// at a time with yylex; the token codes are the parser's (vesk_yacc.h), and
// the scanner is not re-entrant: one query is scanned at a time.
#pragma once

#include "vesk_yacc.h"

// The text of the current token: a keyword's table spelling, a heap copy for
// IDENT, TEXT, NUM and REAL_NUM (owned by the parser once handed out), a
// static one-character buffer for a single-character token, or null at the
// end of the text.
extern const char *yytext;

void initScanner(const char *query);
int yylex();

// A keyword's token code (and yytext/yylval set to it), or 0 when the n
// characters at word spell no keyword in any case.
int findKeyword(const char *word, int n);

// A heap copy of n characters and a NUL, allocated under the scanner's name.
char *tokenText(const char *start, int n);
