// Reading a page header from a file.
#include "Common/Pcx/pcxheader.h"

#include "interface/results.h"
#include "kernel/kernel.h"

namespace pcx {

int32_t readHeaderAt(int64_t handle, uint32_t start, PcxHeader* header) {
    // Offsets are unsigned: a page may begin anywhere below 4 GiB. A failed seek would read
    // whatever follows the last read, such as another page's header.
    kernelFill(header, 0, PCX_HEADER_BYTES);
    if (kernelSeek(handle, static_cast<int64_t>(start), KERNEL_SEEK_START) !=
        static_cast<int64_t>(start)) {
        return ERR_SEEK;
    }
    return kernelRead(handle, header, PCX_HEADER_BYTES) == PCX_HEADER_BYTES ? RESULT_OK : ERR_READ;
}

} // namespace pcx
