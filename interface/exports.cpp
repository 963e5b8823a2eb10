// The four exports: refuse a null request, hand the rest to its body.
#include "interface/exports.h"

#include "Common/Pcx/loader.h"
#include "Common/Pcx/pcxheader.h"
#include "Common/Pcx/saver.h"
#include "Common/pagetable.h"

int32_t fltInfo(InfoRequest* request) {
    return request == nullptr ? ERR_NULL_ARGUMENT : pcx::readPageInfo(request);
}

int32_t fltLoad(LoadRequest* request) {
    return request == nullptr ? ERR_NULL_ARGUMENT : pcx::loadPage(request);
}

int32_t fltSave(SaveRequest* request) {
    return request == nullptr ? ERR_NULL_ARGUMENT : pcx::savePage(request);
}

int32_t fltDeletePage(DeletePageRequest* request) {
    return request == nullptr ? ERR_NULL_ARGUMENT : pcx::deletePage(request);
}
