/*
 * Picks the split and encode functions as one pair, with the portable pair as the fallback.
 */
#include "Common/Pcx/savekernels.h"

namespace pcx {

SaveKernels saveKernelsFor(VectorLevel level) {
#if PCX_X86
    switch (level) {
    case VectorLevel::avx2:
#if PCX_AVX2
        return {savekernels::splitAvx2, savekernels::encodeAvx2};
#endif
    // Built without PCX_AVX2, level avx2 falls through to this pair.
    case VectorLevel::ssse3:
        return {savekernels::splitSsse3, savekernels::encodeSsse3};
    case VectorLevel::portable:
        break;
    }
#endif
    (void)level;
    return {savekernels::splitPortable, savekernels::encodePortable};
}

} // namespace pcx
