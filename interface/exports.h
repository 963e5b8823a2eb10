// The filter's four exports. Each takes one request record and returns a result code
// (interface/results.h). They are the only symbols libpcxfilter.so makes visible.
#pragma once

#include "interface/records.h"
#include "interface/results.h"

#define PCX_EXPORT extern "C" __attribute__((visibility("default")))

PCX_EXPORT int32_t fltInfo(InfoRequest* request);
PCX_EXPORT int32_t fltLoad(LoadRequest* request);
PCX_EXPORT int32_t fltSave(SaveRequest* request);
PCX_EXPORT int32_t fltDeletePage(DeletePageRequest* request);

// Signatures of the exports, for hosts that look them up with dlsym.
typedef int32_t (*FltInfoFunction)(InfoRequest*);
typedef int32_t (*FltLoadFunction)(LoadRequest*);
typedef int32_t (*FltSaveFunction)(SaveRequest*);
typedef int32_t (*FltDeletePageFunction)(DeletePageRequest*);
