// Translation between the database's and the client's 8-bit character sets.
#pragma once

extern unsigned char map_to_client[256]; // database byte -> client byte
extern unsigned char map_to_db[256];     // client byte -> database byte

// Resets both tables to the identity, then applies the mapping file
// dir/file ("asql_map.tbl" when file is null). A missing file leaves the
// identity; bad lines are warned about under title and skipped.
void load_char_map(const char *dir, const char *file, unsigned char *to_client,
                   unsigned char *to_db, const char *title);

// Copies src to dst through table, up to and including the terminator, or
// n bytes when n > 0 comes first (then no terminator is written). dst may be src.
void map_chars(char *dst, const char *src, const unsigned char *table, int n);

// Fixed conversions between ISO 8859-1, HP Roman-8, code page 850 and the
// suite's own set; each works like map_chars.
void adobe2iso(char *out, const char *in, int n);
void iso2adobe(char *out, const char *in, int n);
void iso2hp(char *out, const char *in, int n);
void adobe2hp(char *out, const char *in, int n);
void iso2ibm(char *out, const char *in, int n);
void adobe2ibm(char *out, const char *in, int n);
