// A loaded table's key file held in memory: from a key's bytes to the lowest
// record number whose active byte is set, so that a key lookup or a duplicate
// check costs the same at any table size. It keeps one entry per active key
// record. Only the key reads and writes of the table files (veskdb_file.cpp)
// make, change and drop one, in step with the key file; this unit touches no
// file.
#pragma once

#include <cstdint>
#include <vector>

// One hash slot: the low bits of the key's hash, and the entry it names
// (entry index + 1; 0 is an empty slot).
struct KeySlot {
    uint32_t hash;
    uint32_t entry;
};

struct KeyIndex {
    int32_t keyLen;
    int32_t realKey;     // a REAL key: 0.0 and -0.0 are one key, as in the scan
    int32_t fileRecords; // whole records the key file holds
    // The entries, densely: entry i has the key bytes at i * keyLen and
    // the record number records[i]. Several entries may share a key in a
    // file that holds a key twice; a lookup answers the lowest record.
    std::vector<unsigned char> keys;
    std::vector<int32_t> records;
    std::vector<KeySlot> slots; // a power of two in size, linear probing
};

// Set only by the scan-only build that the tests hold the index against:
// no index is made, and every lookup scans the key file.
extern int keyScanOnly;

// An empty index for keys of keyLen bytes; none when memory is short or
// keyScanOnly is set.
KeyIndex *newKeyIndex(int32_t keyLen, bool realKey);
void freeKeyIndex(KeyIndex *index);
// Enters an active key record; false when memory ran out, and the index is
// then no longer whole.
bool keyIndexAdd(KeyIndex *index, const unsigned char *key, int32_t record);
// Forgets the active key record of that key and record, if it has it.
void keyIndexRemove(KeyIndex *index, const unsigned char *key, int32_t record);
// The lowest record whose key equals key; -1 when none does.
int32_t keyIndexFind(const KeyIndex *index, const unsigned char *key);

// A REAL key of either zero, as the key file may hold it: a file written
// before keys were made sign-free keeps -0.0 for the key 0.0.
bool isRealZeroKey(const unsigned char *key);
