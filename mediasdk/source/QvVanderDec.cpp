/*
 * Rebuilds the lost data symbols of one FEC group. vandermonde_decode fills each of the k data
 * slots with either its own symbol or the next unused present parity symbol, and records which
 * encode-matrix row that symbol came from. vander_monde_decode resets the codec to this group's k
 * and n; build_decode_matrix copies those rows and inverts them. Only the inverse rows of slots
 * filled by parity become kernel tables and are applied to the k chosen symbols. The caller
 * allocates pRowIndex and pDecMatrix and VanderDec_CreateNew must succeed before any decode;
 * VanderDec_Destroy frees both buffers.
 */
#include "QvVanderDec.h"

#include <cstdlib>
#include <cstring>

#include "log4z.h"

// On any failure pVanderDec stays null, and vandermonde_decode then returns
// VANDER_DEC_ERR_NO_INST.
void VanderDec_CreateNew(VanderDec* inst) {
    if (!inst) return;
    inst->pVanderDec = static_cast<VanderDecRecord*>(calloc(1, sizeof(VanderDecRecord)));
    if (!inst->pVanderDec) {
        LOGE("calloc failed in VanderDec_CreateNew!");
        return;
    }
    VanderCodec* h = vander_monde_new(&inst->core);
    // The kernel tables are sized for VANDER_MAX_K rows by VANDER_MAX_K columns, because a decode
    // never needs more rows than k. h was only calloc'd here and owns no tables yet, so a plain
    // free releases it.
    if (!h || !vander_tables_alloc(&inst->tables, VANDER_MAX_K, VANDER_MAX_K)) {
        LOGE("vander_monde_new failed in VanderDec_CreateNew!");
        free(h);
        vander_core_free(&inst->core);
        free(inst->pVanderDec);
        inst->pVanderDec = nullptr;
        return;
    }
    inst->pVanderDec->pDecHdl = h;
}

void VanderDec_Destroy(VanderDec* inst) {
    if (!inst) return;
    if (inst->pVanderDec) {
        // vander_monde_free also accepts a codec whose k and n are both still 0, so a decoder that
        // never decoded is released too.
        if (inst->pVanderDec->pDecHdl) vander_monde_free(inst->pVanderDec->pDecHdl);
        free(inst->pVanderDec);
        inst->pVanderDec = nullptr;
    }
    vander_tables_free(&inst->tables);
    vander_core_free(&inst->core);
    // pRowIndex and pDecMatrix are allocated by the caller but freed here, so the caller must not
    // free them again.
    free(inst->pRowIndex);
    inst->pRowIndex = nullptr;
    free(inst->pDecMatrix);
    inst->pDecMatrix = nullptr;
}

// Checks only that value is non-null; inst is not read and nothing is stored.
int vandermondedec_setparam(VanderDec* inst, const uint8_t* value) {
    if (!value) {
        LOGE("VanderMonde value is NULL  in  vandermondedec_setparam!");
        return VANDER_DEC_ERR_NULL;
    }
    return 0;
}

int vandermondedec_getparam(VanderDec* inst, uint8_t* value) {
    if (!value) {
        LOGE("VanderMonde value is NULL  in  vandermondedec_getparam!");
        return VANDER_DEC_ERR_NULL;
    }
    return 0;
}

// Inverts in place, so no identity matrix is kept beside m. At each pivot, the pivot is set to 1
// before the row is scaled, which leaves the inverse's entry in column c. Example with k = 1 and m
// = {a}: inv = a^-1, prow[0] becomes 1 and is then scaled to inv, so m ends as {a^-1}.
int vander_monde_invert_matrix(const VanderField* f, uint8_t* m, int k) {
    for (int c = 0; c < k; ++c) {
        uint8_t* prow = m + size_t(c) * k;
        uint8_t piv = prow[c];
        // Rows are never exchanged, so the call fails whenever the diagonal entry is zero at its
        // turn.
        if (piv == 0) {
            LOGE("Vandermonde XXX pivot not found!!");
            return -1;
        }
        if (piv != 1) {
            uint8_t inv = f->inverse[piv];
            prow[c] = 1;
            const uint8_t* mrow = f->mul[inv];
            for (int i = 0; i < k; ++i) prow[i] = mrow[prow[i]];
        }
        // For every other row, row[c] is cleared before x times the pivot row is added. Column c
        // then ends up holding x·inv, the inverse's entry, instead of a zero.
        for (int r = 0; r < k; ++r) {
            if (r == c) continue;
            uint8_t* row = m + size_t(r) * k;
            uint8_t x = row[c];
            if (x == 0) continue;
            row[c] = 0;
            vander_monde_addmul(f, row, prow, x, k);
        }
    }
    return 0;
}

uint8_t* build_decode_matrix(int32_t* index, VanderDec* inst, VanderCodec* h, uint8_t* matrix) {
    int k = h->k;
    for (int i = 0; i < k; ++i) {
        // Each index must name a row of the n-row encode matrix: rows below k are identity rows
        // and rows from k up are parity rows.
        if (index[i] < 0 || index[i] >= h->n) {
            LOGE("build_decode_matrix: decode: invalid index %d (max %d)", index[i], h->n - 1);
            return nullptr;
        }
        memcpy(matrix + size_t(i) * k, h->enc_matrix + size_t(index[i]) * k, size_t(k));
    }
    if (vander_monde_invert_matrix(inst->core.field, matrix, k) != 0) return nullptr;
    return matrix;
}

int vander_monde_decode(VanderDec* inst, VanderCodec* h, uint8_t** src, FecSymbol* data, int32_t* index, int k,
                        int n, int size) {
    // The codec h holds one k and n at a time, so a group with a different shape reloads
    // enc_matrix first; 1 means that reload failed.
    if (h->k != k || h->n != n) {
        int lastK = h->k, lastN = h->n;
        if (vander_monde_set_param(k, &inst->core, h, n) != 0) {
            LOGE("vander_monde_decode Reset GF k=%d(last=%d), n=%d(last=%d) Error!", k, lastK, n, lastN);
            return 1;
        }
    }
    uint8_t* dm = build_decode_matrix(index, inst, h, inst->pDecMatrix);
    if (!dm) return 2;
    // Only the rows of missing symbols are computed, in one pass over the sources.
    uint8_t coefs[VANDER_MAX_K * VANDER_MAX_K];
    uint8_t* dsts[VANDER_MAX_K];
    int rows = 0;
    // A slot with index[i] < k already holds its own data and its inverse row is a unit row, so
    // only slots filled by parity are computed. Their rows are packed into coefs because kernel
    // tables are built from one contiguous rows × k block.
    for (int i = 0; i < k; ++i) {
        if (index[i] < k) continue;
        memcpy(coefs + size_t(rows) * k, dm + size_t(i) * k, size_t(k));
        // The result goes to data[i].pData, while src[i] for that slot points at the parity
        // buffer, so writing the output never overwrites an input.
        dsts[rows++] = data[i].pData;
    }
    if (rows == 0) return 0;
    vander_tables_build(&inst->tables, inst->core.field, coefs, rows, k);
    vander_dot_prod(&inst->tables, inst->core.field, coefs, size, src, dsts);
    return 0;
}

int vandermonde_decode(VanderDec* inst, FecSymbol* data, FecSymbol* parity, const VanderDecParam* param) {
    if (!data || !parity || !param) {
        LOGE("VanderMonde Input pointor is NULL at  vandermonde_decode!");
        return VANDER_DEC_ERR_NULL;
    }
    if (!inst || !inst->pVanderDec) {
        LOGE("VanderMonde vandermonde_decode error pVanderDec = NULL!");
        return VANDER_DEC_ERR_NO_INST;
    }
    if (!inst->pVanderDec->pDecHdl) {
        LOGE("pVanderDec->pDecHdl is NULL at  vandermonde_decode!");
        return VANDER_DEC_ERR_NO_HANDLE;
    }
    int k = param->k, m = param->m;
    int size = int(param->symbol_size);
    if (k < 1 || k > VANDER_MAX_K || m < 1 || k + m > VANDER_MAX_N || size <= 0 || !inst->pRowIndex ||
        !inst->pDecMatrix)
        return VANDER_DEC_ERR_DECODE;
    uint8_t** src = inst->pVanderDec->src;
    int32_t* index = inst->pRowIndex;
    int cursor = 0;
    bool anyMissing = false;
    // Example with k = 3 and m = 2, where data 1 and parity 0 are missing: index becomes {0, 4, 2}
    // and src becomes {d0, p1, d2}, so row 1 of the inverse rebuilds d1.
    for (int i = 0; i < k; ++i) {
        if (data[i].bPresent && data[i].pData) {
            index[i] = i;
            // Shorter present symbols are zero-padded in place up to size, so every data buffer
            // must be able to hold size bytes.
            if (data[i].nLen < size) memset(data[i].pData + data[i].nLen, 0, size_t(size - data[i].nLen));
            src[i] = data[i].pData;
            continue;
        }
        while (cursor < m && !(parity[cursor].bPresent && parity[cursor].pData)) ++cursor;
        // Fails when fewer present parity symbols remain than missing slots, or when a missing
        // slot has no buffer to receive its rebuilt data.
        if (cursor >= m || !data[i].pData) return VANDER_DEC_ERR_DECODE;
        index[i] = k + cursor;
        src[i] = parity[cursor].pData;
        ++cursor;
        anyMissing = true;
    }
    // With every data symbol present, nothing is inverted or computed.
    if (!anyMissing) return 0;
    if (vander_monde_decode(inst, inst->pVanderDec->pDecHdl, src, data, index, k, k + m, size) != 0)
        return VANDER_DEC_ERR_DECODE;
    return 0;
}
