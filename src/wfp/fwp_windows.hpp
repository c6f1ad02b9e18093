#pragma once
// Windows: the WFP client functions the builder calls, as a table, so that the
// builder can run over the system's library or over a recording stand-in.
#include <string>

#include "base/win_windows.hpp"
#include "wfp/wfp.hpp"
// After windows.h; ws2tcpip.h first, so that the IP helper and WFP headers
// see the declarations of Vista and later.
#include <ws2tcpip.h>
// After ws2tcpip.h.
#include <fwpmu.h>

namespace wfp {

struct FwpApi {
  decltype(&::FwpmEngineOpen0) engineOpen;
  decltype(&::FwpmEngineClose0) engineClose;
  decltype(&::FwpmTransactionBegin0) transactionBegin;
  decltype(&::FwpmTransactionCommit0) transactionCommit;
  decltype(&::FwpmTransactionAbort0) transactionAbort;
  decltype(&::FwpmSubLayerAdd0) subLayerAdd;
  decltype(&::FwpmFilterAdd0) filterAdd;
  decltype(&::FwpmGetAppIdFromFileName0) appIdFromFileName;
  decltype(&::FwpmFreeMemory0) freeMemory;
};

// fwpuclnt.dll's functions, bound at first use; a missing one is null.
const FwpApi& SystemFwpApi();

// build over the given functions, with self as this program's executable.
// The session keeps a reference to api.
BuildResult buildWith(const FwpApi& api, const Spec& spec, const std::string& self);

}  // namespace wfp
