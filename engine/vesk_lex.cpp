// SQL scanner: a small state machine over the query text.
#include "vesk_lex.h"

#include <cstring>

#include "debug_malloc.h"

// Splits the text of one query into tokens, one per call of yylex. initScanner points the scanner
// at the text, and yylex then steps through the states, mostly reading one character past the
// token and giving it back before it returns. Runs of letters and of operator characters are
// looked up in the keyword table; other words, numbers and strings go to the parser as heap
// copies. The position and state live in file-level variables, so initScanner must come before the
// first yylex, and a new call abandons the query being scanned.
static const char veskUnit[] = "vesk_lex";

namespace {

// Unused slots of a bucket are zero-initialised, and their null spelling ends the search in
// findKeyword.
struct KeywordSlot {
    const char *spelling;
    int code;
};

// Must stay a power of two, because findKeyword picks the bucket by masking with KEYWORD_BUCKETS -
// 1.
constexpr int KEYWORD_BUCKETS = 16;
constexpr int KEYWORD_SLOTS = 16;

// A spelling lives in the bucket of the low four bits of its byte sum; the
// operators share the table so that a run of '<', '>' and '=' is looked up
// like a word.
const KeywordSlot keywordTable[KEYWORD_BUCKETS][KEYWORD_SLOTS] = {
    {{"select", SELECT}, {"values", VALUES}},
    {{"or", OR}, {"not", NOT}},
    {{"distinct", DISTINCT}},
    {{"and", AND}, {"delete", DELETE}, {"update", UPDATE}},
    {{"from", FROM}, {"create", CREATE}, {"primary", PRIMARY}, {"smallint", INT}, {"real", REAL}},
    {{"drop", DROP}, {"insert", INSERT}, {"like", LIKE}},
    {},
    {{"asc", ASC}},
    {{"table", TABLE}},
    {{"<=", LE}, {"all", ALL}, {"key", KEY}},
    {{"<>", NE}, {"into", INTO}},
    {{"where", WHERE}, {">=", GE}, {"by", BY}, {"null", NULL_KW}, {"int", INT}},
    {{"<", LT}, {"order", ORDER}, {"set", SET}},
    {{"=", EQ}},
    {{">", GT}, {"integer", INT}, {"char", CHAR}},
    {{"desc", DESC}},
};

// States of the machine that yylex runs for one token.
enum {
    S_START = 0,
    // Letters only so far, so the word may still be a keyword.
    S_WORD = 1,
    S_WORD_END = 2,
    // A digit or underscore has been seen. No keyword contains one, so this path skips the table.
    S_IDENT = 3,
    S_IDENT_END = 4,
    S_INT = 5,
    S_INT_END = 6,
    S_FRACTION = 7,
    S_REAL_END = 8,
    S_SIGN = 9,
    S_OPERATOR = 10,
    S_OPERATOR_END = 11,
    S_STRING = 12,
    S_STRING_END = 13,
    S_COMMENT = 14,
    S_SINGLE = 999,
    S_END = 1000,
};

// While a token is read, position equals tokenStart + tokenLength. Both pointers point into the
// caller's query text.
const char *tokenStart = "";
const char *position = "";
int tokenLength = 0;
// Starting in S_END makes yylex return 0 until initScanner has supplied a text.
int state = S_END;
// Static and overwritten by the next single-character token, so it must not be freed or kept.
char singleChar[2];

// Explicit ASCII classes: bytes from 128 up belong to none, whatever the locale.
bool isLetter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool isBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n';
}
bool isOperatorChar(unsigned char c) {
    return c == '<' || c == '>' || c == '=';
}

// Returns the byte unsigned, so values from 128 up do not turn negative in the class tests or in a
// returned token code.
unsigned char readChar() {
    tokenLength++;
    return static_cast<unsigned char>(*position++);
}

// Undoes exactly one readChar. A NUL is given back too, so the next call of yylex finds the end of
// the text by itself.
void backUp() {
    position--;
    tokenLength--;
}

// The heap copy of the token so far, handed to the parser as its value.
int heapToken(int code) {
    // The copy comes first, since it needs the old tokenStart; moving tokenStart afterwards makes
    // the next call begin behind this token.
    char *text = tokenText(tokenStart, tokenLength);
    yytext = text;
    yylval.text = text;
    tokenStart = position;
    return code;
}

// Reads a string whose opening quote has been read; the copy keeps the quotes
// and the escapes as written. Null when the text ends before the closing quote.
char *scanQuotedString(const char *start) {
    for (;;) {
        unsigned char c = readChar();
        if (c == '\0')
            return nullptr;
        if (c == '\'')
            break;
        // The character after a backslash is consumed here, so an escaped quote does not close the
        // string: 'it\'s' is read as one token of 7 characters.
        if (c == '\\' && readChar() == '\0')
            return nullptr;
    }
    return tokenText(start, tokenLength);
}

} // namespace

const char *yytext = nullptr;

// The text is not copied, so it must stay valid until scanning is finished.
void initScanner(const char *query) {
    tokenStart = query;
    position = query;
    tokenLength = 0;
    yytext = nullptr;
    state = S_START;
}

char *tokenText(const char *start, int n) {
    char *text = static_cast<char *>(VESK_MALLOC(static_cast<size_t>(n) + 1));
    if (text != nullptr)
        memcpy(text, start, static_cast<size_t>(n));
    return text;
}

int findKeyword(const char *word, int n) {
    // Upper and lower case of a letter differ by 32, which leaves the low four bits alone, so both
    // select the same bucket: "or" sums to 225 and "OR" to 161, and both give 1.
    int sum = 0;
    for (int i = 0; i < n && word[i] != '\0'; i++)
        sum += static_cast<signed char>(word[i]);
    for (const KeywordSlot &slot : keywordTable[sum & (KEYWORD_BUCKETS - 1)]) {
        if (slot.spelling == nullptr)
            break;
        int i = 0;
        for (; i < n && slot.spelling[i] != '\0'; i++) {
            unsigned char c = static_cast<unsigned char>(word[i]);
            if (c >= 'A' && c <= 'Z')
                c = static_cast<unsigned char>(c + ('a' - 'A'));
            if (c != static_cast<unsigned char>(slot.spelling[i]))
                break;
        }
        // Both texts must end together; otherwise "in" would match "int", or "orders" would match
        // "order".
        if (i == n && slot.spelling[i] == '\0') {
            // Points into the static table, so a keyword token leaves nothing for the parser to
            // free.
            yytext = slot.spelling;
            yylval.code = slot.code;
            return slot.code;
        }
    }
    return 0;
}

int yylex() {
    // The end was already reported; reading on would run past the closing NUL.
    if (state == S_END)
        return 0;
    state = S_START;
    unsigned char c = 0;
    for (;;) {
        switch (state) {
        case S_START:
            position = tokenStart;
            yytext = nullptr;
            tokenLength = 0;
            c = readChar();
            // tokenStart moves along with position while tokenLength stays 1, so the blanks do not
            // count towards the token.
            while (isBlank(c)) {
                c = static_cast<unsigned char>(*position++);
                tokenStart++;
            }
            if (c == '\'')
                state = S_STRING;
            else if (isLetter(c))
                state = S_WORD;
            else if (isDigit(c))
                state = S_INT;
            else if (c == '-' || c == '+')
                state = S_SIGN;
            else if (isOperatorChar(c))
                state = S_OPERATOR;
            else if (c == '#')
                state = S_COMMENT;
            else if (c == '\0')
                state = S_END;
            else
                state = S_SINGLE;
            break;
        case S_WORD:
            c = readChar();
            if (isLetter(c))
                state = S_WORD;
            else if (isDigit(c) || c == '_')
                state = S_IDENT;
            else
                state = S_WORD_END;
            break;
        // The lookup needs the exact length, so the character that ended the word is given back
        // first.
        case S_WORD_END: {
            backUp();
            int code = findKeyword(tokenStart, tokenLength);
            if (code != 0) {
                tokenStart = position;
                return code;
            }
            return heapToken(IDENT);
        }
        case S_IDENT:
            c = readChar();
            state = (isLetter(c) || isDigit(c) || c == '_') ? S_IDENT : S_IDENT_END;
            break;
        case S_IDENT_END:
            backUp();
            return heapToken(IDENT);
        // A number ends at the first character that does not fit: "12ab" gives NUM "12" and then
        // the word "ab".
        case S_INT:
            c = readChar();
            if (isDigit(c))
                state = S_INT;
            else if (c == '.')
                state = S_FRACTION;
            else
                state = S_INT_END;
            break;
        case S_INT_END:
            backUp();
            return heapToken(NUM);
        // Digits after the point are optional, so "12." is a REAL_NUM. A second point ends the
        // number: "1.2.3" starts with "1.2".
        case S_FRACTION:
            c = readChar();
            state = isDigit(c) ? S_FRACTION : S_REAL_END;
            break;
        case S_REAL_END:
            backUp();
            return heapToken(REAL_NUM);
        // A sign directly before a digit belongs to the number, even after another number: "5-3"
        // gives NUM "5" and NUM "-3".
        case S_SIGN:
            c = readChar();
            state = isDigit(c) ? S_INT : S_SINGLE;
            break;
        case S_OPERATOR:
            c = readChar();
            state = isOperatorChar(c) ? S_OPERATOR : S_OPERATOR_END;
            break;
        // The whole run is looked up at once. "=<" falls into the same bucket as "<=" but is
        // spelled differently, so it fails and '=' is returned alone; the next call starts at '<'.
        case S_OPERATOR_END: {
            backUp();
            int code = findKeyword(tokenStart, tokenLength);
            if (code != 0) {
                tokenStart = position;
                return code;
            }
            state = S_SINGLE;
            break;
        }
        case S_STRING: {
            char *text = scanQuotedString(tokenStart);
            yytext = text;
            yylval.text = text;
            // An unclosed string has consumed the rest of the text; S_SINGLE goes back to
            // tokenStart and returns just the quote.
            state = text != nullptr ? S_STRING_END : S_SINGLE;
            break;
        }
        case S_STRING_END:
            tokenStart = position;
            return TEXT;
        case S_COMMENT:
            c = static_cast<unsigned char>(*position++);
            // tokenStart follows the comment, so S_START resumes on the next line instead of at
            // the '#'.
            tokenStart = position;
            if (c == '\n')
                state = S_START;
            else if (c == '\0')
                state = S_END;
            break;
        case S_SINGLE:
            // An operator run, sign or string that came to nothing gives back
            // its first character alone; the parser rejects it.
            position = tokenStart;
            tokenLength = 0;
            c = readChar();
            singleChar[0] = static_cast<char>(c);
            singleChar[1] = '\0';
            yytext = singleChar;
            yylval.text = singleChar;
            tokenStart = position;
            // The token code is the character itself, as for ',' or '('.
            return c;
        case S_END:
        default:
            tokenStart = position;
            // The state stays S_END, which turns further calls into the early return of 0.
            state = S_END;
            return END;
        }
    }
}
