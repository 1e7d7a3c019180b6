// The in-memory index of a table's key file: a hash table over the key bytes
// of its active records, with linear probing and deletion by shifting back,
// so that it never holds more than its active records.
#include "key_index.h"

#include <cstring>
#include <new>

int keyScanOnly = 0;

namespace {

constexpr uint32_t MIN_SLOTS = 16;

const unsigned char realZero[8] = {};

// The bytes a key is held under: either zero of a REAL key is 0.0.
const unsigned char *heldKey(const KeyIndex *ix, const unsigned char *key) {
    return ix->realKey && isRealZeroKey(key) ? realZero : key;
}

uint32_t hashKey(const unsigned char *key, int32_t len) {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(len);
    int32_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        memcpy(&w, key + i, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    for (; i < len; i++)
        h = (h ^ key[i]) * 0x100000001b3ull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
}

uint32_t mask(const KeyIndex *ix) {
    return static_cast<uint32_t>(ix->slots.size()) - 1;
}

const unsigned char *entryKey(const KeyIndex *ix, uint32_t entry) {
    return ix->keys.data() + static_cast<size_t>(entry) * static_cast<size_t>(ix->keyLen);
}

void placeSlot(std::vector<KeySlot> &slots, KeySlot s) {
    const uint32_t m = static_cast<uint32_t>(slots.size()) - 1;
    uint32_t i = s.hash & m;
    while (slots[i].entry)
        i = (i + 1) & m;
    slots[i] = s;
}

// Rebuilds the slots at a new size; throws when memory is short, leaving
// the old slots in place.
void resize(KeyIndex *ix, uint32_t size) {
    std::vector<KeySlot> fresh(size, KeySlot{0, 0});
    for (const KeySlot &s : ix->slots)
        if (s.entry)
            placeSlot(fresh, s);
    ix->slots.swap(fresh);
}

// The slot that names entry; the entry must be in the index.
uint32_t slotOf(const KeyIndex *ix, uint32_t hash, uint32_t entry) {
    uint32_t i = hash & mask(ix);
    while (ix->slots[i].entry != entry + 1)
        i = (i + 1) & mask(ix);
    return i;
}

// Empties slot i and moves back the slots after it that probing would no
// longer reach.
void clearSlot(KeyIndex *ix, uint32_t i) {
    const uint32_t m = mask(ix);
    uint32_t j = i;
    for (;;) {
        j = (j + 1) & m;
        if (!ix->slots[j].entry)
            break;
        uint32_t home = ix->slots[j].hash & m;
        // Slot j may move to i unless its home lies cyclically in (i, j].
        bool reachable = i <= j ? (home > i && home <= j) : (home > i || home <= j);
        if (!reachable) {
            ix->slots[i] = ix->slots[j];
            i = j;
        }
    }
    ix->slots[i] = KeySlot{0, 0};
}

} // namespace

bool isRealZeroKey(const unsigned char *key) {
    return memcmp(key, realZero, 7) == 0 && (key[7] & 0x7f) == 0;
}

KeyIndex *newKeyIndex(int32_t keyLen, bool realKey) {
    if (keyScanOnly || keyLen <= 0)
        return nullptr;
    auto *ix = new (std::nothrow) KeyIndex;
    if (!ix)
        return nullptr;
    ix->keyLen = keyLen;
    ix->realKey = realKey && keyLen == 8;
    ix->fileRecords = 0;
    return ix;
}

void freeKeyIndex(KeyIndex *index) {
    delete index;
}

bool keyIndexAdd(KeyIndex *ix, const unsigned char *key, int32_t record) {
    key = heldKey(ix, key);
    const size_t count = ix->records.size();
    try {
        // At most three slots in four are in use, so probes stay short.
        if ((count + 1) * 4 > ix->slots.size() * 3)
            resize(ix, ix->slots.empty() ? MIN_SLOTS : static_cast<uint32_t>(ix->slots.size()) * 2);
        ix->keys.insert(ix->keys.end(), key, key + ix->keyLen);
        ix->records.push_back(record);
    } catch (const std::bad_alloc &) {
        ix->keys.resize(count * static_cast<size_t>(ix->keyLen));
        ix->records.resize(count);
        return false;
    }
    placeSlot(ix->slots, KeySlot{hashKey(key, ix->keyLen), static_cast<uint32_t>(count) + 1});
    return true;
}

void keyIndexRemove(KeyIndex *ix, const unsigned char *key, int32_t record) {
    if (ix->slots.empty())
        return;
    key = heldKey(ix, key);
    const uint32_t hash = hashKey(key, ix->keyLen);
    const uint32_t m = mask(ix);
    uint32_t i = hash & m;
    for (;; i = (i + 1) & m) {
        const KeySlot &s = ix->slots[i];
        if (!s.entry)
            return;
        if (s.hash == hash && ix->records[s.entry - 1] == record &&
            memcmp(entryKey(ix, s.entry - 1), key, static_cast<size_t>(ix->keyLen)) == 0)
            break;
    }
    const uint32_t gone = ix->slots[i].entry - 1;
    clearSlot(ix, i);
    // The last entry fills the gap, so the entries stay dense.
    const uint32_t last = static_cast<uint32_t>(ix->records.size()) - 1;
    const size_t len = static_cast<size_t>(ix->keyLen);
    if (gone != last) {
        uint32_t moved = slotOf(ix, hashKey(entryKey(ix, last), ix->keyLen), last);
        memcpy(ix->keys.data() + gone * len, entryKey(ix, last), len);
        ix->records[gone] = ix->records[last];
        ix->slots[moved].entry = gone + 1;
    }
    ix->records.pop_back();
    ix->keys.resize(ix->keys.size() - len);
    // Memory follows the active records down as well as up.
    try {
        if (ix->slots.size() > MIN_SLOTS && ix->records.size() * 8 < ix->slots.size())
            resize(ix, static_cast<uint32_t>(ix->slots.size()) / 2);
        if (ix->records.size() * 4 < ix->records.capacity()) {
            ix->records.shrink_to_fit();
            ix->keys.shrink_to_fit();
        }
    } catch (const std::bad_alloc &) {
        // The larger slots stay; they are still whole.
    }
}

int32_t keyIndexFind(const KeyIndex *ix, const unsigned char *key) {
    if (ix->slots.empty())
        return -1;
    key = heldKey(ix, key);
    const uint32_t hash = hashKey(key, ix->keyLen);
    const uint32_t m = mask(ix);
    int32_t lowest = -1;
    for (uint32_t i = hash & m; ix->slots[i].entry; i = (i + 1) & m) {
        const KeySlot &s = ix->slots[i];
        if (s.hash != hash ||
            memcmp(entryKey(ix, s.entry - 1), key, static_cast<size_t>(ix->keyLen)) != 0)
            continue;
        int32_t r = ix->records[s.entry - 1];
        if (lowest < 0 || r < lowest)
            lowest = r;
    }
    return lowest;
}
