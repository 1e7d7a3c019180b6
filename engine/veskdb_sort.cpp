// DISTINCT and ORDER BY in memory. The passes they stand in for compare
// every pair of rows (DISTINCT) and scan the table once per row sent (ORDER
// BY); the engine serves one statement at a time, so every client waited for
// that. Here the rows are read once, hashed or sorted, and written back in
// large writes.
#include "veskdb_sort.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "debug.h"
#include "veskdb_cond.h"

namespace {

// Above this the images of a table's rows, with what each row needs beside
// them, stay on disk and the passes run: they are slow but need no memory.
constexpr size_t IMAGE_MEMORY_LIMIT = size_t{256} << 20;
// What one write may carry at most, unless a single record is larger.
constexpr size_t WRITE_CHUNK = size_t{1} << 20;

size_t recordSize(const CacheEntry *t) {
    return static_cast<size_t>(t->rowLen) + 1;
}

// Whether the rows of t, each with extra bytes beside its record, fit.
bool fitsInMemory(const CacheEntry *t, size_t extra) {
    int32_t rows = rowCount(t);
    return rows >= 0 && static_cast<size_t>(rows) * (recordSize(t) + extra) <= IMAGE_MEMORY_LIMIT;
}

// One field slot as extractValues and fillRow carry it into a zeroed slot:
// a NULL leaves it zero, a text ends at its first NUL.
void copySlot(unsigned char *dst, const unsigned char *src, int type, int length) {
    if (src[0] == 0)
        return;
    dst[0] = 1;
    size_t n = static_cast<size_t>(length);
    if (type == VALUE_CHAR)
        n = strnlen(reinterpret_cast<const char *>(src + 1), n);
    memcpy(dst + 1, src + 1, n);
}

// Records gathered for writes of about WRITE_CHUNK bytes, appended to the
// table's row file.
struct RecordWriter {
    CacheEntry *table;
    size_t r;
    size_t perWrite;
    std::vector<unsigned char> buf;
    size_t filled = 0;

    explicit RecordWriter(CacheEntry *t)
        : table(t), r(recordSize(t)), perWrite(std::max<size_t>(1, WRITE_CHUNK / r)),
          buf(perWrite * r) {}
    // The next record, zeroed but for its active byte.
    unsigned char *next() {
        unsigned char *rec = buf.data() + filled * r;
        memset(rec, 0, r);
        rec[0] = 1;
        return rec;
    }
    // Counts the record next() gave; -1 when a write failed.
    int commit() { return ++filled == perWrite ? flush() : 0; }
    int flush() {
        if (filled == 0)
            return 0;
        int rc = writeRecords(table, buf.data(), static_cast<int32_t>(filled), -1);
        filled = 0;
        return rc;
    }
};

// A table's records as the passes' scans see them: every record up to the
// last active row, the ones the scan passed over as zero (not in use), and
// the numbers of the active rows, ascending.
struct TableImage {
    size_t r = 0;
    std::vector<unsigned char> records;
    std::vector<int32_t> active;

    unsigned char *record(int32_t row) { return records.data() + static_cast<size_t>(row) * r; }
};

void loadImage(CacheEntry *t, TableImage &img) {
    img.r = recordSize(t);
    int32_t rows = rowCount(t);
    img.records.reserve(static_cast<size_t>(std::max(rows, 0)) * img.r);
    img.active.reserve(static_cast<size_t>(std::max(rows, 0)));
    initTable(t);
    RowScan scan;
    beginRowScanFrom(&scan, t, 0);
    int32_t row;
    while (unsigned char *data = nextScanRow(&scan, &row)) {
        img.records.resize(static_cast<size_t>(row) * img.r, 0);
        img.records.push_back(1);
        img.records.insert(img.records.end(), data, data + t->rowLen);
        img.active.push_back(row);
    }
}

// A row to sort: the order of its first item as an unsigned number (equal
// numbers may still differ further into a text), its data and row number.
struct SortRef {
    uint64_t lead;
    const unsigned char *data;
    int32_t row;
};

uint64_t leadingKey(const unsigned char *data, const OrderItem *o, int offset) {
    const unsigned char *f = data + offset + 1;
    uint64_t k = 0;
    if (o->type == VALUE_INT) {
        k = static_cast<uint32_t>(getFieldInt(f)) ^ 0x80000000u;
    } else if (o->type == VALUE_REAL) {
        double x = getFieldReal(f);
        if (x == 0)
            x = 0; // -0.0 orders as 0.0
        uint64_t bits;
        memcpy(&bits, &x, sizeof bits);
        k = (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
    } else {
        for (int i = 0; i < 8 && i < o->length && f[i]; i++)
            k |= uint64_t{f[i]} << (56 - 8 * i);
    }
    return o->direction == ORDER_DESC ? ~k : k;
}

// A NaN compares equal to every number, so rows holding one have no order
// that a sort could follow; the passes give them theirs.
bool hasNaN(const unsigned char *data, const OrderItem *order, const int *offsets) {
    int i = 0;
    for (const OrderItem *o = order; o; o = o->next, i++)
        if (o->type == VALUE_REAL && std::isnan(getFieldReal(data + offsets[i] + 1)))
            return true;
    return false;
}

} // namespace

bool orderInMemory() {
    return (debugLevels & (DEBUG_TRACE | DEBUG_ACCESS | DEBUG_MALLOC)) == 0;
}

int storeRowsInMemory(RowScan *scan, Cond *conds, const int *condOffsets, FieldDef *fields,
                      const int *offsets, CacheEntry *tmp, const int *tmpOffsets) {
    std::optional<RecordWriter> out;
    try {
        out.emplace(tmp);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    int32_t row;
    while (const unsigned char *data = nextMatchingRow(scan, conds, condOffsets, &row)) {
        unsigned char *rec = out->next();
        int i = 0;
        for (const FieldDef *f = fields; f; f = f->next, i++)
            copySlot(rec + 1 + tmpOffsets[i], data + offsets[i], f->type, f->length);
        if (out->commit() < 0)
            return -1;
    }
    // Row by row, the rows before a failing condition are written before it
    // is evaluated: a write of theirs that fails is the failure to report.
    if (out->flush() < 0)
        return -1;
    return scan->failed ? -1 : 1;
}

int dropDuplicatesInMemory(CacheEntry *table) {
    // A row number, and a hash set's node and bucket.
    if (!orderInMemory() || !fitsInMemory(table, 64))
        return 0;
    try {
        TableImage img;
        loadImage(table, img);
        std::unordered_set<std::string_view> seen;
        seen.reserve(img.active.size());
        int32_t firstDropped = -1;
        for (int32_t row : img.active) {
            unsigned char *rec = img.record(row);
            std::string_view image(reinterpret_cast<const char *>(rec + 1), img.r - 1);
            if (!seen.insert(image).second) {
                rec[0] = 0;
                if (firstDropped < 0)
                    firstDropped = row;
            }
        }
        if (firstDropped < 0)
            return 1;
        int32_t end = img.active.back() + 1;
        return writeRecords(table, img.record(firstDropped), end - firstDropped, firstDropped) < 0
                   ? -1
                   : 1;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

int sortRowsInMemory(CacheEntry *source, CacheEntry *sorted, OrderItem *order,
                     const int *orderOffsets, const int *defOffsets) {
    if (!orderInMemory() || !fitsInMemory(source, sizeof(SortRef) + sizeof(int32_t)))
        return 0;
    try {
        TableImage img;
        loadImage(source, img);
        std::vector<SortRef> refs;
        refs.reserve(img.active.size());
        for (int32_t row : img.active) {
            const unsigned char *data = img.record(row) + 1;
            if (hasNaN(data, order, orderOffsets))
                return 0;
            refs.push_back({leadingKey(data, order, orderOffsets[0]), data, row});
        }
        // The passes take, each time, the last of the smallest rows left.
        std::sort(refs.begin(), refs.end(), [&](const SortRef &a, const SortRef &b) {
            if (a.lead != b.lead)
                return a.lead < b.lead;
            int c = compareRows(a.data, b.data, order, orderOffsets);
            return c != 0 ? c < 0 : a.row > b.row;
        });
        RecordWriter out(sorted);
        for (const SortRef &ref : refs) {
            unsigned char *rec = out.next();
            int i = 0;
            for (const FieldDef *f = sorted->def; f; f = f->next, i++)
                copySlot(rec + 1 + defOffsets[i], ref.data + defOffsets[i], f->type, f->length);
            if (out.commit() < 0)
                return -1;
        }
        return out.flush() < 0 ? -1 : 1;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}
