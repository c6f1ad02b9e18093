#pragma once
// The few functions of wintun.dll the adapter uses, declared from Wintun's
// published API description, and their binding at run time: the library is
// loaded from the folder of the program's executable, never from the search
// path.
#include "base/win_windows.hpp"

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace awg::wintun {

// Opaque handles of the library.
struct AdapterObject;
struct SessionObject;
using Adapter = AdapterObject*;
using Session = SessionObject*;

// The ring size of a session: 4 MiB, a power of two within the library's
// limits (128 KiB to 64 MiB).
inline constexpr DWORD kRingCapacity = 0x400000;

// Creates an adapter; a null GUID lets the system choose one. Null on failure
// (GetLastError).
using CreateAdapterFn = Adapter(WINAPI*)(const wchar_t* name, const wchar_t* tunnelType, const GUID* requestedGuid);
// Releases the adapter; it disappears when the last handle goes.
using CloseAdapterFn = void(WINAPI*)(Adapter adapter);
// The adapter's locally unique identifier (a NET_LUID, 64 bits).
using GetAdapterLUIDFn = void(WINAPI*)(Adapter adapter, uint64_t* luid);
// Starts a session with rings of the capacity. Null on failure.
using StartSessionFn = Session(WINAPI*)(Adapter adapter, DWORD capacity);
using EndSessionFn = void(WINAPI*)(Session session);
// The event that is set when packets wait to be received.
using GetReadWaitEventFn = HANDLE(WINAPI*)(Session session);
// The next packet, released with ReleaseReceivePacket; null with
// ERROR_NO_MORE_ITEMS when none waits, ERROR_HANDLE_EOF when the adapter is
// going away, ERROR_INVALID_DATA when the ring is broken.
using ReceivePacketFn = BYTE*(WINAPI*)(Session session, DWORD* size);
using ReleaseReceivePacketFn = void(WINAPI*)(Session session, const BYTE* packet);
// Room for one outgoing packet, sent with SendPacket; null with
// ERROR_BUFFER_OVERFLOW when the ring is full, ERROR_HANDLE_EOF when the
// adapter is going away.
using AllocateSendPacketFn = BYTE*(WINAPI*)(Session session, DWORD size);
using SendPacketFn = void(WINAPI*)(Session session, const BYTE* packet);

struct Api {
  CreateAdapterFn CreateAdapter = nullptr;
  CloseAdapterFn CloseAdapter = nullptr;
  GetAdapterLUIDFn GetAdapterLUID = nullptr;
  StartSessionFn StartSession = nullptr;
  EndSessionFn EndSession = nullptr;
  GetReadWaitEventFn GetReadWaitEvent = nullptr;
  ReceivePacketFn ReceivePacket = nullptr;
  ReleaseReceivePacketFn ReleaseReceivePacket = nullptr;
  AllocateSendPacketFn AllocateSendPacket = nullptr;
  SendPacketFn SendPacket = nullptr;
};

// "<folder of the executable>\wintun.dll".
base::Result<std::string> LibraryPath();

// The library loaded once per process with every function bound; the error
// names the path or the missing function.
base::Result<const Api*> Load();

}  // namespace awg::wintun
